// The memory types the platform gives the OS, worked out from the RAM it has: the MTRR values, apart from the code
// that writes them (Mtrr.cpp), so that the host can check them for any memory map.
//
// The default type is uncached: whatever the map does not call RAM (the PCI windows, the PCI Express window, the
// flash, the local and I/O APICs, the TPM, and anything a later board adds) is uncached without a register of its
// own, and only RAM needs ranges. The first MiB has the fixed ranges: RAM below 640 KiB write-back, the legacy VGA
// window and the ROM area above it uncached (nothing shadows RAM there on this platform).
#pragma once

#include <Base.h>

#define MTRR_TYPE_UC 0x00
#define MTRR_TYPE_WC 0x01
#define MTRR_TYPE_WT 0x04
#define MTRR_TYPE_WP 0x05
#define MTRR_TYPE_WB 0x06

#define MSR_IA32_MTRRCAP 0x000000FE
#define MTRRCAP_VCNT_MASK 0xFF
#define MTRRCAP_FIX 0x100
#define MSR_IA32_MTRR_DEF_TYPE 0x000002FF
#define MTRR_DEF_TYPE_FE 0x400
#define MTRR_DEF_TYPE_E 0x800
#define MSR_IA32_MTRR_PHYSBASE0 0x00000200
#define MTRR_PHYSMASK_VALID 0x800
#define MTRR_FIXED_COUNT 11

// The architecture has at most 255 variable ranges; every processor this platform runs on has 8 or 10.
#define MTRR_MAX_VARIABLE 32
#define MTRR_MAX_RAM_RANGES 16

typedef struct {
  UINT64 Base;
  UINT64 Length;
} MTRR_RANGE;

typedef struct {
  UINT64 Base;  // aligned to Size
  UINT64 Size;  // a power of two, at least 4 KiB
  UINT8 Type;
} MTRR_VARIABLE;

typedef struct {
  UINT32 Index[MTRR_FIXED_COUNT];
  UINT64 Value[MTRR_FIXED_COUNT];
  UINT32 VariableCount;
  MTRR_VARIABLE Variable[MTRR_MAX_VARIABLE];
  // RAM that stays uncached because the processor has too few variable ranges for the map.
  UINT64 UncachedRam;
} MTRR_PLAN;

// The plan for RAM given as ranges in any order (they may touch or overlap), with Available variable ranges.
// Each RAM range (after merging, and with the first MiB joined to what follows) is covered either by write-back
// blocks that add up to it, or by one larger aligned block with uncached blocks taken out of it where that block
// holds no other RAM, whichever needs fewer; ranges are covered from the lowest address up while registers last.
VOID MtrrPlanMemory(const MTRR_RANGE *Ram, UINT32 RamCount, UINT32 Available, MTRR_PLAN *Plan);

// The register pair of a range for a processor of PhysicalBits address bits.
UINT64 MtrrPhysBase(const MTRR_VARIABLE *Range);
UINT64 MtrrPhysMask(const MTRR_VARIABLE *Range, UINT8 PhysicalBits);
