// The Hearth machine's memory map from the HOB list, the same in the firmware's DXE core and the host world's: what
// the PEI modules and the PEI core left, and the MMIO windows the runtime and the OS need described.
#include <Guid/SmramReservedPageHob.h>
#include <Pi/PiHob.h>
#include <Platform/FoundationMemory.h>
#include <Platform/HearthMemoryMap.h>
#include <Ppi/MmAccess.h>

#include "PlatformMemory.h"

#define RAM_ATTRIBUTES (EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB)
#define FOUR_GIB 0x100000000ULL

static const EFI_GUID mSmramReservedPageHobGuid = SMRAM_RESERVED_PAGE_HOB_GUID;

static const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  return (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength);
}

// TSEG as SmramGate left it: from the first SMRAM page its HOB names to the end of the RAM that holds it (SmramGate
// carves TSEG from the top of low RAM, which the resource HOB still counts). FALSE without the HOB.
static BOOLEAN FindTseg(const EFI_HOB_GENERIC_HEADER *First, UINT64 *Base, UINT64 *End) {
  *Base = 0;
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; Hob = NextHob(Hob)) {
    const EFI_HOB_GUID_TYPE *Guid = (const EFI_HOB_GUID_TYPE *)Hob;
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR) &&
        FoundationGuidEqual(&Guid->Name, &mSmramReservedPageHobGuid)) {
      *Base = ((const EFI_SMRAM_DESCRIPTOR *)(Guid + 1))->PhysicalStart;
      break;
    }
  }
  if (*Base == 0) {
    return FALSE;
  }
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; Hob = NextHob(Hob)) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
        Resource->PhysicalStart <= *Base && *Base - Resource->PhysicalStart < Resource->ResourceLength) {
      *End = Resource->PhysicalStart + Resource->ResourceLength;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS DxeCoreDescribeMachine(DXE_CORE_INSTANCE *Core, const VOID *HobList, BOOLEAN Managed,
                                  BOOLEAN PciExpressWindow) {
  const EFI_HOB_GENERIC_HEADER *First = (const EFI_HOB_GENERIC_HEADER *)HobList;
  if (First == nullptr || First->HobType != EFI_HOB_TYPE_HANDOFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Flags = Managed ? DXE_CORE_MEMORY_MANAGED : 0;
  // Before the RAM that holds it: TSEG reads as nothing but SMRAM, and a page handed out there would not be memory.
  UINT64 TsegBase = 0, TsegEnd = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (FindTseg(First, &TsegBase, &TsegEnd)) {
    Status = DxeCoreAddMemory(Core, TsegBase, TsegEnd - TsegBase, EfiReservedMemoryType, RAM_ATTRIBUTES, 0);
  }
  // The report module reads SEC's stack and the boot record; the PEI images stay as PEI left them.
  if (!EFI_ERROR(Status)) {
    Status =
        DxeCoreAddMemory(Core, HEARTH_STACK_BASE, HEARTH_BOOT_RECORD_BASE + HEARTH_BOOT_RECORD_SIZE - HEARTH_STACK_BASE,
                         EfiBootServicesData, RAM_ATTRIBUTES, Flags);
  }
  if (!EFI_ERROR(Status)) {
    Status =
        DxeCoreAddMemory(Core, HEARTH_IMAGE_BASE, HEARTH_IMAGE_AREA_SIZE, EfiBootServicesCode, RAM_ATTRIBUTES, Flags);
  }
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreAddHobMemory(Core, HobList, Managed);
  }
  // The variable store (flash unit 1) lies right below Hearth.fd: one window up to 4 GiB.
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreAddMemory(Core, HEARTH_VARIABLE_STORE_BASE, FOUR_GIB - HEARTH_VARIABLE_STORE_BASE,
                              EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status =
        DxeCoreAddMemory(Core, HEARTH_TPM_WINDOW_BASE, HEARTH_TPM_WINDOW_SIZE, EfiMemoryMappedIO, EFI_MEMORY_UC, 0);
  }
  if (!EFI_ERROR(Status) && PciExpressWindow) {
    Status =
        DxeCoreAddMemory(Core, HEARTH_PCI_EXPRESS_BASE, HEARTH_PCI_EXPRESS_SIZE, EfiMemoryMappedIO, EFI_MEMORY_UC, 0);
  }
  return Status;
}
