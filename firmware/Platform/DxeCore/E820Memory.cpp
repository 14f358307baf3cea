// QEMU's own memory table, fw_cfg etc/e820 (20-byte entries: base, length, type), added to the DXE core's map
// after the HOBs: it describes RAM the CMOS cannot count and the ranges QEMU keeps for itself.
#include <Library/FwCfgLib.h>
#include <Platform/QemuE820.h>

#include "PlatformMemory.h"

#define LEGACY_WINDOW_BASE 0x000A0000ULL
#define LEGACY_WINDOW_END 0x00100000ULL
#define RAM_ATTRIBUTES (EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB)

// QEMU's table covers the VGA window and the ROM shadows with its first RAM entry; they are no RAM to hand out.
static EFI_STATUS AddOutsideLegacyWindow(DXE_CORE_INSTANCE *Core, UINT64 Base, UINT64 End, UINT32 Type,
                                         UINT64 Attribute) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Base < LEGACY_WINDOW_BASE) {
    UINT64 Below = End < LEGACY_WINDOW_BASE ? End : LEGACY_WINDOW_BASE;
    Status = DxeCoreAddMemory(Core, Base, Below - Base, Type, Attribute, 0);
  }
  UINT64 Above = Base > LEGACY_WINDOW_END ? Base : LEGACY_WINDOW_END;
  if (!EFI_ERROR(Status) && End > Above) {
    Status = DxeCoreAddMemory(Core, Above, End - Above, Type, Attribute, 0);
  }
  return Status;
}

EFI_STATUS DxeCoreAddE820Memory(DXE_CORE_INSTANCE *Core) {
  FW_CFG_FILE File;
  if (!FwCfgPresent() || !FwCfgFindFile(QEMU_E820_FILE, &File)) {
    return EFI_NOT_FOUND;
  }
  FwCfgSelect(File.Select);
  EFI_STATUS Status = EFI_SUCCESS;
  // The entries stream from the data port; each is read whole before the map is touched, and nothing else reads
  // fw_cfg meanwhile.
  for (UINT32 Index = 0; Index < File.Size / sizeof(E820_ENTRY); Index++) {
    E820_ENTRY Entry;
    FwCfgRead(&Entry, sizeof(Entry));
    if (EFI_ERROR(Status) || Entry.Length == 0 || Entry.Length > ~(UINT64)0 - Entry.Base) {
      continue;
    }
    UINT32 Type;
    UINT64 Attribute = RAM_ATTRIBUTES;
    switch (Entry.Type) {
      case E820_TYPE_RAM:
        // Described, not handed out: the PEI core identity-mapped what the resource HOBs describe, no more.
        Type = EfiConventionalMemory;
        break;
      case E820_TYPE_ACPI:
        Type = EfiACPIReclaimMemory;
        break;
      case E820_TYPE_NVS:
        Type = EfiACPIMemoryNVS;
        break;
      case E820_TYPE_UNUSABLE:
        Type = EfiUnusableMemory;
        break;
      default:
        Type = EfiReservedMemoryType;
        Attribute = EFI_MEMORY_UC;
        break;
    }
    Status = AddOutsideLegacyWindow(Core, Entry.Base, Entry.Base + Entry.Length, Type, Attribute);
  }
  return Status;
}
