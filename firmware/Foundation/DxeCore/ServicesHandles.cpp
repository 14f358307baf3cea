// Handle searches (LocateHandle, LocateHandleBuffer, ProtocolsPerHandle) and the configuration tables of the
// system table.
#include "DxeCoreInternal.h"

// The handles a search finds, in the order of the search (creation order for all handles, installation order
// for a protocol); up to Room of them go to Handles. A key hands out at most one, and only when Take is set
// does it count as handed out.
static UINTN Search(DXE_CORE_INSTANCE *Instance, EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                    VOID *SearchKey, EFI_HANDLE *Handles, UINTN Room, BOOLEAN Take) {
  UINTN Count = 0;
  if (SearchType == AllHandles) {
    for (DXE_CORE_HANDLE *Handle = Instance->FirstHandle; Handle != nullptr; Handle = Handle->Next) {
      if (Count < Room) {
        Handles[Count] = Handle;
      }
      Count++;
    }
  } else if (SearchType == ByProtocol) {
    for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
      if (FoundationGuidEqual(&Entry->Protocol, Protocol)) {
        if (Count < Room) {
          Handles[Count] = Entry->Handle;
        }
        Count++;
      }
    }
  } else {
    EFI_HANDLE Handle = DxeCoreRegisteredHandle(Instance, SearchKey, (BOOLEAN)(Take && Room > 0));
    if (Handle != nullptr) {
      if (Room > 0) {
        Handles[0] = Handle;
      }
      Count = 1;
    }
  }
  return Count;
}

static BOOLEAN SearchValid(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, const VOID *SearchKey) {
  switch (SearchType) {
    case AllHandles:
      return TRUE;
    case ByRegisterNotify:
      return SearchKey != nullptr;
    case ByProtocol:
      return Protocol != nullptr;
  }
  return FALSE;
}

static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr) ||
      !SearchValid(SearchType, Protocol, SearchKey)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  UINTN Room = *BufferSize / sizeof(EFI_HANDLE);
  UINTN Count = Search(Instance, SearchType, Protocol, SearchKey, Buffer, Room, TRUE);
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  *BufferSize = Count * sizeof(EFI_HANDLE);
  return Count > Room ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr || !SearchValid(SearchType, Protocol, SearchKey)) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  UINTN Count = Search(Instance, SearchType, Protocol, SearchKey, nullptr, 0, FALSE);
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  // The array is the caller's pool, to be freed with FreePool.
  VOID *Handles = nullptr;
  EFI_STATUS Status = DxeCoreAllocatePool(Instance, EfiBootServicesData, Count * sizeof(EFI_HANDLE), &Handles,
                                          __builtin_return_address(0));
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Search(Instance, SearchType, Protocol, SearchKey, (EFI_HANDLE *)Handles, Count, TRUE);
  *NoHandles = Count;
  *Buffer = (EFI_HANDLE *)Handles;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  DXE_CORE_HANDLE *Record = DxeCoreFindHandle(Instance, Handle);
  if (Record == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Array = nullptr;
  if (EFI_ERROR(DxeCoreAllocatePool(Instance, EfiBootServicesData, Record->InterfaceCount * sizeof(EFI_GUID *), &Array,
                                    __builtin_return_address(0)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID **Guids = (EFI_GUID **)Array;
  UINTN Count = 0;
  for (DXE_CORE_INTERFACE *Entry = Instance->FirstInterface; Entry != nullptr; Entry = Entry->Next) {
    if (Entry->Handle == Record) {
      Guids[Count++] = &Entry->Protocol;
    }
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreInstallConfigurationTable(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SYSTEM_TABLE *System = &Instance->SystemTable;
  UINTN Count = System->NumberOfTableEntries;
  UINTN Index = 0;
  while (Index < Count && !FoundationGuidEqual(&Instance->ConfigurationTables[Index].VendorGuid, Guid)) {
    Index++;
  }
  if (Index < Count && Table != nullptr) {
    Instance->ConfigurationTables[Index].VendorTable = Table;
  } else if (Index < Count) {
    for (; Index + 1 < Count; Index++) {
      Instance->ConfigurationTables[Index] = Instance->ConfigurationTables[Index + 1];
    }
    Count--;
  } else if (Table == nullptr) {
    return EFI_NOT_FOUND;
  } else if (Count == DXE_CORE_MAX_CONFIGURATION_TABLES) {
    return EFI_OUT_OF_RESOURCES;
  } else {
    Instance->ConfigurationTables[Count].VendorGuid = *Guid;
    Instance->ConfigurationTables[Count].VendorTable = Table;
    Count++;
  }
  System->NumberOfTableEntries = Count;
  DxeCoreSealTable(&System->Hdr);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  return DxeCoreInstallConfigurationTable(DxeCoreCurrent(), Guid, Table);
}

VOID DxeCoreFillHandleServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->LocateHandle = LocateHandle;
  BootServices->LocateHandleBuffer = LocateHandleBuffer;
  BootServices->ProtocolsPerHandle = ProtocolsPerHandle;
  BootServices->InstallConfigurationTable = InstallConfigurationTable;
}
