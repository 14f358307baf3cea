// The foundation log (HEARTH_FOUNDATION_LOG_PORT) that the PEI and DXE cores write and `hearth qemu` reads, and the
// power-off device through which they end a run.
#pragma once

#include "../Base.h"

// One line, formatted by the firmware's own formatter, so that statuses read as the modules print them.
VOID FoundationLog(const CHAR8 *Format, ...);

// Writes Code to the power-off device and stops the processor, should the device not answer.
[[noreturn]] VOID FoundationPowerOff(UINT8 Code);
