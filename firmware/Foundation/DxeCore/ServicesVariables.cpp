// GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo over the binding's non-volatile store and the
// volatile variables the core keeps itself. Enumeration runs through the store first, then the volatile variables,
// each in its own order. After ExitBootServices only the variables with runtime access exist for a caller; only
// non-volatile ones with boot-service and runtime access are written, the volatile ones read only.
#include "DxeCoreInternal.h"

#define ACCESS_ATTRIBUTES (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define AUTHENTICATED_ATTRIBUTES \
  (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
#define RUNTIME_WRITABLE (EFI_VARIABLE_NON_VOLATILE | ACCESS_ATTRIBUTES)
#define KNOWN_ATTRIBUTES                                                                                           \
  (EFI_VARIABLE_NON_VOLATILE | ACCESS_ATTRIBUTES | EFI_VARIABLE_HARDWARE_ERROR_RECORD | AUTHENTICATED_ATTRIBUTES | \
   EFI_VARIABLE_APPEND_WRITE)

static const DXE_CORE_VARIABLE_STORE *StoreOf(const DXE_CORE_INSTANCE *Instance) { return Instance->Binding.Variables; }

static CHAR16 *NameOf(DXE_CORE_VARIABLE *Variable) { return (CHAR16 *)(Variable + 1); }

static UINT8 *DataOf(DXE_CORE_VARIABLE *Variable) { return (UINT8 *)(Variable + 1) + Variable->NameSize; }

static DXE_CORE_VARIABLE **FindVolatile(DXE_CORE_INSTANCE *Instance, const CHAR16 *Name, const EFI_GUID *Vendor) {
  DXE_CORE_VARIABLE **Link = &Instance->VolatileVariables;
  while (*Link != nullptr &&
         !(DxeCoreNameEqual(NameOf(*Link), Name) && FoundationGuidEqual(&(*Link)->Vendor, Vendor))) {
    Link = &(*Link)->Next;
  }
  return Link;
}

static BOOLEAN FindStored(const DXE_CORE_INSTANCE *Instance, const CHAR16 *Name, const EFI_GUID *Vendor,
                          DXE_CORE_VARIABLE_INFO *Info) {
  const DXE_CORE_VARIABLE_STORE *Store = StoreOf(Instance);
  return Store != nullptr && Store->Find(Store->Context, Name, Vendor, Info) == EFI_SUCCESS;
}

// Whether a caller may see a variable with these attributes now.
static BOOLEAN Visible(const DXE_CORE_INSTANCE *Instance, UINT32 Attributes) {
  return !Instance->BootServicesEnded || (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// The volatile variable after Variable (the first with NULL) that a caller may see now.
static DXE_CORE_VARIABLE *NextVisible(const DXE_CORE_INSTANCE *Instance, DXE_CORE_VARIABLE *Variable) {
  Variable = Variable == nullptr ? Instance->VolatileVariables : Variable->Next;
  while (Variable != nullptr && !Visible(Instance, Variable->Attributes)) {
    Variable = Variable->Next;
  }
  return Variable;
}

static EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                     VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_GET_VARIABLE, &Injected)) {
    return Injected;
  }
  DXE_CORE_VARIABLE_INFO Info;
  BOOLEAN Stored = FindStored(Instance, VariableName, VendorGuid, &Info);
  DXE_CORE_VARIABLE *Volatile = Stored ? nullptr : *FindVolatile(Instance, VariableName, VendorGuid);
  if (!Stored && Volatile == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (!Visible(Instance, Stored ? Info.Attributes : Volatile->Attributes)) {
    return EFI_NOT_FOUND;
  }
  UINT32 Found = Stored ? Info.Attributes : Volatile->Attributes;
  UINTN Size = Stored ? Info.DataSize : Volatile->DataSize;
  if (Attributes != nullptr) {
    *Attributes = Found;
  }
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Stored) {
    StoreOf(Instance)->ReadData(StoreOf(Instance)->Context, &Info, Data);
  } else {
    FoundationCopy(Data, DataOf(Volatile), Size);
  }
  *DataSize = Size;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The current name ends inside the buffer the caller says it has; nothing past that is read.
  UINTN Length = 0;
  if (!FoundationTextWithin(VariableName, *VariableNameSize, &Length)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  const DXE_CORE_VARIABLE_STORE *Store = StoreOf(Instance);
  // Where the enumeration goes on: in the store from a cursor, or among the volatile variables.
  BOOLEAN InStore = Store != nullptr;
  UINTN Cursor = 0;
  DXE_CORE_VARIABLE *Volatile = NextVisible(Instance, nullptr);
  if (Length != 0) {
    DXE_CORE_VARIABLE_INFO Current;
    if (FindStored(Instance, VariableName, VendorGuid, &Current)) {
      if (!Visible(Instance, Current.Attributes)) {
        return EFI_INVALID_PARAMETER;
      }
      Cursor = Current.After;
    } else {
      DXE_CORE_VARIABLE *Found = *FindVolatile(Instance, VariableName, VendorGuid);
      if (Found == nullptr || !Visible(Instance, Found->Attributes)) {
        return EFI_INVALID_PARAMETER;
      }
      InStore = FALSE;
      Volatile = NextVisible(Instance, Found);
    }
  }
  DXE_CORE_VARIABLE_INFO Info;
  EFI_STATUS Listed = EFI_NOT_FOUND;
  if (InStore) {
    do {
      Listed = Store->Next(Store->Context, &Cursor, &Info);
    } while (Listed == EFI_SUCCESS && !Visible(Instance, Info.Attributes));
  }
  if (Listed == EFI_SUCCESS) {
    if (*VariableNameSize < Info.NameSize) {
      *VariableNameSize = Info.NameSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    Store->ReadName(Store->Context, &Info, VariableName);
    FoundationCopy(VendorGuid, &Info.Vendor, sizeof(EFI_GUID));
    *VariableNameSize = Info.NameSize;
    return EFI_SUCCESS;
  }
  if (Volatile == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (*VariableNameSize < Volatile->NameSize) {
    *VariableNameSize = Volatile->NameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  FoundationCopy(VariableName, NameOf(Volatile), Volatile->NameSize);
  FoundationCopy(VendorGuid, &Volatile->Vendor, sizeof(EFI_GUID));
  *VariableNameSize = Volatile->NameSize;
  return EFI_SUCCESS;
}

static VOID NoteSet(DXE_CORE_INSTANCE *Instance, const CHAR16 *Name, BOOLEAN Deleted) {
  DXE_CORE_NOTE Note = {{0}, 0};
  DxeCoreNoteText(&Note, "SetVariable ");
  DxeCoreNoteName(&Note, Name);
  if (Deleted) {
    DxeCoreNoteText(&Note, " deleted");
  }
  DxeCoreNoteSend(Instance, &Note);
}

// A volatile variable with this value, in the place of the one it replaces (or last).
static EFI_STATUS SetVolatile(DXE_CORE_INSTANCE *Instance, DXE_CORE_VARIABLE **Link, const CHAR16 *Name,
                              const EFI_GUID *Vendor, UINT32 Attributes, const UINT8 *First, UINTN FirstSize,
                              const UINT8 *Second, UINTN SecondSize) {
  UINTN NameSize = DxeCoreNameSize(Name);
  UINTN DataSize = FirstSize + SecondSize;
  if (DataSize < FirstSize || DataSize > MAX_UINTN / 2 || NameSize > MAX_UINTN / 4) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The runtime services read a variable with runtime access after the boot services' memory is the OS's.
  EFI_MEMORY_TYPE Type = (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 ? EfiRuntimeServicesData : EfiBootServicesData;
  DXE_CORE_VARIABLE *Variable =
      (DXE_CORE_VARIABLE *)DxeCoreAllocateRecordOf(Instance, Type, sizeof(DXE_CORE_VARIABLE) + NameSize + DataSize);
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Variable->Attributes = Attributes;
  Variable->Vendor = *Vendor;
  Variable->NameSize = NameSize;
  Variable->DataSize = DataSize;
  FoundationCopy(NameOf(Variable), Name, NameSize);
  FoundationCopy(DataOf(Variable), First, FirstSize);
  FoundationCopy(DataOf(Variable) + FirstSize, Second, SecondSize);
  DXE_CORE_VARIABLE *Old = *Link;
  Variable->Next = Old == nullptr ? nullptr : Old->Next;
  *Link = Variable;
  DxeCoreFreeRecord(Instance, Old);
  return EFI_SUCCESS;
}

// A stored variable with this value; an appended value is the stored data followed by the new, built in the
// instance's own buffer (there is no pool at runtime).
static EFI_STATUS SetStored(DXE_CORE_INSTANCE *Instance, const DXE_CORE_VARIABLE_INFO *Existing, const CHAR16 *Name,
                            const EFI_GUID *Vendor, UINT32 Attributes, const VOID *Data, UINTN DataSize) {
  const DXE_CORE_VARIABLE_STORE *Store = StoreOf(Instance);
  if (Existing == nullptr) {
    return Store->Set(Store->Context, Name, Vendor, Attributes, Data, DataSize);
  }
  if (Existing->DataSize > sizeof(Instance->AppendBuffer) ||
      DataSize > sizeof(Instance->AppendBuffer) - Existing->DataSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Value = Instance->AppendBuffer;
  Store->ReadData(Store->Context, Existing, Value);
  FoundationCopy(Value + Existing->DataSize, Data, DataSize);
  return Store->Set(Store->Context, Name, Vendor, Attributes, Value, Existing->DataSize + DataSize);
}

static EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                                     VOID *Data) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((DataSize != 0 && Data == nullptr) || (Attributes & ~KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // This store keeps no authentication or hardware error records.
  if ((Attributes & (AUTHENTICATED_ATTRIBUTES | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) != 0) {
    return EFI_UNSUPPORTED;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  BOOLEAN Runtime = Instance->BootServicesEnded;
  UINT32 Kept = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_SET_VARIABLE, &Injected)) {
    return Injected;
  }
  const DXE_CORE_VARIABLE_STORE *Store = StoreOf(Instance);
  DXE_CORE_VARIABLE_INFO Info;
  BOOLEAN Stored = FindStored(Instance, VariableName, VendorGuid, &Info);
  DXE_CORE_VARIABLE **Link = FindVolatile(Instance, VariableName, VendorGuid);
  DXE_CORE_VARIABLE *Volatile = Stored ? nullptr : *Link;
  BOOLEAN Exists = Stored || Volatile != nullptr;
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  BOOLEAN Remove = (!Append && DataSize == 0) || (Attributes & ACCESS_ATTRIBUTES) == 0;
  if (Runtime) {
    // Once the OS owns the machine a volatile variable it sees is read-only, and only non-volatile variables with
    // both accesses are set (or deleted by attributes 0): any other combination is an invalid one then. A variable
    // without runtime access is not there for the OS: it finds nothing to delete, and may not take its name.
    BOOLEAN Seen = Exists && Visible(Instance, Stored ? Info.Attributes : Volatile->Attributes);
    if (Seen && !Stored) {
      return EFI_WRITE_PROTECTED;
    }
    if (Kept != 0 && Kept != RUNTIME_WRITABLE) {
      return EFI_INVALID_PARAMETER;
    }
    if (Exists && !Seen) {
      return Remove ? EFI_NOT_FOUND : EFI_WRITE_PROTECTED;
    }
  }

  if (Remove) {
    if (!Exists) {
      return EFI_NOT_FOUND;
    }
    NoteSet(Instance, VariableName, TRUE);
    if (Stored) {
      return Store->Set(Store->Context, VariableName, VendorGuid, Info.Attributes, nullptr, 0);
    }
    *Link = Volatile->Next;
    DxeCoreFreeRecord(Instance, Volatile);
    return EFI_SUCCESS;
  }
  if (Exists && (Stored ? Info.Attributes : Volatile->Attributes) != Kept) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN ExistingSize = !Append ? 0 : Stored ? Info.DataSize : Volatile != nullptr ? Volatile->DataSize : 0;
  // Appending nothing to nothing stores nothing.
  if (ExistingSize + DataSize == 0) {
    return EFI_SUCCESS;
  }
  // A new variable goes where its attributes say; without a store, every variable is volatile.
  BOOLEAN ToStore = Exists ? Stored : ((Kept & EFI_VARIABLE_NON_VOLATILE) != 0 && Store != nullptr);
  // At runtime a new variable is a non-volatile one; without a store there is nowhere to keep it.
  if (Runtime && !ToStore) {
    return EFI_WRITE_PROTECTED;
  }
  NoteSet(Instance, VariableName, FALSE);
  if (ToStore) {
    return SetStored(Instance, Append && Stored ? &Info : nullptr, VariableName, VendorGuid, Kept, Data, DataSize);
  }
  if (Append && Volatile != nullptr) {
    return SetVolatile(Instance, Link, VariableName, VendorGuid, Kept, DataOf(Volatile), Volatile->DataSize,
                       (const UINT8 *)Data, DataSize);
  }
  return SetVolatile(Instance, Link, VariableName, VendorGuid, Kept, (const UINT8 *)Data, DataSize, nullptr, 0);
}

// The non-volatile variables' room is the store's; the volatile variables take pool from the memory the core still
// manages. At runtime only what can still be written is counted: the store's room for variables with both
// accesses, and none for volatile ones (they are read only then).
static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                           UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & ACCESS_ATTRIBUTES) == 0 ||
      (Attributes & ~KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if ((Attributes & (AUTHENTICATED_ATTRIBUTES | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Instance->BootServicesEnded && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const DXE_CORE_VARIABLE_STORE *Store = StoreOf(Instance);
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && Store != nullptr) {
    if (Store->Space == nullptr) {
      return EFI_UNSUPPORTED;
    }
    Store->Space(Store->Context, MaximumVariableStorageSize, RemainingVariableStorageSize, MaximumVariableSize);
    return EFI_SUCCESS;
  }
  if (Instance->BootServicesEnded) {
    *MaximumVariableStorageSize = 0;
    *RemainingVariableStorageSize = 0;
    *MaximumVariableSize = 0;
    return EFI_SUCCESS;
  }
  UINT64 Free = 0;
  for (UINTN Index = 0; Index < Instance->MemoryEntryCount; Index++) {
    const DXE_CORE_MEMORY_ENTRY *Entry = &Instance->MemoryMap[Index];
    if (Entry->Type == EfiConventionalMemory && (Entry->Flags & DXE_CORE_MEMORY_MANAGED) != 0) {
      Free += Entry->Pages * DXE_CORE_PAGE_SIZE;
    }
  }
  UINT64 Overhead = sizeof(DXE_CORE_VARIABLE) + 2 * DXE_CORE_PAGE_SIZE;
  *MaximumVariableStorageSize = Free;
  *RemainingVariableStorageSize = Free;
  *MaximumVariableSize = Free > Overhead ? Free - Overhead : 0;
  return EFI_SUCCESS;
}

VOID DxeCoreFillRuntimeServices(EFI_RUNTIME_SERVICES *RuntimeServices) {
  RuntimeServices->GetVariable = GetVariable;
  RuntimeServices->GetNextVariableName = GetNextVariableName;
  RuntimeServices->SetVariable = SetVariable;
  RuntimeServices->QueryVariableInfo = QueryVariableInfo;
}

VOID DxeCoreKeepRuntimeVariables(DXE_CORE_INSTANCE *Instance) {
  DXE_CORE_VARIABLE **Link = &Instance->VolatileVariables;
  while (*Link != nullptr) {
    if (((*Link)->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      *Link = (*Link)->Next;
    } else {
      Link = &(*Link)->Next;
    }
  }
}

VOID DxeCoreConvertVariables(DXE_CORE_INSTANCE *Instance) {
  DXE_CORE_VARIABLE **Link = &Instance->VolatileVariables;
  while (*Link != nullptr) {
    DXE_CORE_VARIABLE *Variable = *Link;
    (VOID) DxeCoreConvertPointer(Instance, 0, (VOID **)Link);
    Link = &Variable->Next;
  }
}
