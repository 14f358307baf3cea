// The memory map: the machine's memory as the binding describes it, in whole pages, with the pages that
// AllocatePages hands out of its conventional memory and the pages the pool grows by; GetMemoryMap reports it.
#include "DxeCoreInternal.h"

#define PAGE_MASK ((UINT64)DXE_CORE_PAGE_SIZE - 1)
#define FOUR_GIB 0x100000000ULL
// The biggest change splits one entry in three and the growth of the map takes an entry of its own: with this
// many free entries before a change, the change and a growth during it both fit.
#define SPARE_ENTRIES 4
// What system memory can be cached as: the attributes the PI resource HOBs give RAM.
#define RAM_ATTRIBUTES (EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB)

static UINT64 EndOf(const DXE_CORE_MEMORY_ENTRY *Entry) { return Entry->Base + Entry->Pages * DXE_CORE_PAGE_SIZE; }

// A run of pages keeps its own entry, so that FreePages can tell it from its neighbours.
static BOOLEAN Mergeable(const DXE_CORE_MEMORY_ENTRY *Low, const DXE_CORE_MEMORY_ENTRY *High) {
  return EndOf(Low) == High->Base && Low->Type == High->Type && Low->Flags == High->Flags &&
         Low->Attribute == High->Attribute && (Low->Flags & DXE_CORE_MEMORY_PAGES) == 0;
}

static VOID InsertEntry(DXE_CORE_INSTANCE *Instance, UINTN Index, const DXE_CORE_MEMORY_ENTRY *Entry) {
  DXE_CORE_MEMORY_ENTRY *Map = Instance->MemoryMap;
  for (UINTN At = Instance->MemoryEntryCount; At > Index; At--) {
    Map[At] = Map[At - 1];
  }
  Map[Index] = *Entry;
  Instance->MemoryEntryCount++;
}

static VOID RemoveEntry(DXE_CORE_INSTANCE *Instance, UINTN Index) {
  DXE_CORE_MEMORY_ENTRY *Map = Instance->MemoryMap;
  Instance->MemoryEntryCount--;
  for (UINTN At = Index; At < Instance->MemoryEntryCount; At++) {
    Map[At] = Map[At + 1];
  }
}

// Makes [Base, Base + Pages pages) one entry of the type, whatever was there, and merges it with its neighbours.
// Needs two free entries.
static VOID SetRange(DXE_CORE_INSTANCE *Instance, UINT64 Base, UINT64 Pages, UINT32 Type, UINT32 Flags,
                     UINT64 Attribute) {
  DXE_CORE_MEMORY_ENTRY *Map = Instance->MemoryMap;
  DXE_CORE_MEMORY_ENTRY Entry = {Base, Pages, Type, Flags, Attribute};
  UINT64 End = EndOf(&Entry);
  UINTN Index = 0;
  while (Index < Instance->MemoryEntryCount && EndOf(&Map[Index]) <= Base) {
    Index++;
  }
  if (Index < Instance->MemoryEntryCount && Map[Index].Base < Base) {
    if (EndOf(&Map[Index]) > End) {
      DXE_CORE_MEMORY_ENTRY Tail = Map[Index];
      Tail.Base = End;
      Tail.Pages = (EndOf(&Map[Index]) - End) / DXE_CORE_PAGE_SIZE;
      InsertEntry(Instance, Index + 1, &Tail);
    }
    Map[Index].Pages = (Base - Map[Index].Base) / DXE_CORE_PAGE_SIZE;
    Index++;
  }
  while (Index < Instance->MemoryEntryCount && EndOf(&Map[Index]) <= End) {
    RemoveEntry(Instance, Index);
  }
  if (Index < Instance->MemoryEntryCount && Map[Index].Base < End) {
    Map[Index].Pages -= (End - Map[Index].Base) / DXE_CORE_PAGE_SIZE;
    Map[Index].Base = End;
  }
  InsertEntry(Instance, Index, &Entry);
  if (Index + 1 < Instance->MemoryEntryCount && Mergeable(&Map[Index], &Map[Index + 1])) {
    Map[Index].Pages += Map[Index + 1].Pages;
    RemoveEntry(Instance, Index + 1);
  }
  if (Index > 0 && Mergeable(&Map[Index - 1], &Map[Index])) {
    Map[Index - 1].Pages += Map[Index].Pages;
    RemoveEntry(Instance, Index);
  }
  Instance->MemoryMapKey++;
}

