// Handles and their protocol interfaces: installation (single and all-or-nothing multiple), reinstallation,
// removal, lookup by handle and by device path, and protocol notifications with their registration keys.
#include "DxeCoreInternal.h"

static const EFI_GUID mDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;

DXE_CORE_HANDLE *DxeCoreFindHandle(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle) {
  for (DXE_CORE_HANDLE *Record = Instance->FirstHandle; Record != nullptr; Record = Record->Next) {
    if (Record == Handle) {
      return Record;
    }
  }
  return nullptr;
}

BOOLEAN DxeCoreIsHandle(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle) {
  return DxeCoreFindHandle(Instance, Handle) != nullptr;
}

DXE_CORE_INTERFACE *DxeCoreFindInterface(const DXE_CORE_INSTANCE *Instance, const DXE_CORE_HANDLE *Handle,
                                         const EFI_GUID *Protocol) {
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (Entry->Handle == Handle && FoundationGuidEqual(&Entry->Protocol, Protocol)) {
      return Entry;
    }
  }
  return nullptr;
}

static VOID RemoveHandle(DXE_CORE_INSTANCE *Instance, DXE_CORE_HANDLE *Handle) {
  DXE_CORE_HANDLE *Previous = nullptr;
  for (DXE_CORE_HANDLE *Record = Instance->FirstHandle; Record != Handle; Record = Record->Next) {
    Previous = Record;
  }
  if (Previous != nullptr) {
    Previous->Next = Handle->Next;
  } else {
    Instance->FirstHandle = Handle->Next;
  }
  if (Instance->LastHandle == Handle) {
    Instance->LastHandle = Previous;
  }
  Instance->HandleCount--;
  Handle->Signature = 0;
  DxeCoreFreeRecord(Instance, Handle);
}

// Puts the entry last in the installation order, as the newest installation.
static VOID Append(DXE_CORE_INSTANCE *Instance, DXE_CORE_INTERFACE *Entry) {
  Entry->Serial = ++Instance->InstallSerial;
  Entry->Next = nullptr;
  Entry->Previous = Instance->LastInterface;
  if (Instance->LastInterface != nullptr) {
    Instance->LastInterface->Next = Entry;
  } else {
    Instance->FirstInterface = Entry;
  }
  Instance->LastInterface = Entry;
}

