// Pool over pages of the pool's type: one free list per type in address order, first fit, grown by pages from the
// memory map (MemoryMap.cpp) when it has no room. Every caller block carries a header (type, size, serial, caller)
// and a guard behind its data.
#include "DxeCoreInternal.h"

// Removes [Start, Start + Span) from the free range, which holds all of it.
static VOID Carve(DXE_CORE_FREE_RANGE **List, DXE_CORE_FREE_RANGE *Previous, DXE_CORE_FREE_RANGE *Range, UINTN Start,
                  UINTN Span) {
  UINTN RangeStart = (UINTN)Range;
  UINTN RangeEnd = RangeStart + Range->Size;
  UINTN End = Start + Span;
  DXE_CORE_FREE_RANGE *Link = Range->Next;
  if (End < RangeEnd) {
    DXE_CORE_FREE_RANGE *Rest = (DXE_CORE_FREE_RANGE *)End;
    Rest->Size = RangeEnd - End;
    Rest->Next = Link;
    Link = Rest;
  }
  if (Start > RangeStart) {
    Range->Size = Start - RangeStart;
    Range->Next = Link;
  } else if (Previous != nullptr) {
    Previous->Next = Link;
  } else {
    *List = Link;
  }
}

static UINTN TakeLow(DXE_CORE_FREE_RANGE **List, UINTN Span) {
  DXE_CORE_FREE_RANGE *Previous = nullptr;
  for (DXE_CORE_FREE_RANGE *Range = *List; Range != nullptr; Previous = Range, Range = Range->Next) {
    if (Range->Size >= Span) {
      UINTN Start = (UINTN)Range;
      Carve(List, Previous, Range, Start, Span);
      return Start;
    }
  }
  return 0;
}

// Gives a span back, merged with the free ranges it touches.
static VOID Release(DXE_CORE_FREE_RANGE **List, UINTN Start, UINTN Span) {
  DXE_CORE_FREE_RANGE *Previous = nullptr;
  DXE_CORE_FREE_RANGE *Next = *List;
  while (Next != nullptr && (UINTN)Next < Start) {
    Previous = Next;
    Next = Next->Next;
  }
  DXE_CORE_FREE_RANGE *Range;
  if (Previous != nullptr && (UINTN)Previous + Previous->Size == Start) {
    Range = Previous;
    Range->Size += Span;
  } else {
    Range = (DXE_CORE_FREE_RANGE *)Start;
    Range->Size = Span;
    Range->Next = Next;
    if (Previous != nullptr) {
      Previous->Next = Range;
    } else {
      *List = Range;
    }
  }
  if (Next != nullptr && (UINTN)Range + Range->Size == (UINTN)Next) {
    Range->Size += Next->Size;
    Range->Next = Next->Next;
  }
}

// The free list of the pool of a type; with Create, a type without pool yet gets one. NULL when it has none.
static DXE_CORE_FREE_RANGE **ListOf(DXE_CORE_INSTANCE *Instance, UINT32 Type, BOOLEAN Create) {
  if (Type == EfiBootServicesData) {
    return &Instance->FreeList;
  }
  for (DXE_CORE_POOL_BUCKET *Bucket = Instance->OtherPools; Bucket != nullptr; Bucket = Bucket->Next) {
    if (Bucket->Type == Type) {
      return &Bucket->FreeList;
    }
  }
  if (!Create) {
    return nullptr;
  }
  DXE_CORE_POOL_BUCKET *Bucket = (DXE_CORE_POOL_BUCKET *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_POOL_BUCKET));
  if (Bucket == nullptr) {
    return nullptr;
  }
  Bucket->Type = Type;
  Bucket->Next = Instance->OtherPools;
  Instance->OtherPools = Bucket;
  return &Bucket->FreeList;
}

// Span bytes of the type's pool, which grows by pages of that type when it has no room left.
static UINTN TakeFromPool(DXE_CORE_INSTANCE *Instance, UINT32 Type, UINTN Span) {
  DXE_CORE_FREE_RANGE **List = ListOf(Instance, Type, TRUE);
  if (List == nullptr) {
    return 0;
  }
  UINTN Start = TakeLow(List, Span);
  if (Start != 0) {
    return Start;
  }
  UINTN Pages = ALIGN_VALUE(Span, (UINTN)DXE_CORE_PAGE_SIZE) / DXE_CORE_PAGE_SIZE;
  if (Pages < DXE_CORE_POOL_CHUNK_PAGES) {
    Pages = DXE_CORE_POOL_CHUNK_PAGES;
  }
  UINTN Chunk = DxeCoreTakePoolPages(Instance, Type, Pages);
  if (Chunk == 0) {
    return 0;
  }
  Release(List, Chunk, Pages * DXE_CORE_PAGE_SIZE);
  return TakeLow(List, Span);
}

