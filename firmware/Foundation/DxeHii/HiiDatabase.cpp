// The HII database protocol over package lists kept as copies in the core's own pool, and the instance that
// carries the three protocol tables.
#include <Foundation/HiiCore.h>

#define PACKAGE_LIST_HEADER_SIZE ((UINT32)sizeof(EFI_HII_PACKAGE_LIST_HEADER))
#define END_PACKAGE_SIZE 4u

static DXE_HII_INSTANCE *CheckedInstance(const VOID *Table, UINTN Offset) {
  if (Table == nullptr) {
    return nullptr;
  }
  DXE_HII_INSTANCE *Instance = (DXE_HII_INSTANCE *)((UINT8 *)Table - Offset);
  return Instance->Signature == DXE_HII_SIGNATURE ? Instance : nullptr;
}

DXE_HII_INSTANCE *DxeHiiFromDatabase(const EFI_HII_DATABASE_PROTOCOL *This) {
  return CheckedInstance(This, OFFSET_OF(DXE_HII_INSTANCE, Database));
}

DXE_HII_INSTANCE *DxeHiiFromStrings(const EFI_HII_STRING_PROTOCOL *This) {
  return CheckedInstance(This, OFFSET_OF(DXE_HII_INSTANCE, Strings));
}

DXE_HII_INSTANCE *DxeHiiFromRouting(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
  return CheckedInstance(This, OFFSET_OF(DXE_HII_INSTANCE, Routing));
}