static BOOLEAN Free(const DXE_CORE_MEMORY_ENTRY *Entry) {
  return Entry->Type == EfiConventionalMemory && (Entry->Flags & DXE_CORE_MEMORY_MANAGED) != 0;
}

// The highest page-aligned place for Bytes that ends at or below Last (an inclusive address), in the free memory.
static const DXE_CORE_MEMORY_ENTRY *FindHighest(const DXE_CORE_INSTANCE *Instance, UINT64 Bytes, UINT64 Last,
                                                UINT64 *Start) {
  const DXE_CORE_MEMORY_ENTRY *Best = nullptr;
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    const DXE_CORE_MEMORY_ENTRY *Entry = &Instance->MemoryMap[Index];
    if (!Free(Entry) || Entry->Base > Last) {
      continue;
    }
    UINT64 Limit = EndOf(Entry) - 1 < Last ? EndOf(Entry) - 1 : Last;
    if (Limit - Entry->Base + 1 < Bytes) {
      continue;
    }
    UINT64 Candidate = (Limit - Bytes + 1) & ~PAGE_MASK;
    if (Candidate >= Entry->Base && (Best == nullptr || Candidate > *Start)) {
      Best = Entry;
      *Start = Candidate;
    }
  }
  return Best;
}

// The lowest place for Bytes at or above From in the free memory.
static const DXE_CORE_MEMORY_ENTRY *FindLowest(const DXE_CORE_INSTANCE *Instance, UINT64 Bytes, UINT64 From,
                                               UINT64 *Start) {
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    const DXE_CORE_MEMORY_ENTRY *Entry = &Instance->MemoryMap[Index];
    UINT64 Candidate = Entry->Base > From ? Entry->Base : From;
    if (Free(Entry) && EndOf(Entry) > Candidate && EndOf(Entry) - Candidate >= Bytes) {
      *Start = Candidate;
      return Entry;
    }
  }
  return nullptr;
}

// Pages for the core's own use: from the memory the binding gave upwards, so that pool and the pages handed out
// grow towards each other; past it, from the top as pages are.
static const DXE_CORE_MEMORY_ENTRY *FindForCore(const DXE_CORE_INSTANCE *Instance, UINT64 Bytes, UINT64 *Start) {
  const DXE_CORE_MEMORY_ENTRY *Entry = FindLowest(Instance, Bytes, Instance->HeapBase, Start);
  if (Entry == nullptr) {
    Entry = FindHighest(Instance, Bytes, FOUR_GIB - 1, Start);
  }
  if (Entry == nullptr) {
    Entry = FindHighest(Instance, Bytes, ~(UINT64)0, Start);
  }
  return Entry;
}

// Takes the place from the free memory it lies in: it keeps that memory's attribute and where it is listed.
static VOID Take(DXE_CORE_INSTANCE *Instance, const DXE_CORE_MEMORY_ENTRY *From, UINT64 Start, UINT64 Pages,
                 UINT32 Type, UINT32 Flags) {
  UINT32 Kept = From->Flags & (DXE_CORE_MEMORY_MANAGED | DXE_CORE_MEMORY_UNLISTED);
  SetRange(Instance, Start, Pages, Type, Kept | Flags, From->Attribute);
}