static UINT8 *DataOf(const DXE_CORE_POOL_HEADER *Header) { return (UINT8 *)Header + DXE_CORE_POOL_HEADER_BYTES; }

static BOOLEAN GuardIntact(const DXE_CORE_POOL_HEADER *Header) {
  const UINT8 *Guard = DataOf(Header) + Header->Size;
  for (UINTN Index = 0; Index < DXE_CORE_POOL_GUARD_BYTES; Index++) {
    if (Guard[Index] != DXE_CORE_POOL_GUARD_VALUE) {
      return FALSE;
    }
  }
  return TRUE;
}

static VOID Describe(const DXE_CORE_POOL_HEADER *Header, DXE_CORE_POOL_BLOCK *Block) {
  Block->Address = DataOf(Header);
  Block->Size = Header->Size;
  Block->Type = Header->Type;
  Block->Serial = Header->Serial;
  Block->Caller = Header->Caller;
  Block->GuardIntact = GuardIntact(Header);
}

VOID *DxeCoreAllocateRecord(DXE_CORE_INSTANCE *Instance, UINTN Size) {
  return DxeCoreAllocateRecordOf(Instance, EfiBootServicesData, Size);
}

VOID *DxeCoreAllocateRecordOf(DXE_CORE_INSTANCE *Instance, EFI_MEMORY_TYPE Type, UINTN Size) {
  if (Size > MAX_UINTN - DXE_CORE_POOL_HEADER_BYTES - DXE_CORE_GRANULE) {
    return nullptr;
  }
  UINTN Span = ALIGN_VALUE(DXE_CORE_POOL_HEADER_BYTES + Size, (UINTN)DXE_CORE_GRANULE);
  UINTN Start = TakeFromPool(Instance, (UINT32)Type, Span);
  if (Start == 0) {
    return nullptr;
  }
  DXE_CORE_POOL_HEADER *Header = (DXE_CORE_POOL_HEADER *)Start;
  FoundationFill(Header, Span, 0);
  Header->Signature = DXE_CORE_RECORD_SIGNATURE;
  Header->Type = Type;
  Header->Size = Size;
  Header->Span = Span;
  return DataOf(Header);
}

VOID DxeCoreFreeRecord(DXE_CORE_INSTANCE *Instance, VOID *Record) {
  if (Record == nullptr) {
    return;
  }
  DXE_CORE_POOL_HEADER *Header = (DXE_CORE_POOL_HEADER *)((UINT8 *)Record - DXE_CORE_POOL_HEADER_BYTES);
  if (Header->Signature != DXE_CORE_RECORD_SIGNATURE) {
    DxeCoreMisuse(Instance, "the core freed a record that is not its own");
    return;
  }
  Header->Signature = 0;
  DXE_CORE_FREE_RANGE **List = ListOf(Instance, (UINT32)Header->Type, FALSE);
  Release(List != nullptr ? List : &Instance->FreeList, (UINTN)Header, Header->Span);
}

static BOOLEAN PoolTypeValid(EFI_MEMORY_TYPE Type) {
  // Types past the standard ones are the OEM's and the OS's and may be asked for; the free types may not.
  if ((UINT32)Type >= EfiMaxMemoryType && (UINT32)Type < 0x70000000u) {
    return FALSE;
  }
  return Type != EfiPersistentMemory && Type != EfiConventionalMemory && Type != EfiUnacceptedMemoryType;
}

