// How much RAM the machine has, below and above 4 GiB.
//
// QEMU describes its RAM in the fw_cfg file etc/e820 (20-byte entries: base, length, type; type 1 is RAM). The
// CMOS says the same more coarsely: 0x34/0x35 count 64 KiB units of RAM between 16 MiB and the top of low memory,
// 0x5B-0x5D 64 KiB units above 4 GiB. fw_cfg is read through its I/O ports: a 16-bit selector write to 0x510,
// then the item's bytes one at a time from 0x511; its file directory (item 0x19) is big-endian.
#include <Library/PlatformLib.h>

#include "Sec.h"

#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_SIGNATURE 0x0000
#define FW_CFG_FILE_DIR 0x0019
#define FW_CFG_FILE_NAME_CHARS 56
#define E820_ENTRY_BYTES 20
#define E820_TYPE_RAM 1
#define E820_MAX_ENTRIES 128

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
#define CMOS_LOW_MEMORY_LOW 0x34
#define CMOS_LOW_MEMORY_HIGH 0x35
#define CMOS_HIGH_MEMORY_0 0x5B
#define CMOS_HIGH_MEMORY_1 0x5C
#define CMOS_HIGH_MEMORY_2 0x5D

#define FOUR_GIB 0x100000000ULL
#define SIXTEEN_MIB 0x01000000ULL

static UINT64 FwCfgRead(UINTN Bytes, BOOLEAN BigEndian) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    UINT64 Byte = PlatformIoRead8(FW_CFG_DATA_PORT);
    Value = BigEndian ? (Value << 8) | Byte : Value | (Byte << (8 * Index));
  }
  return Value;
}

// The selector of the fw_cfg file Name and its size, or FALSE when the machine has no fw_cfg or no such file.
static BOOLEAN FwCfgFindFile(const CHAR8 *Name, UINT16 *Selector, UINT32 *Size) {
  PlatformIoWrite16(FW_CFG_SELECTOR_PORT, FW_CFG_SIGNATURE);
  if (FwCfgRead(4, FALSE) != 0x554D4551) {  // "QEMU"
    return FALSE;
  }
  PlatformIoWrite16(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  UINT32 Count = (UINT32)FwCfgRead(4, TRUE);
  for (UINT32 File = 0; File < Count; File++) {
    UINT32 FileSize = (UINT32)FwCfgRead(4, TRUE);
    UINT16 FileSelector = (UINT16)FwCfgRead(2, TRUE);
    FwCfgRead(2, TRUE);
    BOOLEAN Same = TRUE;
    BOOLEAN Ended = FALSE;
    for (UINTN Index = 0; Index < FW_CFG_FILE_NAME_CHARS; Index++) {
      CHAR8 Char = (CHAR8)PlatformIoRead8(FW_CFG_DATA_PORT);
      if (!Ended && Char != Name[Index]) {
        Same = FALSE;
      }
      // The terminator is compared too; after it neither name is looked at again.
      if (!Ended && (Name[Index] == '\0' || Char == '\0')) {
        Ended = TRUE;
      }
    }
    if (Same) {
      *Selector = FileSelector;
      *Size = FileSize;
      return TRUE;
    }
  }
  return FALSE;
}

static BOOLEAN MemoryFromE820(HEARTH_BOOT_RECORD *Record) {
  UINT16 Selector = 0;
  UINT32 Size = 0;
  if (!FwCfgFindFile("etc/e820", &Selector, &Size) || Size < E820_ENTRY_BYTES) {
    return FALSE;
  }
  UINT64 Low = 0;
  UINT64 High = 0;
  PlatformIoWrite16(FW_CFG_SELECTOR_PORT, Selector);
  for (UINT32 Entry = 0; Entry < Size / E820_ENTRY_BYTES && Entry < E820_MAX_ENTRIES; Entry++) {
    UINT64 Base = FwCfgRead(8, FALSE);
    UINT64 Length = FwCfgRead(8, FALSE);
    UINT32 Type = (UINT32)FwCfgRead(4, FALSE);
    if (Type != E820_TYPE_RAM || Length == 0) {
      continue;
    }
    if (Base < FOUR_GIB) {
      UINT64 End = Base + Length < FOUR_GIB ? Base + Length : FOUR_GIB;
      Low = End > Low ? End : Low;
    }
    if (Base + Length > FOUR_GIB) {
      High += Base >= FOUR_GIB ? Length : Base + Length - FOUR_GIB;
    }
  }
  if (Low == 0) {
    return FALSE;
  }
  Record->MemorySource = HEARTH_MEMORY_FROM_E820;
  Record->LowMemoryBytes = (UINT32)(Low > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : Low);
  Record->HighMemoryBytesLo = (UINT32)High;
  Record->HighMemoryBytesHi = (UINT32)(High >> 32);
  return TRUE;
}

static UINT8 CmosRead(UINT8 Index) {
  PlatformIoWrite8(CMOS_INDEX_PORT, Index);
  return PlatformIoRead8(CMOS_DATA_PORT);
}

static BOOLEAN MemoryFromCmos(HEARTH_BOOT_RECORD *Record) {
  UINT64 LowUnits = CmosRead(CMOS_LOW_MEMORY_LOW) | ((UINT64)CmosRead(CMOS_LOW_MEMORY_HIGH) << 8);
  UINT64 HighUnits = CmosRead(CMOS_HIGH_MEMORY_0) | ((UINT64)CmosRead(CMOS_HIGH_MEMORY_1) << 8) |
                     ((UINT64)CmosRead(CMOS_HIGH_MEMORY_2) << 16);
  if (LowUnits == 0) {
    return FALSE;
  }
  UINT64 High = HighUnits << 16;
  Record->MemorySource = HEARTH_MEMORY_FROM_CMOS;
  Record->LowMemoryBytes = (UINT32)(SIXTEEN_MIB + (LowUnits << 16));
  Record->HighMemoryBytesLo = (UINT32)High;
  Record->HighMemoryBytesHi = (UINT32)(High >> 32);
  return TRUE;
}

BOOLEAN SecLearnMemory(HEARTH_BOOT_RECORD *Record) { return MemoryFromE820(Record) || MemoryFromCmos(Record); }
