// HOB list walks, GUID and resource HOB creation on top of the foundation's GetHobList and CreateHob.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

// Finds and creates HOBs through the PEI services table, whose pointer is fetched anew by
// PeiServicesFromIdt for each service call. A lookup walks the list from its head and returns the
// GUID HOB itself, so the caller goes on to HobGuidData for the payload. Creation works the other
// way round: HobBuildGuid and HobBuildGuidData return the payload address, already past the
// header.
VOID *HobListGet(VOID) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  VOID *HobList = nullptr;
  EFI_STATUS Status = (*PeiServices)->GetHobList(PeiServices, &HobList);
  ASSERT_EFI_ERROR(Status);
  ASSERT(HobList != ((void *) 0));
  return HobList;
}

// The walk trusts the list: the foundation built it, end HOB included.
VOID *HobNextGuid(const EFI_GUID *Guid, const VOID *HobStart) {
  // HobStart itself is tested too, so to find the next HOB of the same GUID pass HOB_NEXT of the
  // last match; passing the match again returns it again.
  for (;;) {
    ASSERT(HobStart != ((void *) 0));
    if (HobStart == nullptr) {
      return nullptr;
    }
    const VOID *Hob = HobStart;
    while (HOB_TYPE(Hob) != EFI_HOB_TYPE_END_OF_HOB_LIST && HOB_TYPE(Hob) != EFI_HOB_TYPE_GUID_EXTENSION) {
      Hob = HOB_NEXT(Hob);
    }
    if (HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (GuidIsEqual(&((const EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      return (VOID *)Hob;
    }
    HobStart = HOB_NEXT(Hob);
  }
}

VOID *HobFirstGuid(const EFI_GUID *Guid) { return HobNextGuid(Guid, HobListGet()); }

VOID *HobGuidData(const VOID *GuidHob) { return (VOID *)((const UINT8 *)GuidHob + sizeof(EFI_HOB_GUID_TYPE)); }

VOID *HobBuildGuid(const EFI_GUID *Guid, UINTN DataLength) {
  ASSERT_TEXT(DataLength <= GUID_HOB_MAX_DATA, "DataLength <= (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))");
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(DataLength + sizeof(EFI_HOB_GUID_TYPE)), &Hob);
  if (EFI_ERROR(Status)) {
    Hob = nullptr;
  }
  ASSERT(Hob != ((void *) 0));
  if (Hob == nullptr) {
    return nullptr;
  }
  // The header is the foundation's work; only the name is ours.
  GuidAssign(&((EFI_HOB_GUID_TYPE *)Hob)->Name, Guid);
  return (UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE);
}

VOID *HobBuildGuidData(const EFI_GUID *Guid, const VOID *Data, UINTN DataLength) {
  VOID *HobData = HobBuildGuid(Guid, DataLength);
  if (HobData == nullptr) {
    return nullptr;
  }
  return MemCopy(HobData, Data, DataLength);
}

EFI_HOB_RESOURCE_DESCRIPTOR *HobBuildResourceDescriptor(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                        EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 ResourceLength) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, (UINT16)sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &Hob);
  if (EFI_ERROR(Status)) {
    Hob = nullptr;
  }
  ASSERT(Hob != ((void *) 0));
  if (Hob == nullptr) {
    return nullptr;
  }
  EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
  MemZero(&Resource->Owner, sizeof(Resource->Owner));
  Resource->ResourceType = ResourceType;
  Resource->ResourceAttribute = ResourceAttribute;
  Resource->PhysicalStart = PhysicalStart;
  Resource->ResourceLength = ResourceLength;
  return Resource;
}