EFI_STATUS DxeCoreAllocatePool(DXE_CORE_INSTANCE *Instance, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer,
                               const VOID *Caller) {
  if (Buffer == nullptr || !PoolTypeValid(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_ALLOCATE_POOL, &Injected)) {
    return Injected;
  }
  // A size that leaves no room for the header and guard would wrap to a small block that the fill runs past.
  if (Size > MAX_UINTN - DXE_CORE_POOL_HEADER_BYTES - DXE_CORE_POOL_GUARD_BYTES - DXE_CORE_GRANULE) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Span = ALIGN_VALUE(DXE_CORE_POOL_HEADER_BYTES + Size + DXE_CORE_POOL_GUARD_BYTES, (UINTN)DXE_CORE_GRANULE);
  UINTN Start = TakeFromPool(Instance, (UINT32)Type, Span);
  if (Start == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  DXE_CORE_POOL_HEADER *Header = (DXE_CORE_POOL_HEADER *)Start;
  Header->Signature = DXE_CORE_POOL_SIGNATURE;
  Header->Type = Type;
  Header->Size = Size;
  Header->Span = Span;
  Header->Serial = ++Instance->PoolSerial;
  Header->Caller = Caller;
  Header->Next = nullptr;
  Header->Previous = Instance->PoolLast;
  if (Instance->PoolLast != nullptr) {
    Instance->PoolLast->Next = Header;
  } else {
    Instance->PoolFirst = Header;
  }
  Instance->PoolLast = Header;
  Instance->PoolCount++;
  FoundationFill(DataOf(Header), Size, DXE_CORE_POOL_FRESH_VALUE);
  FoundationFill(DataOf(Header) + Size, DXE_CORE_POOL_GUARD_BYTES, DXE_CORE_POOL_GUARD_VALUE);
  *Buffer = DataOf(Header);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreFreePool(DXE_CORE_INSTANCE *Instance, VOID *Buffer, const VOID *Caller) {
  // NULL is the invalid buffer callers hand over knowingly (Linux's EFI stub frees what it may not have allocated):
  // answered as UEFI says, but no fault to report.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Only the list of live blocks says what is one: nothing is read from a pointer that is not on it.
  DXE_CORE_POOL_HEADER *Header = Instance->PoolFirst;
  while (Header != nullptr && DataOf(Header) != Buffer) {
    Header = Header->Next;
  }
  if (Header == nullptr) {
    // Either never allocated here or already freed: both are the caller's fault.
    if (Instance->Binding.BadFree != nullptr) {
      Instance->Binding.BadFree(Instance->Binding.Context, Buffer, Caller);
    }
    return EFI_INVALID_PARAMETER;
  }
  if (!GuardIntact(Header) && Instance->Binding.PoolOverrun != nullptr) {
    DXE_CORE_POOL_BLOCK Block;
    Describe(Header, &Block);
    Instance->Binding.PoolOverrun(Instance->Binding.Context, &Block);
  }
  if (Header->Previous != nullptr) {
    Header->Previous->Next = Header->Next;
  } else {
    Instance->PoolFirst = Header->Next;
  }
  if (Header->Next != nullptr) {
    Header->Next->Previous = Header->Previous;
  } else {
    Instance->PoolLast = Header->Previous;
  }
  Instance->PoolCount--;
  FoundationFill(DataOf(Header), Header->Size, DXE_CORE_POOL_FREED_VALUE);
  Header->Signature = 0;
  // The type has a pool: the block came from it.
  Release(ListOf(Instance, (UINT32)Header->Type, FALSE), (UINTN)Header, Header->Span);
  return EFI_SUCCESS;
}

BOOLEAN DxeCoreNextPoolBlock(const DXE_CORE_INSTANCE *Instance, VOID **Cursor, DXE_CORE_POOL_BLOCK *Block) {
  const DXE_CORE_POOL_HEADER *Header =
      *Cursor == nullptr ? Instance->PoolFirst : ((const DXE_CORE_POOL_HEADER *)*Cursor)->Next;
  if (Header == nullptr) {
    return FALSE;
  }
  Describe(Header, Block);
  *Cursor = (VOID *)Header;
  return TRUE;
}

static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  return DxeCoreAllocatePages(DxeCoreCurrent(), Type, MemoryType, Pages, Memory);
}

static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return DxeCoreFreePages(DxeCoreCurrent(), Memory, Pages);
}

static EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  return DxeCoreGetMemoryMap(DxeCoreCurrent(), MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return DxeCoreAllocatePool(DxeCoreCurrent(), PoolType, Size, Buffer, __builtin_return_address(0));
}

static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  return DxeCoreFreePool(DxeCoreCurrent(), Buffer, __builtin_return_address(0));
}

static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  FoundationCopy(Destination, Source, Length);
}

static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) { FoundationFill(Buffer, Size, Value); }

VOID DxeCoreFillMemoryServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->AllocatePages = AllocatePages;
  BootServices->FreePages = FreePages;
  BootServices->GetMemoryMap = GetMemoryMap;
  BootServices->AllocatePool = AllocatePool;
  BootServices->FreePool = FreePool;
  BootServices->CopyMem = CopyMem;
  BootServices->SetMem = SetMem;
}
