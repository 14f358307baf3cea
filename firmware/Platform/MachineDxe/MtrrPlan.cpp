// The MTRR values for a memory map: fixed ranges for the first MiB, variable ranges covering RAM write-back.
#include "MtrrPlan.h"

#include <Library/BaseMemoryLib.h>

#define MTRR_PAGE 0x1000ull
#define MTRR_FIRST_MIB 0x100000ull

// The fixed ranges: each register holds eight sub-ranges of one size, the lowest in its lowest byte.
typedef struct {
  UINT32 Index;
  UINT32 Base;
  UINT32 Step;
} MTRR_FIXED_REGISTER;

static const MTRR_FIXED_REGISTER mFixed[MTRR_FIXED_COUNT] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000}, {0x268, 0xC0000, 0x1000},
    {0x269, 0xC8000, 0x1000},  {0x26A, 0xD0000, 0x1000}, {0x26B, 0xD8000, 0x1000}, {0x26C, 0xE0000, 0x1000},
    {0x26D, 0xE8000, 0x1000},  {0x26E, 0xF0000, 0x1000}, {0x26F, 0xF8000, 0x1000}};

static BOOLEAN InsideRam(const MTRR_RANGE *Ram, UINT32 Count, UINT64 Base, UINT64 Length) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Base >= Ram[Index].Base && Ram[Index].Length >= Length &&
        Base - Ram[Index].Base <= Ram[Index].Length - Length) {
      return TRUE;
    }
  }
  return FALSE;
}

// The largest block that starts at Base (aligned to its size) and ends at or before End.
static UINT64 LargestBlock(UINT64 Base, UINT64 End) {
  UINT64 Size = Base == 0 ? ((UINT64)1 << 63) : (Base & (~Base + 1));
  while (Size > End - Base) Size >>= 1;
  return Size;
}

static UINT32 BlockCount(UINT64 Base, UINT64 End) {
  UINT32 Count = 0;
  while (Base < End) {
    Base += LargestBlock(Base, End);
    Count++;
  }
  return Count;
}

// The smallest aligned block that holds [Base, End).
static VOID EnclosingBlock(UINT64 Base, UINT64 End, UINT64 *BlockBase, UINT64 *BlockSize) {
  UINT64 Size = MTRR_PAGE;
  while ((Base & ~(Size - 1)) + Size < End && Size < ((UINT64)1 << 62)) Size <<= 1;
  *BlockBase = Base & ~(Size - 1);
  *BlockSize = Size;
}

// Appends blocks of one type over [Base, End) while registers last; returns the bytes left out.
static UINT64 AddBlocks(MTRR_PLAN *Plan, UINT32 Available, UINT64 Base, UINT64 End, UINT8 Type) {
  while (Base < End && Plan->VariableCount < Available) {
    UINT64 Size = LargestBlock(Base, End);
    Plan->Variable[Plan->VariableCount++] = {Base, Size, Type};
    Base += Size;
  }
  return End - Base;
}

VOID MtrrPlanMemory(const MTRR_RANGE *Ram, UINT32 RamCount, UINT32 Available, MTRR_PLAN *Plan) {
  MemZero(Plan, sizeof(*Plan));
  if (Available > MTRR_MAX_VARIABLE) Available = MTRR_MAX_VARIABLE;
  if (RamCount > MTRR_MAX_RAM_RANGES) RamCount = MTRR_MAX_RAM_RANGES;

  for (UINT32 Register = 0; Register < MTRR_FIXED_COUNT; Register++) {
    Plan->Index[Register] = mFixed[Register].Index;
    for (UINT32 Part = 0; Part < 8; Part++) {
      UINT64 Base = mFixed[Register].Base + (UINT64)Part * mFixed[Register].Step;
      UINT64 Type = InsideRam(Ram, RamCount, Base, mFixed[Register].Step) ? MTRR_TYPE_WB : MTRR_TYPE_UC;
      Plan->Value[Register] |= Type << (8 * Part);
    }
  }

  // Whole pages, in address order, merged where they touch; below 1 MiB the fixed ranges decide, so a range that
  // ends there reaches on to 1 MiB and joins what starts by then.
  MTRR_RANGE Merged[MTRR_MAX_RAM_RANGES];
  UINT32 Count = 0;
  for (UINT32 Index = 0; Index < RamCount; Index++) {
    UINT64 Base = ALIGN_VALUE(Ram[Index].Base, MTRR_PAGE);
    UINT64 End = (Ram[Index].Base + Ram[Index].Length) & ~(MTRR_PAGE - 1);
    if (End <= Base) continue;
    if (End < MTRR_FIRST_MIB) End = MTRR_FIRST_MIB;
    UINT32 At = Count++;
    while (At > 0 && Merged[At - 1].Base > Base) {
      Merged[At] = Merged[At - 1];
      At--;
    }
    Merged[At] = {Base, End - Base};
  }
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Kept > 0 && Merged[Index].Base <= Merged[Kept - 1].Base + Merged[Kept - 1].Length) {
      UINT64 End = Merged[Index].Base + Merged[Index].Length;
      if (End > Merged[Kept - 1].Base + Merged[Kept - 1].Length) Merged[Kept - 1].Length = End - Merged[Kept - 1].Base;
    } else {
      Merged[Kept++] = Merged[Index];
    }
  }

  for (UINT32 Index = 0; Index < Kept; Index++) {
    UINT64 Base = Merged[Index].Base, End = Base + Merged[Index].Length;
    UINT32 Adding = BlockCount(Base, End);
    UINT64 BlockBase, BlockSize;
    EnclosingBlock(Base, End, &BlockBase, &BlockSize);
    BOOLEAN Alone = (Index == 0 || Merged[Index - 1].Base + Merged[Index - 1].Length <= BlockBase) &&
                    (Index + 1 == Kept || Merged[Index + 1].Base >= BlockBase + BlockSize);
    UINT32 Taking = 1 + BlockCount(BlockBase, Base) + BlockCount(End, BlockBase + BlockSize);
    if (Alone && Taking < Adding && Plan->VariableCount + Taking <= Available) {
      Plan->Variable[Plan->VariableCount++] = {BlockBase, BlockSize, MTRR_TYPE_WB};
      AddBlocks(Plan, Available, BlockBase, Base, MTRR_TYPE_UC);
      AddBlocks(Plan, Available, End, BlockBase + BlockSize, MTRR_TYPE_UC);
    } else {
      Plan->UncachedRam += AddBlocks(Plan, Available, Base, End, MTRR_TYPE_WB);
    }
  }
}

UINT64 MtrrPhysBase(const MTRR_VARIABLE *Range) { return Range->Base | Range->Type; }

UINT64 MtrrPhysMask(const MTRR_VARIABLE *Range, UINT8 PhysicalBits) {
  UINT64 Width = PhysicalBits >= 64 ? ~(UINT64)0 : ((UINT64)1 << PhysicalBits) - 1;
  return (~(Range->Size - 1) & Width) | MTRR_PHYSMASK_VALID;
}