// Moves the map into pages of its own, twice as many entries as now.
static EFI_STATUS Grow(DXE_CORE_INSTANCE *Instance) {
  UINT64 Bytes = ALIGN_VALUE((UINT64)Instance->MemoryEntryCapacity * 2 * sizeof(DXE_CORE_MEMORY_ENTRY),
                             (UINT64)DXE_CORE_PAGE_SIZE);
  UINT64 Start = 0;
  const DXE_CORE_MEMORY_ENTRY *From = FindForCore(Instance, Bytes, &Start);
  if (From == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  DXE_CORE_MEMORY_ENTRY *Old = Instance->MemoryMap;
  UINTN OldCapacity = Instance->MemoryEntryCapacity;
  DXE_CORE_MEMORY_ENTRY Source = *From;
  DXE_CORE_MEMORY_ENTRY *New = (DXE_CORE_MEMORY_ENTRY *)(UINTN)Start;
  FoundationCopy(New, Old, Instance->MemoryEntryCount * sizeof(DXE_CORE_MEMORY_ENTRY));
  Instance->MemoryMap = New;
  Instance->MemoryEntryCapacity = (UINTN)(Bytes / sizeof(DXE_CORE_MEMORY_ENTRY));
  Take(Instance, &Source, Start, Bytes / DXE_CORE_PAGE_SIZE, EfiBootServicesData, 0);
  if (Old != Instance->InitialMemoryMap) {
    const DXE_CORE_MEMORY_ENTRY *Held = DxeCoreFindMemory(Instance, (UINTN)Old);
    UINT64 Pages = ALIGN_VALUE((UINT64)OldCapacity * sizeof(DXE_CORE_MEMORY_ENTRY), (UINT64)DXE_CORE_PAGE_SIZE) /
                   DXE_CORE_PAGE_SIZE;
    SetRange(Instance, (UINTN)Old, Pages, EfiConventionalMemory, Held->Flags, Held->Attribute);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EnsureRoom(DXE_CORE_INSTANCE *Instance) {
  if (Instance->MemoryEntryCapacity - Instance->MemoryEntryCount >= SPARE_ENTRIES) {
    return EFI_SUCCESS;
  }
  return Grow(Instance);
}

VOID DxeCoreInitializeMemoryMap(DXE_CORE_INSTANCE *Instance, UINTN Bottom, UINTN Top) {
  UINT32 Flags = DXE_CORE_MEMORY_MANAGED | (Instance->Binding.MemoryUnlisted ? DXE_CORE_MEMORY_UNLISTED : 0);
  Instance->MemoryMap = Instance->InitialMemoryMap;
  Instance->MemoryEntryCapacity = DXE_CORE_INITIAL_MEMORY_ENTRIES;
  Instance->MemoryEntryCount = 0;
  UINT64 First = (UINT64)Bottom & ~PAGE_MASK;
  UINT64 Last = (UINT64)Top & ~PAGE_MASK;
  // The instance holds the system table and the runtime services table, which the OS reads after it took the boot
  // services' memory back.
  SetRange(Instance, First, (Instance->HeapBase - First) / DXE_CORE_PAGE_SIZE, EfiRuntimeServicesData, Flags,
           RAM_ATTRIBUTES);
  SetRange(Instance, Instance->HeapBase, (Last - Instance->HeapBase) / DXE_CORE_PAGE_SIZE, EfiConventionalMemory, Flags,
           RAM_ATTRIBUTES);
}

UINTN DxeCoreTakePoolPages(DXE_CORE_INSTANCE *Instance, UINT32 Type, UINTN Pages) {
  if (Pages > MAX_UINTN / DXE_CORE_PAGE_SIZE || EFI_ERROR(EnsureRoom(Instance))) {
    return 0;
  }
  UINT64 Start = 0;
  const DXE_CORE_MEMORY_ENTRY *From = FindForCore(Instance, (UINT64)Pages * DXE_CORE_PAGE_SIZE, &Start);
  if (From == nullptr) {
    return 0;
  }
  Take(Instance, From, Start, Pages, Type, 0);
  return (UINTN)Start;
}

const DXE_CORE_MEMORY_ENTRY *DxeCoreFindMemory(const DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Address) {
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    const DXE_CORE_MEMORY_ENTRY *Entry = &Instance->MemoryMap[Index];
    if (Entry->Base <= Address && Address - Entry->Base < Entry->Pages * DXE_CORE_PAGE_SIZE) {
      return Entry;
    }
  }
  return nullptr;
}

EFI_STATUS DxeCoreAddMemory(DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Type,
                            UINT64 Attribute, UINT32 Flags) {
  if (Length == 0 || Length > ~(UINT64)0 - Base || (Flags & ~(DXE_CORE_MEMORY_MANAGED | DXE_CORE_MEMORY_UNLISTED))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 First = Base & ~PAGE_MASK;
  UINT64 Last = Base + Length - 1;
  if (Last > ~(UINT64)0 - PAGE_MASK) {
    return EFI_INVALID_PARAMETER;  // the page holding the last byte would end past the top of the address space
  }
  UINT64 End = (Last | PAGE_MASK) + 1;
  for (UINT64 Cursor = First; Cursor < End;) {
    const DXE_CORE_MEMORY_ENTRY *Map = Instance->MemoryMap;
    UINTN Index = 0;
    while (Index < Instance->MemoryEntryCount && EndOf(&Map[Index]) <= Cursor) {
      Index++;
    }
    if (Index < Instance->MemoryEntryCount && Map[Index].Base <= Cursor) {
      Cursor = EndOf(&Map[Index]);
      continue;
    }
    UINT64 GapEnd = Index < Instance->MemoryEntryCount && Map[Index].Base < End ? Map[Index].Base : End;
    EFI_STATUS Status = EnsureRoom(Instance);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    SetRange(Instance, Cursor, (GapEnd - Cursor) / DXE_CORE_PAGE_SIZE, Type, Flags, Attribute);
    Cursor = GapEnd;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreAllocatePages(DXE_CORE_INSTANCE *Instance, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // Types past the standard ones are the OEM's and the OS's and may be asked for; the free types may not.
  BOOLEAN TypeValid = ((UINT32)MemoryType < EfiMaxMemoryType || (UINT32)MemoryType >= 0x70000000u) &&
                      MemoryType != EfiConventionalMemory && MemoryType != EfiPersistentMemory &&
                      MemoryType != EfiUnacceptedMemoryType;
  if (Memory == nullptr || (UINT32)Type >= MaxAllocateType || !TypeValid || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == AllocateAddress && (*Memory & PAGE_MASK) != 0) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_ALLOCATE_PAGES, &Injected)) {
    return Injected;
  }
  if ((UINT64)Pages > (~(UINT64)0 >> 12)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EnsureRoom(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Bytes = (UINT64)Pages * DXE_CORE_PAGE_SIZE;
  UINT64 Start = 0;
  const DXE_CORE_MEMORY_ENTRY *From = nullptr;
  if (Type == AllocateAddress) {
    From = DxeCoreFindMemory(Instance, *Memory);
    if (From == nullptr || !Free(From) || EndOf(From) - *Memory < Bytes) {
      return EFI_NOT_FOUND;
    }
    Start = *Memory;
  } else if (Type == AllocateMaxAddress) {
    From = FindHighest(Instance, Bytes, *Memory, &Start);
  } else {
    // Below 4 GiB while there is room there: devices and 32-bit code reach no higher.
    From = FindHighest(Instance, Bytes, FOUR_GIB - 1, &Start);
    if (From == nullptr) {
      From = FindHighest(Instance, Bytes, ~(UINT64)0, &Start);
    }
  }
  if (From == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Take(Instance, From, Start, Pages, (UINT32)MemoryType, DXE_CORE_MEMORY_PAGES);
  *Memory = Start;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreFreePages(DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & PAGE_MASK) != 0 || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only whole runs as AllocatePages handed them out go back: the pool's pages, the core's and the binding's are
  // not the caller's to free.
  const DXE_CORE_MEMORY_ENTRY *Run = DxeCoreFindMemory(Instance, Memory);
  if (Run == nullptr || (Run->Flags & DXE_CORE_MEMORY_PAGES) == 0 || Run->Base != Memory || Run->Pages != Pages) {
    return EFI_NOT_FOUND;
  }
  // Freeing never needs more room than the run's own entry: at worst it merges with both neighbours.
  SetRange(Instance, Memory, Pages, EfiConventionalMemory, Run->Flags & ~(UINT32)DXE_CORE_MEMORY_PAGES, Run->Attribute);
  return EFI_SUCCESS;
}

// GetMemoryMap lists the listed entries, merging neighbours that agree in type and attribute.
static BOOLEAN Listed(const DXE_CORE_MEMORY_ENTRY *Entry) { return (Entry->Flags & DXE_CORE_MEMORY_UNLISTED) == 0; }

EFI_STATUS DxeCoreGetMemoryMap(DXE_CORE_INSTANCE *Instance, UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DescriptorSize != nullptr) {
    *DescriptorSize = DXE_CORE_DESCRIPTOR_SIZE;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  const DXE_CORE_MEMORY_ENTRY *Map = Instance->MemoryMap;
  UINTN Count = 0;
  const DXE_CORE_MEMORY_ENTRY *Previous = nullptr;
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    if (!Listed(&Map[Index])) {
      continue;
    }
    if (Previous == nullptr || EndOf(Previous) != Map[Index].Base || Previous->Type != Map[Index].Type ||
        Previous->Attribute != Map[Index].Attribute) {
      Count++;
    }
    Previous = &Map[Index];
  }
  UINTN Bytes = Count * DXE_CORE_DESCRIPTOR_SIZE;
  if (*MemoryMapSize < Bytes) {
    *MemoryMapSize = Bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr && Bytes != 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Out = (UINT8 *)MemoryMap;
  EFI_MEMORY_DESCRIPTOR Descriptor = {};
  UINTN Written = 0;
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    const DXE_CORE_MEMORY_ENTRY *Entry = &Map[Index];
    if (!Listed(Entry)) {
      continue;
    }
    // What the runtime uses the OS must map at its virtual addresses too: the map says so of those types.
    UINT64 Attribute = Entry->Attribute;
    if (Entry->Type == EfiRuntimeServicesCode || Entry->Type == EfiRuntimeServicesData) {
      Attribute |= EFI_MEMORY_RUNTIME;
    }
    if (Written != 0 && Descriptor.PhysicalStart + Descriptor.NumberOfPages * DXE_CORE_PAGE_SIZE == Entry->Base &&
        Descriptor.Type == Entry->Type && Descriptor.Attribute == Attribute) {
      Descriptor.NumberOfPages += Entry->Pages;
    } else {
      if (Written != 0) {
        FoundationCopy(Out + (Written - 1) * DXE_CORE_DESCRIPTOR_SIZE, &Descriptor, sizeof(Descriptor));
      }
      FoundationFill(Out + Written * DXE_CORE_DESCRIPTOR_SIZE, DXE_CORE_DESCRIPTOR_SIZE, 0);
      Descriptor.Type = Entry->Type;
      Descriptor.PhysicalStart = Entry->Base;
      Descriptor.VirtualStart = 0;
      Descriptor.NumberOfPages = Entry->Pages;
      Descriptor.Attribute = Attribute;
      Written++;
    }
  }
  if (Written != 0) {
    FoundationCopy(Out + (Written - 1) * DXE_CORE_DESCRIPTOR_SIZE, &Descriptor, sizeof(Descriptor));
  }
  *MemoryMapSize = Bytes;
  if (MapKey != nullptr) {
    *MapKey = Instance->MemoryMapKey;
  }
  return EFI_SUCCESS;
}