EFI_STATUS DxeCoreInstallProtocol(DXE_CORE_INSTANCE *Instance, EFI_HANDLE *HandlePointer, const EFI_GUID *Protocol,
                                  VOID *Interface) {
  if (HandlePointer == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_HANDLE *Handle = nullptr;
  if (*HandlePointer != nullptr) {
    Handle = DxeCoreFindHandle(Instance, *HandlePointer);
    if (Handle == nullptr || DxeCoreFindInterface(Instance, Handle, Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  DXE_CORE_INTERFACE *Entry = (DXE_CORE_INTERFACE *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_INTERFACE));
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Handle == nullptr) {
    Handle = (DXE_CORE_HANDLE *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_HANDLE));
    if (Handle == nullptr) {
      DxeCoreFreeRecord(Instance, Entry);
      return EFI_OUT_OF_RESOURCES;
    }
    Handle->Signature = DXE_CORE_HANDLE_SIGNATURE;
    if (Instance->LastHandle != nullptr) {
      Instance->LastHandle->Next = Handle;
    } else {
      Instance->FirstHandle = Handle;
    }
    Instance->LastHandle = Handle;
    Instance->HandleCount++;
  }
  Entry->Handle = Handle;
  Entry->Protocol = *Protocol;
  Entry->Interface = Interface;
  Append(Instance, Entry);
  Handle->InterfaceCount++;
  *HandlePointer = Handle;
  DxeCoreNotifyInstalled(Instance, Entry);
  return EFI_SUCCESS;
}

VOID DxeCoreNotifyInstalled(DXE_CORE_INSTANCE *Instance, const DXE_CORE_INTERFACE *Entry) {
  // Every notification registered for this protocol is signalled; each runs as the current TPL allows. The
  // registrations are marked first: a notification may close events (ending their registrations) or register
  // new ones, and only those present at the installation and still present are signalled.
  UINT64 Mark = Entry->Serial;
  for (DXE_CORE_REGISTRATION *Registration = Instance->Registrations; Registration != nullptr;
       Registration = Registration->Next) {
    if (FoundationGuidEqual(&Registration->Protocol, &Entry->Protocol)) {
      Registration->SignalMark = Mark;
    }
  }
  for (;;) {
    DXE_CORE_REGISTRATION *Next = Instance->Registrations;
    while (Next != nullptr && Next->SignalMark != Mark) {
      Next = Next->Next;
    }
    if (Next == nullptr) {
      break;
    }
    Next->SignalMark = 0;
    DxeCoreSignalEvent(Instance, Next->Event);
  }
}

// Takes the entry out of the installation order (and the handle's count stays).
static VOID Unlink(DXE_CORE_INSTANCE *Instance, DXE_CORE_INTERFACE *Entry) {
  if (Entry->Previous != nullptr) {
    Entry->Previous->Next = Entry->Next;
  } else {
    Instance->FirstInterface = Entry->Next;
  }
  if (Entry->Next != nullptr) {
    Entry->Next->Previous = Entry->Previous;
  } else {
    Instance->LastInterface = Entry->Previous;
  }
}

EFI_STATUS DxeCoreUninstallProtocol(DXE_CORE_INSTANCE *Instance, EFI_HANDLE HandlePointer, const EFI_GUID *Protocol,
                                    VOID *Interface) {
  DXE_CORE_HANDLE *Handle = DxeCoreFindHandle(Instance, HandlePointer);
  if (Handle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INTERFACE *Entry = DxeCoreFindInterface(Instance, Handle, Protocol);
  if (Entry == nullptr || Entry->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  // An interface in use goes only once its drivers have let go of it.
  if (Entry->Opens != nullptr) {
    EFI_STATUS Status = DxeCoreReleaseOpens(Instance, HandlePointer, Protocol);
    Handle = DxeCoreFindHandle(Instance, HandlePointer);
    Entry = Handle == nullptr ? nullptr : DxeCoreFindInterface(Instance, Handle, Protocol);
    if (EFI_ERROR(Status) || Entry == nullptr || Entry->Interface != Interface) {
      return EFI_ERROR(Status) && Status != EFI_NOT_FOUND ? Status : EFI_NOT_FOUND;
    }
  }
  Unlink(Instance, Entry);
  DxeCoreFreeOpens(Instance, Entry);
  DxeCoreFreeRecord(Instance, Entry);
  // A handle without interfaces no longer exists.
  if (--Handle->InterfaceCount == 0) {
    RemoveHandle(Instance, Handle);
  }
  return EFI_SUCCESS;
}

// The drivers of the old interface are taken off it first (EFI_ACCESS_DENIED when one will not go); the new one
// then counts as a fresh installation, for notifications and registration keys, and drivers are offered it.
static EFI_STATUS Reinstall(DXE_CORE_INSTANCE *Instance, EFI_HANDLE HandlePointer, const EFI_GUID *Protocol,
                            VOID *OldInterface, VOID *NewInterface) {
  DXE_CORE_HANDLE *Handle = DxeCoreFindHandle(Instance, HandlePointer);
  if (Handle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INTERFACE *Entry = DxeCoreFindInterface(Instance, Handle, Protocol);
  if (Entry == nullptr || Entry->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  UINTN PathSize = 0;
  if (FoundationGuidEqual(Protocol, &mDevicePathProtocol) &&
      (NewInterface == nullptr || !DxeCoreDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)NewInterface, &PathSize))) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreNote(Instance, "ReinstallProtocolInterface");
  if (Entry->Opens != nullptr) {
    EFI_STATUS Status = DxeCoreReleaseOpens(Instance, HandlePointer, Protocol);
    Handle = DxeCoreFindHandle(Instance, HandlePointer);
    Entry = Handle == nullptr ? nullptr : DxeCoreFindInterface(Instance, Handle, Protocol);
    if (EFI_ERROR(Status) || Entry == nullptr || Entry->Interface != OldInterface) {
      return EFI_ERROR(Status) && Status != EFI_NOT_FOUND ? Status : EFI_NOT_FOUND;
    }
  }
  Unlink(Instance, Entry);
  Entry->Interface = NewInterface;
  Append(Instance, Entry);
  DxeCoreNotifyInstalled(Instance, Entry);
  (VOID) DxeCoreConnectController(Instance, HandlePointer, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Bytes of the path's first instance, up to its first end node (of either kind); FALSE when a node is shorter
// than its header.
static BOOLEAN InstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size) {
  const UINT8 *Start = (const UINT8 *)Path;
  const UINT8 *Node = Start;
  for (;;) {
    UINTN Length = Node[2] | ((UINTN)Node[3] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      *Size = (UINTN)(Node - Start);
      return TRUE;
    }
    Node += Length;
  }
}

// The handle with the protocol whose device path is the longest whole-node prefix of *DevicePath; the first such
// handle in installation order among equals. Equal bytes parse into equal nodes, so a prefix of the bytes that
// is a whole path is a whole-node prefix.
static EFI_STATUS LocateByPath(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Protocol,
                               EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  UINTN Wanted = 0;
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || !InstanceBytes(*DevicePath, &Wanted)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_HANDLE *Best = nullptr;
  UINTN BestSize = 0;
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    UINTN Size = 0;
    if (!FoundationGuidEqual(&Entry->Protocol, &mDevicePathProtocol) || Entry->Interface == nullptr ||
        !InstanceBytes((const EFI_DEVICE_PATH_PROTOCOL *)Entry->Interface, &Size) || Size > Wanted ||
        (Best != nullptr && Size <= BestSize) || !FoundationSame(Entry->Interface, *DevicePath, Size) ||
        DxeCoreFindInterface(Instance, Entry->Handle, Protocol) == nullptr) {
      continue;
    }
    Best = Entry->Handle;
    BestSize = Size;
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device = Best;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)*DevicePath + BestSize);
  return EFI_SUCCESS;
}

VOID *DxeCoreHandleProtocol(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE HandlePointer, const EFI_GUID *Protocol) {
  DXE_CORE_HANDLE *Handle = DxeCoreFindHandle(Instance, HandlePointer);
  if (Handle == nullptr) {
    return nullptr;
  }
  DXE_CORE_INTERFACE *Entry = DxeCoreFindInterface(Instance, Handle, Protocol);
  return Entry == nullptr ? nullptr : Entry->Interface;
}

BOOLEAN DxeCoreNextInterface(const DXE_CORE_INSTANCE *Instance, VOID **Cursor, EFI_HANDLE *Handle,
                             const EFI_GUID **Protocol, VOID **Interface) {
  const DXE_CORE_INTERFACE *Entry =
      *Cursor == nullptr ? Instance->FirstInterface : ((const DXE_CORE_INTERFACE *)*Cursor)->Next;
  if (Entry == nullptr) {
    return FALSE;
  }
  *Cursor = (VOID *)Entry;
  *Handle = Entry->Handle;
  *Protocol = &Entry->Protocol;
  *Interface = Entry->Interface;
  return TRUE;
}

EFI_STATUS DxeCoreRegisterProtocolNotify(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Protocol, EFI_EVENT Event,
                                         VOID **Registration) {
  DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Event);
  if (Protocol == nullptr || Registration == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_REGISTER_PROTOCOL_NOTIFY, &Injected)) {
    return Injected;
  }
  DXE_CORE_REGISTRATION *Key = (DXE_CORE_REGISTRATION *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_REGISTRATION));
  if (Key == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Key->Signature = DXE_CORE_REGISTRATION_SIGNATURE;
  Key->Protocol = *Protocol;
  Key->Event = Record;
  // The key starts before the first installation: instances installed earlier are handed out too.
  Key->LastReturned = 0;
  // Appended, so that an installation signals the registrations in the order they were made.
  DXE_CORE_REGISTRATION **Link = &Instance->Registrations;
  while (*Link != nullptr) {
    Link = &(*Link)->Next;
  }
  *Link = Key;
  Instance->RegistrationCount++;
  *Registration = Key;
  DxeCoreNote(Instance, "RegisterProtocolNotify");
  return EFI_SUCCESS;
}

