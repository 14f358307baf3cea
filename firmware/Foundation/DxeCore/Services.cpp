// The core's instance and tables, the binding's hooks, the journal entries, and the helpers every unit shares.
#include "DxeCoreInternal.h"

// The service tables carry no instance pointer: their entries work for this one. A plain pointer, set at run
// time, so the core needs no constructor.
static DXE_CORE_INSTANCE *mCurrent;

VOID DxeCoreMakeCurrent(DXE_CORE_INSTANCE *Instance) { mCurrent = Instance; }

DXE_CORE_INSTANCE *DxeCoreCurrent(VOID) { return mCurrent; }

static const CHAR16 mFirmwareVendor[] = u"Hearth";

UINTN DxeCoreNameSize(const CHAR16 *Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return (Length + 1) * sizeof(CHAR16);
}

BOOLEAN DxeCoreNameEqual(const CHAR16 *First, const CHAR16 *Second) {
  for (;; First++, Second++) {
    if (*First != *Second) {
      return FALSE;
    }
    if (*First == 0) {
      return TRUE;
    }
  }
}

UINT32 DxeCoreCrc32(const VOID *Data, UINTN Size) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    for (UINTN Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

VOID DxeCoreSealTable(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  Header->CRC32 = DxeCoreCrc32(Header, Header->HeaderSize);
}

BOOLEAN DxeCoreDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size) {
  const UINT8 *Start = (const UINT8 *)Path;
  const UINT8 *Node = Start;
  for (;;) {
    UINTN Length = Node[2] | ((UINTN)Node[3] << 8);
    // A node shorter than its own header would be read again and again, or from inside itself.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *Size = (UINTN)(Node - Start) + Length;
      return TRUE;
    }
    Node += Length;
  }
}

BOOLEAN DxeCoreFault(DXE_CORE_INSTANCE *Instance, UINTN Service, EFI_STATUS *Status) {
  if (Instance->Binding.ShouldFail == nullptr) {
    return FALSE;
  }
  return Instance->Binding.ShouldFail(Instance->Binding.Context, Service, Status);
}

VOID DxeCoreMisuse(DXE_CORE_INSTANCE *Instance, const CHAR8 *What) {
  if (Instance->Binding.Misuse != nullptr) {
    Instance->Binding.Misuse(Instance->Binding.Context, What);
  }
}

EFI_STATUS DxeCoreUnsupported(DXE_CORE_INSTANCE *Instance, const CHAR8 *What) {
  if (Instance != nullptr && Instance->Binding.Unsupported != nullptr) {
    Instance->Binding.Unsupported(Instance->Binding.Context, What);
  }
  return EFI_UNSUPPORTED;
}

VOID DxeCoreNote(DXE_CORE_INSTANCE *Instance, const CHAR8 *Entry) {
  if (Instance->Binding.Note != nullptr) {
    Instance->Binding.Note(Instance->Binding.Context, Entry);
  }
}

static VOID NoteChar(DXE_CORE_NOTE *Note, CHAR8 Char) {
  if (Note->Length + 1 < DXE_CORE_NOTE_CHARS) {
    Note->Text[Note->Length++] = Char;
  }
  Note->Text[Note->Length] = 0;
}

VOID DxeCoreNoteText(DXE_CORE_NOTE *Note, const CHAR8 *Text) {
  while (*Text != 0) {
    NoteChar(Note, *Text++);
  }
}

VOID DxeCoreNoteName(DXE_CORE_NOTE *Note, const CHAR16 *Name) {
  for (; *Name != 0; Name++) {
    NoteChar(Note, (CHAR8)(*Name & 0xFF));
  }
}

VOID DxeCoreNoteNumber(DXE_CORE_NOTE *Note, UINT64 Value) {
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    NoteChar(Note, Digits[--Count]);
  }
}

VOID DxeCoreNoteSend(DXE_CORE_INSTANCE *Instance, DXE_CORE_NOTE *Note) {
  Note->Text[Note->Length] = 0;
  DxeCoreNote(Instance, Note->Text);
}

// Members present for the layout only: each stub names its slot, so that a call says what the module relied on.
#define DXE_CORE_UNPROVIDED(Table, Name) \
  static EFI_STATUS EFIAPI Unprovided##Name(VOID) { return DxeCoreUnsupported(DxeCoreCurrent(), Table " " #Name); }
#define BOOT_UNPROVIDED(Name) DXE_CORE_UNPROVIDED("boot service", Name)
#define RUNTIME_UNPROVIDED(Name) DXE_CORE_UNPROVIDED("runtime service", Name)

BOOT_UNPROVIDED(Reserved)

RUNTIME_UNPROVIDED(UpdateCapsule)
RUNTIME_UNPROVIDED(QueryCapsuleCapabilities)

