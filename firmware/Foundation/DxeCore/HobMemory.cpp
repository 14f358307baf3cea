// What a PI HOB list says of memory, as entries of the memory map: the allocations PEI made, PEI's own memory and
// the resource descriptors. Each is added where the map says nothing yet, so the specific goes in before the general.
#include <Pi/PiHob.h>

#include "DxeCoreInternal.h"

static const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  return (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength);
}

// The cacheability a resource HOB gives its range, as memory attributes.
static UINT64 AttributesOf(const EFI_HOB_RESOURCE_DESCRIPTOR *Resource) {
  UINT64 Attribute = 0;
  if (Resource->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE) {
    Attribute |= EFI_MEMORY_UC;
  }
  if (Resource->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE) {
    Attribute |= EFI_MEMORY_WC;
  }
  if (Resource->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE) {
    Attribute |= EFI_MEMORY_WT;
  }
  if (Resource->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE) {
    Attribute |= EFI_MEMORY_WB;
  }
  return Attribute;
}

// The attributes of the system memory that holds Address, or uncached when no resource HOB describes it as RAM.
static UINT64 RamAttributesAt(const EFI_HOB_GENERIC_HEADER *First, UINT64 Address) {
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; Hob = NextHob(Hob)) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
        Resource->PhysicalStart <= Address && Address - Resource->PhysicalStart < Resource->ResourceLength) {
      return AttributesOf(Resource);
    }
  }
  return EFI_MEMORY_UC;
}

EFI_STATUS DxeCoreAddHobMemory(DXE_CORE_INSTANCE *Instance, const VOID *HobList, BOOLEAN Managed) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobList;
  if (Handoff == nullptr || Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_HOB_GENERIC_HEADER *First = &Handoff->Header;
  UINT32 Flags = Managed ? DXE_CORE_MEMORY_MANAGED : 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && !EFI_ERROR(Status);
       Hob = NextHob(Hob)) {
    if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      continue;
    }
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *Allocation = &((const EFI_HOB_MEMORY_ALLOCATION *)Hob)->AllocDescriptor;
    if (Allocation->MemoryLength != 0) {
      Status = DxeCoreAddMemory(Instance, Allocation->MemoryBaseAddress, Allocation->MemoryLength,
                                Allocation->MemoryType, RamAttributesAt(First, Allocation->MemoryBaseAddress), Flags);
    }
  }
  // The HOB list and PEI's pool live there, and the list stays in use: it is a configuration table.
  if (!EFI_ERROR(Status) && Handoff->EfiMemoryTop > Handoff->EfiMemoryBottom) {
    Status = DxeCoreAddMemory(Instance, Handoff->EfiMemoryBottom, Handoff->EfiMemoryTop - Handoff->EfiMemoryBottom,
                              EfiBootServicesData, RamAttributesAt(First, Handoff->EfiMemoryBottom), Flags);
  }
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && !EFI_ERROR(Status);
       Hob = NextHob(Hob)) {
    if (Hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      continue;
    }
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    UINT32 Type;
    UINT32 ResourceFlags = 0;
    switch (Resource->ResourceType) {
      case EFI_RESOURCE_SYSTEM_MEMORY:
        Type = EfiConventionalMemory;
        ResourceFlags = Flags;
        break;
      case EFI_RESOURCE_MEMORY_MAPPED_IO:
      case EFI_RESOURCE_FIRMWARE_DEVICE:
        Type = EfiMemoryMappedIO;
        break;
      case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT:
        Type = EfiMemoryMappedIOPortSpace;
        break;
      case EFI_RESOURCE_MEMORY_RESERVED:
        Type = EfiReservedMemoryType;
        break;
      default:
        continue;  // I/O ports are no memory
    }
    if (Resource->ResourceLength != 0) {
      UINT64 Attribute = AttributesOf(Resource);
      Status = DxeCoreAddMemory(Instance, Resource->PhysicalStart, Resource->ResourceLength, Type,
                                Attribute != 0 ? Attribute : EFI_MEMORY_UC, ResourceFlags);
    }
  }
  return Status;
}