VOID DxeCoreEndRegistrations(DXE_CORE_INSTANCE *Instance, DXE_CORE_EVENT *Event) {
  DXE_CORE_REGISTRATION **Link = &Instance->Registrations;
  while (*Link != nullptr) {
    DXE_CORE_REGISTRATION *Key = *Link;
    if (Key->Event != Event) {
      Link = &Key->Next;
      continue;
    }
    *Link = Key->Next;
    Instance->RegistrationCount--;
    Key->Signature = 0;
    DxeCoreFreeRecord(Instance, Key);
  }
}

static DXE_CORE_REGISTRATION *FindRegistration(const DXE_CORE_INSTANCE *Instance, const VOID *Key) {
  for (DXE_CORE_REGISTRATION *Registration = Instance->Registrations; Registration != nullptr;
       Registration = Registration->Next) {
    if (Registration == Key) {
      return Registration;
    }
  }
  return nullptr;
}

// The next installation of the key's protocol that the key has not handed out yet.
static DXE_CORE_INTERFACE *NextFor(const DXE_CORE_INSTANCE *Instance, const DXE_CORE_REGISTRATION *Registration) {
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (Entry->Serial > Registration->LastReturned && FoundationGuidEqual(&Entry->Protocol, &Registration->Protocol)) {
      return Entry;
    }
  }
  return nullptr;
}

