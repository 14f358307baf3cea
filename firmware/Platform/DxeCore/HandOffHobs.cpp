// What the DXE core reads of the HOB list before anything else: how long it is, what PEI allocated, and which part
// of the DXE memory is left to hand out. Nothing here trusts a length the list states before checking it against
// the list's end.
#include <Platform/FoundationMemory.h>

#include "DxeCoreFirmware.h"

static const EFI_GUID mStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;

// [Base, Base + Length) as an end address; FALSE when the sum wraps.
static BOOLEAN RangeEnd(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 *End) {
  if (Length > ~(UINT64)0 - Base) {
    return FALSE;
  }
  *End = Base + Length;
  return TRUE;
}

// The end of the RAM that holds Address, following system-memory resources that adjoin or overlap one another, or 0
// when no RAM is at Address. Each pass moves the end up or ends the search, so it takes at most one pass per HOB.
static UINT64 RamEndAt(const EFI_HOB_GENERIC_HEADER *First, UINT64 ListEnd, UINT64 Address) {
  UINT64 End = Address;
  for (BOOLEAN Grew = TRUE; Grew;) {
    Grew = FALSE;
    for (const EFI_HOB_GENERIC_HEADER *Hob = First; (UINTN)Hob < ListEnd;
         Hob = (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength)) {
      if (Hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
        continue;
      }
      const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
      UINT64 ResourceEnd = 0;
      if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
          RangeEnd(Resource->PhysicalStart, Resource->ResourceLength, &ResourceEnd) && Resource->PhysicalStart <= End &&
          End < ResourceEnd) {
        End = ResourceEnd;
        Grew = TRUE;
      }
    }
  }
  return End == Address ? 0 : End;
}

// The free run of RAM in [Start, WindowEnd) from Start on: up to the next allocation, the end of the RAM that holds
// Start, or the window's end. Zero when an allocation or no RAM is at Start.
static UINT64 FreeFrom(const EFI_HOB_GENERIC_HEADER *First, UINT64 ListEnd, UINT64 Start, UINT64 WindowEnd) {
  UINT64 End = RamEndAt(First, ListEnd, Start);
  if (End > WindowEnd) {
    End = WindowEnd;
  }
  for (const EFI_HOB_GENERIC_HEADER *Hob = First; (UINTN)Hob < ListEnd && End > Start;
       Hob = (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength)) {
    if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      continue;
    }
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *Allocation = &((const EFI_HOB_MEMORY_ALLOCATION *)Hob)->AllocDescriptor;
    UINT64 Base = Allocation->MemoryBaseAddress;
    UINT64 AllocationEnd = Base + Allocation->MemoryLength;  // checked not to wrap during the first walk
    if (Base <= Start && Start < AllocationEnd) {
      return 0;
    }
    if (Base > Start && Base < End) {
      End = Base;
    }
  }
  return End > Start ? End - Start : 0;
}

EFI_STATUS DxeCoreReadHandOff(const VOID *HobList, EFI_PHYSICAL_ADDRESS Base, UINT64 Size, DXE_CORE_HAND_OFF *HandOff) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobList;
  if (Handoff == nullptr || HandOff == nullptr || Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Handoff->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 WindowEnd = 0;
  if (!RangeEnd(Base, Size, &WindowEnd)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 ListEnd = Handoff->EfiEndOfHobList;
  if (ListEnd < (UINTN)Handoff || ListEnd - (UINTN)Handoff < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return EFI_VOLUME_CORRUPTED;
  }
  HandOff->HobList = Handoff;
  HandOff->HobCount = 0;
  HandOff->AllocationCount = 0;
  HandOff->Stack.Base = 0;
  HandOff->Stack.Length = 0;
  HandOff->Free.Base = 0;
  HandOff->Free.Length = 0;

  // Every HOB lies whole before the end the hand-off HOB names, 8-byte sized, and the end HOB sits at that end.
  const EFI_HOB_GENERIC_HEADER *First = &Handoff->Header;
  const EFI_HOB_GENERIC_HEADER *Hob = First;
  for (; (UINTN)Hob < ListEnd; Hob = (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength)) {
    UINT64 Left = ListEnd - (UINTN)Hob;
    if (Left < sizeof(EFI_HOB_GENERIC_HEADER) || Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        Hob->HobLength % 8 != 0 || Hob->HobLength > Left || Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT64 End = 0;
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      const EFI_HOB_MEMORY_ALLOCATION *Allocation = (const EFI_HOB_MEMORY_ALLOCATION *)Hob;
      if (Hob->HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION) ||
          !RangeEnd(Allocation->AllocDescriptor.MemoryBaseAddress, Allocation->AllocDescriptor.MemoryLength, &End)) {
        return EFI_VOLUME_CORRUPTED;
      }
      if (HandOff->AllocationCount < DXE_CORE_MAX_ALLOCATIONS) {
        HandOff->Allocations[HandOff->AllocationCount] = Allocation;
      }
      HandOff->AllocationCount++;
      if (FoundationGuidEqual(&Allocation->AllocDescriptor.Name, &mStackGuid)) {
        HandOff->Stack.Base = Allocation->AllocDescriptor.MemoryBaseAddress;
        HandOff->Stack.Length = Allocation->AllocDescriptor.MemoryLength;
      }
    } else if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR &&
               Hob->HobLength < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      return EFI_VOLUME_CORRUPTED;
    }
    HandOff->HobCount++;
  }
  // Each HOB ends at or before ListEnd, so the walk stops exactly there, at the end HOB.
  if (Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    return EFI_VOLUME_CORRUPTED;
  }

  // A free run starts at the window's base, where an allocation ends or where RAM begins; the longest wins, the
  // lowest of equals.
  UINT64 Best = FreeFrom(First, ListEnd, Base, WindowEnd);
  HandOff->Free.Base = Base;
  for (Hob = First; (UINTN)Hob < ListEnd; Hob = (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength)) {
    UINT64 Start = 0;
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      const EFI_HOB_MEMORY_ALLOCATION_HEADER *Allocation = &((const EFI_HOB_MEMORY_ALLOCATION *)Hob)->AllocDescriptor;
      Start = Allocation->MemoryBaseAddress + Allocation->MemoryLength;
    } else if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      Start = ((const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob)->PhysicalStart;
    }
    if (Start <= Base || Start >= WindowEnd) {
      continue;
    }
    UINT64 Length = FreeFrom(First, ListEnd, Start, WindowEnd);
    if (Length > Best || (Length == Best && Length != 0 && Start < HandOff->Free.Base)) {
      Best = Length;
      HandOff->Free.Base = Start;
    }
  }
  if (Best == 0) {
    HandOff->Free.Base = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  HandOff->Free.Length = Best;
  return EFI_SUCCESS;
}
