// Busy-wait delays measured on the ACPI power-management timer.
#pragma once

#include "../Base.h"

#define ACPI_TIMER_FREQUENCY 3579545

// The timer's I/O port, once the constructor has found it: a clock that counts on from the timer reads it.
extern UINT32 AcpiTimerPort;

// Finds the host bridge, makes the PM I/O block decode if nobody has, and records the timer port.
RETURN_STATUS AcpiTimerLibConstructor(VOID);
// Waits at least MicroSeconds; returns its argument.
UINTN DelayMicroseconds(UINTN MicroSeconds);