EFI_STATUS DxeCoreLocateProtocol(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Protocol, VOID *RegistrationKey,
                                 VOID **Interface) {
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_LOCATE_PROTOCOL, &Injected)) {
    return Injected;
  }
  if (RegistrationKey == nullptr) {
    for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
      if (FoundationGuidEqual(&Entry->Protocol, Protocol)) {
        *Interface = Entry->Interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  DXE_CORE_REGISTRATION *Registration = FindRegistration(Instance, RegistrationKey);
  if (Registration == nullptr || !FoundationGuidEqual(&Registration->Protocol, Protocol)) {
    return EFI_NOT_FOUND;
  }
  DXE_CORE_INTERFACE *Entry = NextFor(Instance, Registration);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  Registration->LastReturned = Entry->Serial;
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFI_HANDLE DxeCoreRegisteredHandle(DXE_CORE_INSTANCE *Instance, VOID *RegistrationKey, BOOLEAN Take) {
  DXE_CORE_REGISTRATION *Registration = FindRegistration(Instance, RegistrationKey);
  if (Registration == nullptr) {
    return nullptr;
  }
  DXE_CORE_INTERFACE *Entry = NextFor(Instance, Registration);
  if (Entry == nullptr) {
    return nullptr;
  }
  if (Take) {
    Registration->LastReturned = Entry->Serial;
  }
  return Entry->Handle;
}

static BOOLEAN DevicePathInUse(const DXE_CORE_INSTANCE *Instance, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (!FoundationGuidEqual(&Entry->Protocol, &mDevicePathProtocol)) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Other = (const EFI_DEVICE_PATH_PROTOCOL *)Entry->Interface;
    UINTN OtherSize = 0;
    if (Other == nullptr || !DxeCoreDevicePathSize(Other, &OtherSize) || OtherSize != Size) {
      continue;
    }
    const UINT8 *A = (const UINT8 *)Other;
    const UINT8 *B = (const UINT8 *)Path;
    UINTN Index = 0;
    while (Index < Size && A[Index] == B[Index]) {
      Index++;
    }
    if (Index == Size) {
      return TRUE;
    }
  }
  return FALSE;
}

typedef struct {
  EFI_GUID *Protocol;
  VOID *Interface;
} PROTOCOL_PAIR;

static EFI_STATUS InstallMultiple(DXE_CORE_INSTANCE *Instance, EFI_HANDLE *Handle, const PROTOCOL_PAIR *Pairs,
                                  UINTN Count) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_INSTALL_MULTIPLE, &Injected)) {
    return Injected;
  }
  // A device path names one device: a second handle with the same path is refused. A path that cannot be
  // measured names no device at all.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!FoundationGuidEqual(Pairs[Index].Protocol, &mDevicePathProtocol)) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Path = (const EFI_DEVICE_PATH_PROTOCOL *)Pairs[Index].Interface;
    UINTN Size = 0;
    if (Path == nullptr || !DxeCoreDevicePathSize(Path, &Size)) {
      return EFI_INVALID_PARAMETER;
    }
    if (DevicePathInUse(Instance, Path, Size)) {
      return EFI_ALREADY_STARTED;
    }
  }
  DxeCoreNote(Instance, "InstallMultipleProtocolInterfaces");
  // All or nothing; notifications wait until the whole set is in place.
  EFI_TPL Old = DxeCoreRaiseTpl(Instance, Instance->Tpl > TPL_NOTIFY ? Instance->Tpl : TPL_NOTIFY);
  EFI_HANDLE Original = *Handle;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Installed = 0;
  for (; Installed < Count; Installed++) {
    Status = DxeCoreInstallProtocol(Instance, Handle, Pairs[Installed].Protocol, Pairs[Installed].Interface);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    while (Installed-- > 0) {
      DxeCoreUninstallProtocol(Instance, *Handle, Pairs[Installed].Protocol, Pairs[Installed].Interface);
    }
    *Handle = Original;
  }
  DxeCoreRestoreTpl(Instance, Old);
  return Status;
}

