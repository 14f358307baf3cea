// OpenProtocol's records and the driver model over them: OpenProtocol, CloseProtocol, OpenProtocolInformation,
// ConnectController and DisconnectController through EFI_DRIVER_BINDING_PROTOCOL.
#include <Protocol/DriverBinding.h>

#include "DxeCoreInternal.h"

static const EFI_GUID mDriverBindingProtocol = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// Connecting a controller's children connects theirs in turn: the bound stops a loop of child records.
#define CONNECT_DEPTH_LIMIT 16
// The most drivers that one open or release disconnects from an interface.
#define DISCONNECT_AGENT_LIMIT 16

static BOOLEAN ByDriver(const DXE_CORE_OPEN *Open) { return (Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }

static BOOLEAN Exclusive(const DXE_CORE_OPEN *Open) { return (Open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0; }

// GET and BY_HANDLE opens do not hold the interface: they go with it without a word.
static BOOLEAN Holds(const DXE_CORE_OPEN *Open) {
  return Open->Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL && Open->Attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
}

static DXE_CORE_INTERFACE *Lookup(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  DXE_CORE_HANDLE *Record = DxeCoreFindHandle(Instance, Handle);
  return Record == nullptr ? nullptr : DxeCoreFindInterface(Instance, Record, Protocol);
}

VOID DxeCoreFreeOpens(DXE_CORE_INSTANCE *Instance, DXE_CORE_INTERFACE *Entry) {
  while (Entry->Opens != nullptr) {
    DXE_CORE_OPEN *Open = Entry->Opens;
    Entry->Opens = Open->Next;
    DxeCoreFreeRecord(Instance, Open);
  }
}

// Disconnects, one driver at a time, those other than Keep that opened the interface BY_DRIVER; each Stop
// changes the records, so they are read again after every one. Returns how many were disconnected.
static UINTN DisconnectDrivers(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                               EFI_HANDLE Keep) {
  EFI_HANDLE Tried[DISCONNECT_AGENT_LIMIT];
  UINTN Count = 0;
  for (;;) {
    DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
    EFI_HANDLE Agent = nullptr;
    for (DXE_CORE_OPEN *Open = Entry == nullptr ? nullptr : Entry->Opens; Open != nullptr && Agent == nullptr;
         Open = Open->Next) {
      if (!ByDriver(Open) || Open->Agent == Keep) {
        continue;
      }
      Agent = Open->Agent;
      for (UINTN At = 0; At < Count; At++) {
        if (Tried[At] == Agent) {
          Agent = nullptr;
        }
      }
    }
    if (Agent == nullptr || Count == DISCONNECT_AGENT_LIMIT) {
      return Count;
    }
    Tried[Count++] = Agent;
    (VOID) DxeCoreDisconnectController(Instance, Handle, Agent, nullptr);
  }
}

EFI_STATUS DxeCoreReleaseOpens(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  UINTN Disconnected = DisconnectDrivers(Instance, Handle, Protocol, nullptr);
  DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next) {
    if (Holds(Open)) {
      // Still in use: the drivers taken off are given their controller back.
      if (Disconnected > 0) {
        (VOID) DxeCoreConnectController(Instance, Handle, nullptr, nullptr, TRUE);
      }
      return EFI_ACCESS_DENIED;
    }
  }
  DxeCoreFreeOpens(Instance, Entry);
  return EFI_SUCCESS;
}

// The rules of the driver and exclusive opens against the opens already recorded.
static EFI_STATUS CheckDriverOpen(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                  EFI_HANDLE Agent, UINT32 Attributes) {
  DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next) {
    if (Open->Agent == Agent && (Open->Attributes & Attributes) == Attributes) {
      return EFI_ALREADY_STARTED;
    }
  }
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next) {
    if (Exclusive(Open) || (ByDriver(Open) && (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) == 0)) {
      return EFI_ACCESS_DENIED;
    }
  }
  if ((Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) == 0) {
    return EFI_SUCCESS;
  }
  // An exclusive open takes the interface from the drivers that have it; one that will not let go denies it.
  DisconnectDrivers(Instance, Handle, Protocol, Agent);
  Entry = Lookup(Instance, Handle, Protocol);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next) {
    if (ByDriver(Open)) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Protocol == nullptr || (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!DxeCoreIsHandle(Instance, Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN NeedsAgent = FALSE;
  BOOLEAN NeedsController = FALSE;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      NeedsAgent = TRUE;
      NeedsController = TRUE;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      NeedsAgent = TRUE;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if ((NeedsAgent && !DxeCoreIsHandle(Instance, AgentHandle)) ||
      (NeedsController && !DxeCoreIsHandle(Instance, ControllerHandle))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = nullptr;
  }
  if (Lookup(Instance, Handle, Protocol) == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A test leaves no record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  if ((Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    EFI_STATUS Status = CheckDriverOpen(Instance, Handle, Protocol, AgentHandle, Attributes);
    if (Status == EFI_ALREADY_STARTED) {
      *Interface = Lookup(Instance, Handle, Protocol)->Interface;
    }
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
  DXE_CORE_OPEN **Link = &Entry->Opens;
  for (; *Link != nullptr; Link = &(*Link)->Next) {
    DXE_CORE_OPEN *Open = *Link;
    if (Open->Agent == AgentHandle && Open->Controller == ControllerHandle && Open->Attributes == Attributes) {
      Open->OpenCount++;
      *Interface = Entry->Interface;
      return EFI_SUCCESS;
    }
  }
  DXE_CORE_OPEN *Open = (DXE_CORE_OPEN *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_OPEN));
  if (Open == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Open->Agent = AgentHandle;
  Open->Controller = ControllerHandle;
  Open->Attributes = Attributes;
  Open->OpenCount = 1;
  *Link = Open;
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                       EFI_HANDLE ControllerHandle) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Protocol == nullptr || !DxeCoreIsHandle(Instance, Handle) || !DxeCoreIsHandle(Instance, AgentHandle) ||
      (ControllerHandle != nullptr && !DxeCoreIsHandle(Instance, ControllerHandle))) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Every open of the agent for the controller goes, whatever its attributes and count.
  BOOLEAN Closed = FALSE;
  DXE_CORE_OPEN **Link = &Entry->Opens;
  while (*Link != nullptr) {
    DXE_CORE_OPEN *Open = *Link;
    if (Open->Agent != AgentHandle || Open->Controller != ControllerHandle) {
      Link = &Open->Next;
      continue;
    }
    *Link = Open->Next;
    DxeCoreFreeRecord(Instance, Open);
    Closed = TRUE;
  }
  return Closed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INTERFACE *Entry = Lookup(Instance, Handle, Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Count = 0;
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next) {
    Count++;
  }
  // The array is the caller's pool, to be freed with FreePool, even when it holds no entry.
  VOID *Buffer = nullptr;
  UINTN Bytes = (Count == 0 ? 1 : Count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  if (EFI_ERROR(DxeCoreAllocatePool(Instance, EfiBootServicesData, Bytes, &Buffer, __builtin_return_address(0)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *)Buffer;
  UINTN At = 0;
  for (DXE_CORE_OPEN *Open = Entry->Opens; Open != nullptr; Open = Open->Next, At++) {
    Entries[At].AgentHandle = Open->Agent;
    Entries[At].ControllerHandle = Open->Controller;
    Entries[At].Attributes = Open->Attributes;
    Entries[At].OpenCount = Open->OpenCount;
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

// The distinct handles found in the controller's open records: the agents of its BY_DRIVER opens (Children
// FALSE) or the children of its BY_CHILD_CONTROLLER opens (Children TRUE), of one agent when Agent is not NULL.
// A record array the caller frees; NULL (and *Count 0) when there are none or no memory for them.
static EFI_HANDLE *CollectHandles(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, BOOLEAN Children,
                                  EFI_HANDLE Agent, UINTN *Count) {
  *Count = 0;
  DXE_CORE_HANDLE *Record = DxeCoreFindHandle(Instance, Controller);
  UINT32 Wanted = Children ? EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER : EFI_OPEN_PROTOCOL_BY_DRIVER;
  UINTN Room = 0;
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    for (DXE_CORE_OPEN *Open = Entry->Handle == Record ? Entry->Opens : nullptr; Open != nullptr; Open = Open->Next) {
      Room++;
    }
  }
  if (Room == 0) {
    return nullptr;
  }
  EFI_HANDLE *Handles = (EFI_HANDLE *)DxeCoreAllocateRecord(Instance, Room * sizeof(EFI_HANDLE));
  if (Handles == nullptr) {
    return nullptr;
  }
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    for (DXE_CORE_OPEN *Open = Entry->Handle == Record ? Entry->Opens : nullptr; Open != nullptr; Open = Open->Next) {
      if ((Open->Attributes & Wanted) == 0 || (Agent != nullptr && Open->Agent != Agent)) {
        continue;
      }
      EFI_HANDLE Found = Children ? Open->Controller : Open->Agent;
      BOOLEAN Seen = FALSE;
      for (UINTN At = 0; At < *Count; At++) {
        Seen = Seen || Handles[At] == Found;
      }
      if (!Seen) {
        Handles[(*Count)++] = Found;
      }
    }
  }
  return Handles;
}

static VOID FreeHandles(DXE_CORE_INSTANCE *Instance, EFI_HANDLE *Handles) {
  if (Handles != nullptr) {
    DxeCoreFreeRecord(Instance, Handles);
  }
}

// The driver bindings in the order ConnectController tries them: the caller's list first, then every other by
// version, highest first (equal versions in installation order). A record array the caller frees.
static EFI_DRIVER_BINDING_PROTOCOL **OrderBindings(DXE_CORE_INSTANCE *Instance, EFI_HANDLE *DriverImages,
                                                   UINTN *Count) {
  *Count = 0;
  UINTN Room = 0;
  for (EFI_HANDLE *Image = DriverImages; Image != nullptr && *Image != nullptr; Image++) {
    Room++;
  }
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (FoundationGuidEqual(&Entry->Protocol, &mDriverBindingProtocol)) {
      Room++;
    }
  }
  if (Room == 0) {
    return nullptr;
  }
  EFI_DRIVER_BINDING_PROTOCOL **Order =
      (EFI_DRIVER_BINDING_PROTOCOL **)DxeCoreAllocateRecord(Instance, Room * sizeof(EFI_DRIVER_BINDING_PROTOCOL *));
  if (Order == nullptr) {
    return nullptr;
  }
  for (EFI_HANDLE *Image = DriverImages; Image != nullptr && *Image != nullptr; Image++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding =
        (EFI_DRIVER_BINDING_PROTOCOL *)DxeCoreHandleProtocol(Instance, *Image, &mDriverBindingProtocol);
    BOOLEAN Seen = Binding == nullptr;
    for (UINTN At = 0; At < *Count; At++) {
      Seen = Seen || Order[At] == Binding;
    }
    if (!Seen) {
      Order[(*Count)++] = Binding;
    }
  }
  UINTN Chosen = *Count;
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (!FoundationGuidEqual(&Entry->Protocol, &mDriverBindingProtocol) || Entry->Interface == nullptr) {
      continue;
    }
    EFI_DRIVER_BINDING_PROTOCOL *Binding = (EFI_DRIVER_BINDING_PROTOCOL *)Entry->Interface;
    BOOLEAN Seen = FALSE;
    for (UINTN At = 0; At < Chosen; At++) {
      Seen = Seen || Order[At] == Binding;
    }
    if (Seen) {
      continue;
    }
    UINTN At = *Count;
    while (At > Chosen && Order[At - 1]->Version < Binding->Version) {
      Order[At] = Order[At - 1];
      At--;
    }
    Order[At] = Binding;
    (*Count)++;
  }
  return Order;
}

static EFI_STATUS Connect(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                          EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive, UINTN Depth) {
  if (!DxeCoreIsHandle(Instance, Controller)) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreNote(Instance, "ConnectController");
  UINTN Count;
  EFI_DRIVER_BINDING_PROTOCOL **Order = OrderBindings(Instance, DriverImages, &Count);
  BOOLEAN Started = FALSE;
  for (UINTN At = 0; At < Count && DxeCoreIsHandle(Instance, Controller); At++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = Order[At];
    if (Binding->Supported(Binding, Controller, RemainingDevicePath) == EFI_SUCCESS &&
        !EFI_ERROR(Binding->Start(Binding, Controller, RemainingDevicePath))) {
      Started = TRUE;
    }
  }
  if (Order != nullptr) {
    DxeCoreFreeRecord(Instance, Order);
  }
  if (Recursive && Depth < CONNECT_DEPTH_LIMIT && DxeCoreIsHandle(Instance, Controller)) {
    UINTN ChildCount;
    EFI_HANDLE *Children = CollectHandles(Instance, Controller, TRUE, nullptr, &ChildCount);
    for (UINTN At = 0; At < ChildCount; At++) {
      (VOID) Connect(Instance, Children[At], nullptr, nullptr, TRUE, Depth + 1);
    }
    FreeHandles(Instance, Children);
  }
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeCoreConnectController(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return Connect(Instance, Controller, DriverImages, RemainingDevicePath, Recursive, 0);
}

// Stops one driver on the controller: the children asked for (all of them when Child is NULL), and the driver
// itself once it has no child left.
static EFI_STATUS StopDriver(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child) {
  EFI_DRIVER_BINDING_PROTOCOL *Binding =
      (EFI_DRIVER_BINDING_PROTOCOL *)DxeCoreHandleProtocol(Instance, Agent, &mDriverBindingProtocol);
  if (Binding == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  UINTN ChildCount;
  EFI_HANDLE *Children = CollectHandles(Instance, Controller, TRUE, Agent, &ChildCount);
  UINTN StopCount = ChildCount;
  if (Child != nullptr) {
    BOOLEAN Found = FALSE;
    for (UINTN At = 0; At < ChildCount; At++) {
      Found = Found || Children[At] == Child;
    }
    // Not a child of this driver: the driver stays as it is.
    if (!Found) {
      FreeHandles(Instance, Children);
      return EFI_SUCCESS;
    }
    Children[0] = Child;
    StopCount = 1;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (StopCount > 0) {
    Status = Binding->Stop(Binding, Controller, StopCount, Children);
  }
  if (!EFI_ERROR(Status) && StopCount == ChildCount) {
    Status = Binding->Stop(Binding, Controller, 0, nullptr);
  }
  FreeHandles(Instance, Children);
  return Status;
}

EFI_STATUS DxeCoreDisconnectController(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE Driver,
                                       EFI_HANDLE Child) {
  if (!DxeCoreIsHandle(Instance, Controller) || (Driver != nullptr && !DxeCoreIsHandle(Instance, Driver)) ||
      (Child != nullptr && !DxeCoreIsHandle(Instance, Child))) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreNote(Instance, "DisconnectController");
  UINTN AgentCount;
  EFI_HANDLE *Agents = CollectHandles(Instance, Controller, FALSE, Driver, &AgentCount);
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN At = 0; At < AgentCount && DxeCoreIsHandle(Instance, Controller); At++) {
    if (EFI_ERROR(StopDriver(Instance, Controller, Agents[At], Child))) {
      Result = EFI_DEVICE_ERROR;
    }
  }
  FreeHandles(Instance, Agents);
  return Result;
}

static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return DxeCoreConnectController(DxeCoreCurrent(), ControllerHandle, DriverImageHandle, RemainingDevicePath,
                                  Recursive);
}

static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                              EFI_HANDLE ChildHandle) {
  return DxeCoreDisconnectController(DxeCoreCurrent(), ControllerHandle, DriverImageHandle, ChildHandle);
}

VOID DxeCoreFillDriverModelServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->OpenProtocol = OpenProtocol;
  BootServices->CloseProtocol = CloseProtocol;
  BootServices->OpenProtocolInformation = OpenProtocolInformation;
  BootServices->ConnectController = ConnectController;
  BootServices->DisconnectController = DisconnectController;
}
