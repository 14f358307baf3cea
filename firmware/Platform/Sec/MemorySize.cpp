// How much RAM the machine has, below and above 4 GiB.
//
// QEMU describes its RAM in the fw_cfg file etc/e820 (20-byte entries: base, length, type; type 1 is RAM), read
// through FwCfgLib. The CMOS says the same more coarsely (CmosMemoryLib); SEC needs more than 16 MiB anyway, so
// it takes the CMOS's count above 16 MiB only.
#include <Library/CmosMemoryLib.h>
#include <Library/FwCfgLib.h>
#include <Platform/QemuE820.h>

#include "Sec.h"

#define E820_MAX_ENTRIES 128

#define FOUR_GIB 0x100000000ULL

static BOOLEAN MemoryFromE820(HEARTH_BOOT_RECORD *Record) {
  FW_CFG_FILE File;
  if (!FwCfgPresent() || !FwCfgFindFile(QEMU_E820_FILE, &File) || File.Size < sizeof(E820_ENTRY)) {
    return FALSE;
  }
  UINT64 Low = 0;
  UINT64 High = 0;
  FwCfgSelect(File.Select);
  for (UINT32 Index = 0; Index < File.Size / sizeof(E820_ENTRY) && Index < E820_MAX_ENTRIES; Index++) {
    E820_ENTRY Entry;
    FwCfgRead(&Entry, sizeof(Entry));
    UINT64 Base = Entry.Base;
    UINT64 Length = Entry.Length;
    if (Entry.Type != E820_TYPE_RAM || Length == 0) {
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

static BOOLEAN MemoryFromCmos(HEARTH_BOOT_RECORD *Record) {
  UINT64 Low = CmosMemoryAbove16M();
  if (Low == 0) {
    return FALSE;
  }
  UINT64 High = CmosHighMemory();
  Record->MemorySource = HEARTH_MEMORY_FROM_CMOS;
  Record->LowMemoryBytes = (UINT32)Low;
  Record->HighMemoryBytesLo = (UINT32)High;
  Record->HighMemoryBytesHi = (UINT32)(High >> 32);
  return TRUE;
}

BOOLEAN SecLearnMemory(HEARTH_BOOT_RECORD *Record) { return MemoryFromE820(Record) || MemoryFromCmos(Record); }
