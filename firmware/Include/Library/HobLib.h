// Walking and building hand-off blocks through the PEI foundation.
#pragma once

#include "../Base.h"
#include "../Pi/PiHob.h"

// The largest GUID HOB is 0xFFF8 bytes: HobLength is 16 bits and must stay a multiple of 8.
#define GUID_HOB_MAX_DATA (0xFFF8 - sizeof(EFI_HOB_GUID_TYPE))

VOID *HobListGet(VOID);
// Searches from Hob itself onwards; returns the HOB header, or NULL at the end of the list.
VOID *HobNextGuid(const EFI_GUID *Guid, const VOID *HobStart);
VOID *HobFirstGuid(const EFI_GUID *Guid);
VOID *HobGuidData(const VOID *GuidHob);
// The data area is left as the foundation delivered it.
VOID *HobBuildGuid(const EFI_GUID *Guid, UINTN DataLength);
VOID *HobBuildGuidData(const EFI_GUID *Guid, const VOID *Data, UINTN DataLength);
// A resource descriptor HOB with no owner; NULL (after the assertion) when the foundation cannot create it.
EFI_HOB_RESOURCE_DESCRIPTOR *HobBuildResourceDescriptor(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                        EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 ResourceLength);

#define HOB_TYPE(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define HOB_LENGTH(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
#define HOB_NEXT(Hob) ((const VOID *)((const UINT8 *)(Hob) + HOB_LENGTH(Hob)))
