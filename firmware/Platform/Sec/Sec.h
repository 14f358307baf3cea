// SEC's units: the entry (SecStartup.cpp), the size of RAM (MemorySize.cpp) and the foundation log (SecLog.cpp);
// it measures its stack with the PEI core's stack watch (PeiCore/StackWatch.h).
// SEC runs in place from flash with no writable globals: everything it keeps is on its stack or in the boot
// record it hands on.
#pragma once

#include <Base.h>
#include <Platform/BootRecord.h>

extern "C" VOID SecStartup(VOID);

// Fills MemorySource, LowMemoryBytes and HighMemoryBytes of the record: from QEMU's fw_cfg file etc/e820 when
// the machine has fw_cfg, otherwise from the CMOS. FALSE when neither says anything.
BOOLEAN SecLearnMemory(HEARTH_BOOT_RECORD *Record);

// Lines on the foundation log port. Text and 32-bit hexadecimal values only: SEC carries no formatter.
VOID SecLog(const CHAR8 *Text);
VOID SecLogHex(UINT32 Value);
// Logs the reason, ends the machine through the power-off device with the failure code, and stops.
[[noreturn]] VOID SecFail(const CHAR8 *Reason);