static VOID FillUnprovided(EFI_BOOT_SERVICES *Boot, EFI_RUNTIME_SERVICES *Runtime) {
  DXE_CORE_SLOT(Boot->Reserved, UnprovidedReserved);
  DXE_CORE_SLOT(Runtime->UpdateCapsule, UnprovidedUpdateCapsule);
  DXE_CORE_SLOT(Runtime->QueryCapsuleCapabilities, UnprovidedQueryCapsuleCapabilities);
}

static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Instance->Binding.Stall == nullptr) {
    return DxeCoreUnsupported(Instance, "boot service Stall");
  }
  Instance->Binding.Stall(Instance->Binding.Context, Microseconds);
  // Timers that came due during the wait are signalled before the caller goes on.
  DxeCoreCheckTimers(Instance);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = ++DxeCoreCurrent()->MonotonicCount;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = DxeCoreCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

// The reset does not come back on a machine; a host binding records it and returns.
static VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Instance->Binding.ResetSystem == nullptr) {
    DxeCoreUnsupported(Instance, "runtime service ResetSystem");
    return;
  }
  DxeCoreNote(Instance, "ResetSystem");
  Instance->Binding.ResetSystem(Instance->Binding.Context, ResetType, ResetStatus, DataSize, ResetData);
}

DXE_CORE_INSTANCE *DxeCoreInitialize(VOID *Memory, UINTN MemorySize, const DXE_CORE_BINDING *Binding) {
  // Memory that would reach past the top of the address space has no top to count down from.
  if (Memory == nullptr || Binding == nullptr || MemorySize > MAX_UINTN - (UINTN)Memory ||
      (UINTN)Memory > MAX_UINTN - DXE_CORE_GRANULE) {
    return nullptr;
  }
  UINTN Bottom = ALIGN_VALUE((UINTN)Memory, (UINTN)DXE_CORE_GRANULE);
  UINTN Top = ((UINTN)Memory + MemorySize) & ~(UINTN)(DXE_CORE_GRANULE - 1);
  UINTN InstanceBytes = ALIGN_VALUE(sizeof(DXE_CORE_INSTANCE), (UINTN)DXE_CORE_GRANULE);
  // Below a few pages of heap nothing of use would fit: the core's own protocols take records too.
  if (Top < Bottom || Top - Bottom < InstanceBytes + 16 * DXE_CORE_PAGE_SIZE) {
    return nullptr;
  }
  DXE_CORE_INSTANCE *Instance = (DXE_CORE_INSTANCE *)Bottom;
  FoundationFill(Instance, sizeof(*Instance), 0);
  Instance->Binding = *Binding;
  Instance->Tpl = TPL_APPLICATION;
  Instance->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Instance->HeapBase = ALIGN_VALUE(Bottom + InstanceBytes, (UINTN)DXE_CORE_PAGE_SIZE);
  Instance->HeapTop = Top & ~(UINTN)(DXE_CORE_PAGE_SIZE - 1);
  DxeCoreInitializeMemoryMap(Instance, Bottom, Top);

  EFI_BOOT_SERVICES *Boot = &Instance->BootServices;
  EFI_RUNTIME_SERVICES *Runtime = &Instance->RuntimeServices;
  DxeCoreFillMemoryServices(Boot);
  DxeCoreFillEventServices(Boot);
  DxeCoreFillProtocolServices(Boot);
  DxeCoreFillImageServices(Boot);
  DxeCoreFillTimerServices(Boot);
  DxeCoreFillDriverModelServices(Boot);
  Boot->Stall = Stall;
  Boot->GetNextMonotonicCount = GetNextMonotonicCount;
  Boot->CalculateCrc32 = CalculateCrc32;
  DxeCoreFillRuntimeServices(Runtime);
  DxeCoreFillTimeServices(Runtime);
  DxeCoreFillRuntimeSwitchServices(Boot, Runtime);
  Runtime->ResetSystem = ResetSystem;
  FillUnprovided(Boot, Runtime);

  Boot->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Boot->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  Boot->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  DxeCoreSealTable(&Boot->Hdr);
  Runtime->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Runtime->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  Runtime->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  DxeCoreSealTable(&Runtime->Hdr);

  EFI_SYSTEM_TABLE *System = &Instance->SystemTable;
  System->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  System->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  System->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  System->FirmwareVendor = (CHAR16 *)mFirmwareVendor;
  System->FirmwareRevision = 0x00010000;
  System->RuntimeServices = Runtime;
  System->BootServices = Boot;
  System->NumberOfTableEntries = 0;
  System->ConfigurationTable = Instance->ConfigurationTables;
  DxeCoreSealTable(&System->Hdr);

  DxeCoreMakeCurrent(Instance);
  if (EFI_ERROR(DxeCoreInstallPcdProtocol(Instance)) || EFI_ERROR(DxeCoreInstallSupportProtocols(Instance)) ||
      EFI_ERROR(DxeCoreInstallRuntimeProperties(Instance))) {
    DxeCoreMakeCurrent(nullptr);
    return nullptr;
  }
  return Instance;
}
