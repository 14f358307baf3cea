// The DXE core's firmware entry, the image HearthDxeCore: its entry (DxeCoreEntry.cpp) and what it reads of the
// HOB list the PEI core hands over (HandOffHobs.cpp).
//
// The PEI core's DXE loading step (PeiCore/DxeHandOff.cpp) enters DxeCoreFirmwareEntry in 64-bit mode, paging on
// with the low 4 GiB (and all memory the resource HOBs describe) identity-mapped, interrupts off, on the DXE stack
// in the DXE memory (HEARTH_DXE_MEMORY_BASE), with the MS x64 ABI: RCX holds the HOB list, the stack is 16-byte
// aligned at the call with 32 bytes of shadow space above the return address.
#pragma once

#include <Base.h>
#include <Library/FoundationLogLib.h>
#include <Pi/PiHob.h>
#include <Uefi/UefiSystemTable.h>

extern "C" VOID EFIAPI DxeCoreFirmwareEntry(VOID *HobList);

typedef struct {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
} DXE_CORE_RANGE;

// The most memory allocation HOBs the hand-off keeps track of; more are counted but not listed.
#define DXE_CORE_MAX_ALLOCATIONS 16

typedef struct {
  const EFI_HOB_HANDOFF_INFO_TABLE *HobList;  // the hand-off HOB, first in the list
  UINTN HobCount;                             // HOBs before the end HOB
  UINTN AllocationCount;                      // memory allocation HOBs among them
  // The first DXE_CORE_MAX_ALLOCATIONS of them, in list order.
  const EFI_HOB_MEMORY_ALLOCATION *Allocations[DXE_CORE_MAX_ALLOCATIONS];
  DXE_CORE_RANGE Stack;  // the stack HOB's range (zero without one)
  DXE_CORE_RANGE Free;   // the largest part of the DXE memory that is RAM and no allocation HOB claims
} DXE_CORE_HAND_OFF;

// Walks the HOB list from its hand-off HOB to the end the hand-off HOB names, checking every HOB's length against
// that end and every range against wrapping, and finds the largest part of the window [Base, Base + Size) that a
// system-memory resource HOB describes and no memory allocation HOB claims. EFI_INVALID_PARAMETER when the list
// does not begin with a hand-off HOB; EFI_VOLUME_CORRUPTED when a HOB reaches past the list's end or the end HOB is
// not where the hand-off HOB says; EFI_OUT_OF_RESOURCES when no part of the window is free RAM.
EFI_STATUS DxeCoreReadHandOff(const VOID *HobList, EFI_PHYSICAL_ADDRESS Base, UINT64 Size, DXE_CORE_HAND_OFF *HandOff);

// Runs the DXE foundation on the free DXE memory: services tables, HII, variables in flash, the resolution tokens,
// then every driver of the boot volume in file order (FoundationStart.cpp). Returns once the drivers are done.
EFI_STATUS DxeCoreStartFoundation(const DXE_CORE_HAND_OFF *HandOff, VOID *HobList);

// Writes the counter variable HearthWriteCount (UINT64, non-volatile) Count times, each one more than the last,
// from the value the store holds: what a test kills the machine during, to see the store survive any cut.
VOID DxeCoreVariableWriteLoop(UINT64 Count);

// Logs what the runtime service GetTime answers: the date the real-time clock holds, and the status.
VOID DxeCoreLogTime(VOID);

// The core's EnterImage and LeaveImage on the machine (ImageExit.cpp): Exit from an image goes back to StartImage.
EFI_STATUS DxeCoreFirmwareEnterImage(VOID *Context, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle,
                                     EFI_SYSTEM_TABLE *SystemTable, VOID **Frame);
VOID DxeCoreFirmwareLeaveImage(VOID *Context, VOID *Frame, EFI_STATUS Status);