EFI_STATUS DxeHiiAllocate(DXE_HII_INSTANCE *Instance, UINTN Size, VOID **Buffer) {
  *Buffer = nullptr;
  EFI_STATUS Status = Instance->Binding.AllocatePool(Instance->Binding.Context, Size, Buffer, nullptr);
  if (EFI_ERROR(Status) || *Buffer == nullptr) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

VOID DxeHiiFree(DXE_HII_INSTANCE *Instance, VOID *Buffer) {
  if (Buffer != nullptr) {
    Instance->Binding.FreePool(Instance->Binding.Context, Buffer, nullptr);
  }
}

BOOLEAN DxeHiiShouldFail(DXE_HII_INSTANCE *Instance, UINT32 Service, EFI_STATUS *Status) {
  if (Instance->Binding.ShouldFail == nullptr) {
    return FALSE;
  }
  return Instance->Binding.ShouldFail(Instance->Binding.Context, Service, Status);
}

VOID DxeHiiNote(DXE_HII_INSTANCE *Instance, const CHAR8 *Entry) {
  if (Instance->Binding.Note != nullptr) {
    Instance->Binding.Note(Instance->Binding.Context, Entry);
  }
}

EFI_STATUS DxeHiiUnsupported(DXE_HII_INSTANCE *Instance, const CHAR8 *Member) {
  if (Instance != nullptr && Instance->Binding.Unsupported != nullptr) {
    Instance->Binding.Unsupported(Instance->Binding.Context, Member);
  }
  return EFI_UNSUPPORTED;
}

// Package bytes have no alignment: every field is read and written a byte at a time.
UINT32 DxeHiiLoad32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

VOID DxeHiiStore32(UINT8 *Bytes, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

DXE_HII_PACKAGE_LIST *DxeHiiFindList(const DXE_HII_INSTANCE *Instance, EFI_HII_HANDLE Handle) {
  for (DXE_HII_PACKAGE_LIST *List = Instance->Lists; List != nullptr; List = List->Next) {
    if (List == Handle) {
      return List;
    }
  }
  return nullptr;
}

UINTN DxeHiiExportList(const DXE_HII_PACKAGE_LIST *List, UINT8 *Buffer) {
  UINTN Size = PACKAGE_LIST_HEADER_SIZE;
  for (const DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    if (Buffer != nullptr) {
      FoundationCopy(Buffer + Size, DxeHiiPackageBytes(Package), Package->Length);
    }
    Size += Package->Length;
  }
  if (Buffer != nullptr) {
    const UINT8 End[END_PACKAGE_SIZE] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
    FoundationCopy(Buffer + Size, End, END_PACKAGE_SIZE);
    FoundationCopy(Buffer, &List->Guid, sizeof(EFI_GUID));
    DxeHiiStore32(Buffer + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)(Size + END_PACKAGE_SIZE));
  }
  return Size + END_PACKAGE_SIZE;
}

VOID DxeHiiFreePackages(DXE_HII_INSTANCE *Instance, DXE_HII_PACKAGE *Package) {
  while (Package != nullptr) {
    DXE_HII_PACKAGE *Next = Package->Next;
    DxeHiiFree(Instance, Package);
    Package = Next;
  }
}

// The framing of a list: every package inside it, the end package last and exactly at its end, and every string
// package sound (a broken one would be walked and rewritten later).
static EFI_STATUS CheckList(const EFI_HII_PACKAGE_LIST_HEADER *List) {
  const UINT8 *Bytes = (const UINT8 *)List;
  UINT32 Total = List->PackageLength;
  if (Total < PACKAGE_LIST_HEADER_SIZE + END_PACKAGE_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Offset = PACKAGE_LIST_HEADER_SIZE; Offset < Total;) {
    if (Total - Offset < 4) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Header = DxeHiiLoad32(Bytes + Offset);
    UINT32 Length = Header & DXE_HII_LARGEST_PACKAGE;
    UINT8 Type = (UINT8)(Header >> 24);
    if (Length < 4 || Length > Total - Offset) {
      return EFI_INVALID_PARAMETER;
    }
    if (Type == EFI_HII_PACKAGE_END) {
      return Length == END_PACKAGE_SIZE && Offset + Length == Total ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      UINTN Count;
      UINT16 LastId;
      if (EFI_ERROR(DxeHiiCheckStringPackage(Bytes + Offset, Length, &Count, &LastId))) {
        return EFI_INVALID_PARAMETER;
      }
    }
    Offset += Length;
  }
  return EFI_INVALID_PARAMETER;  // no end package
}

// Copies the packages of a checked list, all or none.
static EFI_STATUS CopyPackages(DXE_HII_INSTANCE *Instance, const EFI_HII_PACKAGE_LIST_HEADER *List,
                               DXE_HII_PACKAGE **Packages) {
  const UINT8 *Bytes = (const UINT8 *)List;
  DXE_HII_PACKAGE *First = nullptr;
  DXE_HII_PACKAGE **Link = &First;
  for (UINT32 Offset = PACKAGE_LIST_HEADER_SIZE;;) {
    UINT32 Header = DxeHiiLoad32(Bytes + Offset);
    UINT32 Length = Header & DXE_HII_LARGEST_PACKAGE;
    if ((UINT8)(Header >> 24) == EFI_HII_PACKAGE_END) {
      break;
    }
    VOID *Block = nullptr;
    if (EFI_ERROR(DxeHiiAllocate(Instance, sizeof(DXE_HII_PACKAGE) + Length, &Block))) {
      DxeHiiFreePackages(Instance, First);
      return EFI_OUT_OF_RESOURCES;
    }
    DXE_HII_PACKAGE *Package = (DXE_HII_PACKAGE *)Block;
    Package->Next = nullptr;
    Package->Length = Length;
    FoundationCopy(DxeHiiPackageBytes(Package), Bytes + Offset, Length);
    *Link = Package;
    Link = &Package->Next;
    Offset += Length;
  }
  *Packages = First;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                        const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                        EFI_HII_HANDLE *Handle) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  if (Instance == nullptr || PackageList == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST **Tail = &Instance->Lists;
  for (; *Tail != nullptr; Tail = &(*Tail)->Next) {
    if (FoundationSame(&(*Tail)->Guid, &PackageList->PackageListGuid, sizeof(EFI_GUID))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (EFI_ERROR(CheckList(PackageList))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_NEW_PACKAGE_LIST, &Status)) {
    return Status;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, sizeof(DXE_HII_PACKAGE_LIST), &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  DXE_HII_PACKAGE_LIST *List = (DXE_HII_PACKAGE_LIST *)Block;
  Status = CopyPackages(Instance, PackageList, &List->Packages);
  if (EFI_ERROR(Status)) {
    DxeHiiFree(Instance, List);
    return Status;
  }
  List->Next = nullptr;
  FoundationCopy(&List->Guid, &PackageList->PackageListGuid, sizeof(EFI_GUID));
  List->DriverHandle = DriverHandle;
  *Tail = List;
  *Handle = List;
  DxeHiiNote(Instance, "NewPackageList");
  return EFI_SUCCESS;
}

static VOID FreeList(DXE_HII_INSTANCE *Instance, DXE_HII_PACKAGE_LIST *List) {
  DxeHiiFreePackages(Instance, List->Packages);
  DxeHiiFree(Instance, List);
}

static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (DXE_HII_PACKAGE_LIST **Link = &Instance->Lists; *Link != nullptr; Link = &(*Link)->Next) {
    if (*Link == Handle) {
      DXE_HII_PACKAGE_LIST *List = *Link;
      *Link = List->Next;
      FreeList(Instance, List);
      DxeHiiNote(Instance, "RemovePackageList");
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static BOOLEAN HasType(const DXE_HII_PACKAGE *Packages, UINT8 Type) {
  for (const DXE_HII_PACKAGE *Package = Packages; Package != nullptr; Package = Package->Next) {
    if (DxeHiiPackageType(Package) == Type) {
      return TRUE;
    }
  }
  return FALSE;
}

// Packages of every type that the new list carries replace the old ones of that type; the rest stay.
static EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                           const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  if (Instance == nullptr || PackageList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST *List = DxeHiiFindList(Instance, Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(CheckList(PackageList))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_UPDATE_PACKAGE_LIST, &Status)) {
    return Status;
  }
  DXE_HII_PACKAGE *Incoming = nullptr;
  Status = CopyPackages(Instance, PackageList, &Incoming);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DXE_HII_PACKAGE **Link = &List->Packages;
  while (*Link != nullptr) {
    DXE_HII_PACKAGE *Old = *Link;
    if (HasType(Incoming, DxeHiiPackageType(Old))) {
      *Link = Old->Next;
      DxeHiiFree(Instance, Old);
    } else {
      Link = &Old->Next;
    }
  }
  *Link = Incoming;
  DxeHiiNote(Instance, "UpdatePackageList");
  return EFI_SUCCESS;
}

static BOOLEAN ListMatches(const DXE_HII_PACKAGE_LIST *List, UINT8 Type, const EFI_GUID *Guid) {
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) {
    return TRUE;
  }
  for (const DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    if (DxeHiiPackageType(Package) != Type) {
      continue;
    }
    // A GUID package names its GUID right behind its header.
    if (Type != EFI_HII_PACKAGE_TYPE_GUID ||
        (Package->Length >= 4 + sizeof(EFI_GUID) &&
         FoundationSame(DxeHiiPackageBytes(Package) + 4, Guid, sizeof(EFI_GUID)))) {
      return TRUE;
    }
  }
  return FALSE;
}

static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                          const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                          EFI_HII_HANDLE *Handle) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  if (Instance == nullptr || HandleBufferLength == nullptr || (*HandleBufferLength > 0 && Handle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (PackageType == EFI_HII_PACKAGE_TYPE_GUID && PackageGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Matching = 0;
  for (const DXE_HII_PACKAGE_LIST *List = Instance->Lists; List != nullptr; List = List->Next) {
    Matching += ListMatches(List, PackageType, PackageGuid) ? 1 : 0;
  }
  if (Matching == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Matching * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Index = 0;
  for (DXE_HII_PACKAGE_LIST *List = Instance->Lists; List != nullptr; List = List->Next) {
    if (ListMatches(List, PackageType, PackageGuid)) {
      Handle[Index++] = List;
    }
  }
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                            UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  if (Instance == nullptr || BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // No handle exports every list, back to back.
  DXE_HII_PACKAGE_LIST *Only = nullptr;
  if (Handle != nullptr) {
    Only = DxeHiiFindList(Instance, Handle);
    if (Only == nullptr) {
      return EFI_NOT_FOUND;
    }
  }
  UINTN Needed = 0;
  for (DXE_HII_PACKAGE_LIST *List = Instance->Lists; List != nullptr; List = List->Next) {
    if (Only == nullptr || List == Only) {
      Needed += DxeHiiExportList(List, nullptr);
    }
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_EXPORT_PACKAGE_LISTS, &Status)) {
    return Status;
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Out = (UINT8 *)Buffer;
  for (DXE_HII_PACKAGE_LIST *List = Instance->Lists; List != nullptr; List = List->Next) {
    if (Only == nullptr || List == Only) {
      Out += DxeHiiExportList(List, Out);
    }
  }
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                              EFI_HANDLE *DriverHandle) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromDatabase(This);
  DXE_HII_PACKAGE_LIST *List = Instance == nullptr ? nullptr : DxeHiiFindList(Instance, PackageListHandle);
  if (List == nullptr || DriverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (List->DriverHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8, const EFI_GUID *,
                                               EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return DxeHiiUnsupported(DxeHiiFromDatabase(This), "RegisterPackageNotify");
}

static EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE) {
  return DxeHiiUnsupported(DxeHiiFromDatabase(This), "UnregisterPackageNotify");
}

static EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *, EFI_GUID *) {
  return DxeHiiUnsupported(DxeHiiFromDatabase(This), "FindKeyboardLayouts");
}

static EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *, UINT16 *,
                                           EFI_HII_KEYBOARD_LAYOUT *) {
  return DxeHiiUnsupported(DxeHiiFromDatabase(This), "GetKeyboardLayout");
}

static EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *) {
  return DxeHiiUnsupported(DxeHiiFromDatabase(This), "SetKeyboardLayout");
}

EFI_STATUS DxeHiiCreate(const DXE_HII_BINDING *Binding, DXE_HII_INSTANCE **Instance) {
  if (Binding == nullptr || Instance == nullptr || Binding->AllocatePool == nullptr || Binding->FreePool == nullptr ||
      Binding->ConfigAccessByPath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Block = nullptr;
  EFI_STATUS Status = Binding->AllocatePool(Binding->Context, sizeof(DXE_HII_INSTANCE), &Block, nullptr);
  if (EFI_ERROR(Status) || Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  DXE_HII_INSTANCE *Created = (DXE_HII_INSTANCE *)Block;
  Created->Signature = DXE_HII_SIGNATURE;
  Created->Binding = *Binding;
  Created->Lists = nullptr;
  Created->Database.NewPackageList = NewPackageList;
  Created->Database.RemovePackageList = RemovePackageList;
  Created->Database.UpdatePackageList = UpdatePackageList;
  Created->Database.ListPackageLists = ListPackageLists;
  Created->Database.ExportPackageLists = ExportPackageLists;
  Created->Database.RegisterPackageNotify = RegisterPackageNotify;
  Created->Database.UnregisterPackageNotify = UnregisterPackageNotify;
  Created->Database.FindKeyboardLayouts = FindKeyboardLayouts;
  Created->Database.GetKeyboardLayout = GetKeyboardLayout;
  Created->Database.SetKeyboardLayout = SetKeyboardLayout;
  Created->Database.GetPackageListHandle = GetPackageListHandle;
  DxeHiiInitStrings(Created);
  DxeHiiInitRouting(Created);
  *Instance = Created;
  return EFI_SUCCESS;
}

VOID DxeHiiDestroy(DXE_HII_INSTANCE *Instance) {
  while (Instance->Lists != nullptr) {
    DXE_HII_PACKAGE_LIST *List = Instance->Lists;
    Instance->Lists = List->Next;
    FreeList(Instance, List);
  }
  // A table used after this finds no instance behind it.
  Instance->Signature = 0;
  DXE_HII_BINDING Binding = Instance->Binding;
  Binding.FreePool(Binding.Context, Instance, nullptr);
}
