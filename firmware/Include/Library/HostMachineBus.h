// The one narrow interface between a module's host binding and the emulated machine of the host world.
//
// A module image on the host imports exactly one symbol, HostMachineBus, from the process that loads it.
#pragma once

#include "../Base.h"

#define HOST_MACHINE_BUS_VERSION 1

typedef struct {
  UINT32 Version;
  UINT32 (*IoRead)(UINT16 Port, UINT8 Width);
  VOID (*IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  // A whole string transfer arrives as one call, so the machine can tell it from single accesses.
  VOID (*IoReadString)(UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer);
  VOID (*IoWriteString)(UINT16 Port, UINT8 Width, UINTN Count, const VOID *Buffer);
  UINT32 (*MmioRead)(UINT64 Address, UINT8 Width);
  VOID (*MmioWrite)(UINT64 Address, UINT8 Width, UINT32 Value);
  VOID (*Cpuid)(UINT32 Leaf, UINT32 *Registers);
  UINT64 (*ReadMsr)(UINT32 Index);
  BOOLEAN (*InterruptFlag)(VOID);
  VOID (*SetInterruptFlag)(BOOLEAN Enabled);
  VOID (*Pause)(VOID);
  UINTN (*IdtBase)(VOID);
  // Records the report; then either stops the module (does not return) or releases the halt.
  VOID (*Halt)(const CHAR8 *File, UINT64 Line, const CHAR8 *Expression, volatile UINTN *Counter);
  VOID (*WriteMsr)(UINT32 Index, UINT64 Value);
} HOST_MACHINE_BUS;

extern "C" const HOST_MACHINE_BUS *HostMachineBus(VOID);
