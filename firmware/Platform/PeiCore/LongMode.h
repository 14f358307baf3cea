// What the DXE loading step (DxeHandOff.cpp) hands the switch to long mode (LongMode.S): one block, read by both
// C++ and the assembler, so its offsets are defined once here and checked against the structure.
#pragma once

// The GDT the switch loads: the flat 32-bit code and data of the reset vector at the same selectors, and a 64-bit
// code segment.
#define LONG_MODE_CODE32_SELECTOR 0x08
#define LONG_MODE_DATA_SELECTOR 0x10
#define LONG_MODE_CODE64_SELECTOR 0x18
#define LONG_MODE_GDT_ENTRIES 4

#define LONG_MODE_GDTR 0        // UINT16 limit, UINT32 base: the operand of LGDT
#define LONG_MODE_PML4 8        // UINT32: for CR3
#define LONG_MODE_STACK_TOP 16  // UINT64: RSP before the 32 bytes of shadow space
#define LONG_MODE_ENTRY 24      // UINT64: the DXE core's entry point
#define LONG_MODE_HOB_LIST 32   // UINT64: its one argument, in RCX

#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
// SSE as UEFI has it for x64 images: FXSAVE and SSE enabled with their exceptions (CR4), no x87 emulation and
// WAIT watching TS (CR0). The firmware's own code uses none of it; loaders started from disks do.
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR4_OSFXSR 0x00000200
#define CR4_OSXMMEXCPT 0x00000400
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100

#ifndef __ASSEMBLER__
#include <Base.h>

#pragma pack(push, 1)
typedef struct {
  UINT16 GdtLimit;
  UINT32 GdtBase;
  UINT16 Reserved;
  UINT32 Pml4;
  UINT32 Reserved2;
  UINT64 StackTop;
  UINT64 Entry;
  UINT64 HobList;
} LONG_MODE_HAND_OFF;
#pragma pack(pop)
static_assert(OFFSET_OF(LONG_MODE_HAND_OFF, GdtLimit) == LONG_MODE_GDTR, "GDTR at its offset");
static_assert(OFFSET_OF(LONG_MODE_HAND_OFF, Pml4) == LONG_MODE_PML4, "PML4 at its offset");
static_assert(OFFSET_OF(LONG_MODE_HAND_OFF, StackTop) == LONG_MODE_STACK_TOP, "stack top at its offset");
static_assert(OFFSET_OF(LONG_MODE_HAND_OFF, Entry) == LONG_MODE_ENTRY, "entry at its offset");
static_assert(OFFSET_OF(LONG_MODE_HAND_OFF, HobList) == LONG_MODE_HOB_LIST, "HOB list at its offset");

// Loads the block's GDT, turns on PAE, loads CR3, sets EFER.LME, turns paging on, jumps to 64-bit code, switches
// to the DXE stack and calls the entry with the HOB list in RCX. Runs with interrupts off and never returns: an
// entry that comes back ends the machine with the failure code.
extern "C" [[noreturn]] VOID PeiCoreEnterLongMode(const LONG_MODE_HAND_OFF *HandOff);
#endif