static EFI_STATUS UninstallMultiple(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const PROTOCOL_PAIR *Pairs,
                                    UINTN Count) {
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_UNINSTALL_MULTIPLE, &Injected)) {
    return Injected;
  }
  DxeCoreNote(Instance, "UninstallMultipleProtocolInterfaces");
  UINTN Removed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Removed < Count; Removed++) {
    Status = DxeCoreUninstallProtocol(Instance, Handle, Pairs[Removed].Protocol, Pairs[Removed].Interface);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  // Put back what was taken away; the handle may have vanished with its last interface.
  EFI_HANDLE Restore = DxeCoreIsHandle(Instance, Handle) ? Handle : nullptr;
  for (UINTN Index = 0; Index < Removed; Index++) {
    DxeCoreInstallProtocol(Instance, &Restore, Pairs[Index].Protocol, Pairs[Index].Interface);
  }
  return EFI_INVALID_PARAMETER;
}

// Collects the GUID/interface pairs up to the NULL GUID; FALSE when there are more than the core takes.
static BOOLEAN CollectPairs(EFIAPI_VA_LIST Args, PROTOCOL_PAIR *Pairs, UINTN *Count) {
  *Count = 0;
  BOOLEAN Fits = TRUE;
  for (EFI_GUID *Guid = EFIAPI_VA_ARG(Args, EFI_GUID *); Guid != nullptr; Guid = EFIAPI_VA_ARG(Args, EFI_GUID *)) {
    VOID *Interface = EFIAPI_VA_ARG(Args, VOID *);
    if (*Count == DXE_CORE_MAX_PROTOCOL_PAIRS) {
      Fits = FALSE;
      continue;
    }
    Pairs[*Count].Protocol = Guid;
    Pairs[*Count].Interface = Interface;
    (*Count)++;
  }
  return Fits;
}

static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  PROTOCOL_PAIR Pairs[DXE_CORE_MAX_PROTOCOL_PAIRS];
  UINTN Count;
  EFIAPI_VA_LIST Args;
  EFIAPI_VA_START(Args, Handle);
  BOOLEAN Fits = CollectPairs(Args, Pairs, &Count);
  EFIAPI_VA_END(Args);
  if (!Fits) {
    return EFI_OUT_OF_RESOURCES;
  }
  return InstallMultiple(DxeCoreCurrent(), Handle, Pairs, Count);
}

static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  PROTOCOL_PAIR Pairs[DXE_CORE_MAX_PROTOCOL_PAIRS];
  UINTN Count;
  EFIAPI_VA_LIST Args;
  EFIAPI_VA_START(Args, Handle);
  BOOLEAN Fits = CollectPairs(Args, Pairs, &Count);
  EFIAPI_VA_END(Args);
  if (!Fits) {
    return EFI_INVALID_PARAMETER;
  }
  return UninstallMultiple(DxeCoreCurrent(), Handle, Pairs, Count);
}

static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                                  VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked here rather than in DxeCoreInstallProtocol, which the host's own devices install through.
  EFI_STATUS Injected;
  if (DxeCoreFault(DxeCoreCurrent(), DXE_CORE_SERVICE_INSTALL_PROTOCOL, &Injected)) {
    return Injected;
  }
  return DxeCoreInstallProtocol(DxeCoreCurrent(), Handle, Protocol, Interface);
}

static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return DxeCoreUninstallProtocol(DxeCoreCurrent(), Handle, Protocol, Interface);
}

static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Protocol == nullptr || !DxeCoreIsHandle(Instance, Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_HANDLE_PROTOCOL, &Injected)) {
    return Injected;
  }
  *Interface = DxeCoreHandleProtocol(Instance, Handle, Protocol);
  return *Interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  return Reinstall(DxeCoreCurrent(), Handle, Protocol, OldInterface, NewInterface);
}

static EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                          EFI_HANDLE *Device) {
  return LocateByPath(DxeCoreCurrent(), Protocol, DevicePath, Device);
}

static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  return DxeCoreRegisterProtocolNotify(DxeCoreCurrent(), Protocol, Event, Registration);
}

static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return DxeCoreLocateProtocol(DxeCoreCurrent(), Protocol, Registration, Interface);
}

VOID DxeCoreFillProtocolServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->InstallProtocolInterface = InstallProtocolInterface;
  BootServices->UninstallProtocolInterface = UninstallProtocolInterface;
  BootServices->ReinstallProtocolInterface = ReinstallProtocolInterface;
  BootServices->LocateDevicePath = LocateDevicePath;
  BootServices->HandleProtocol = HandleProtocol;
  BootServices->RegisterProtocolNotify = RegisterProtocolNotify;
  BootServices->LocateProtocol = LocateProtocol;
  BootServices->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  BootServices->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  DxeCoreFillHandleServices(BootServices);
}
