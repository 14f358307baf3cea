// The core's services table, boot mode, HOB list and pool, and the lay-out of the memory it is handed.
#include <Library/FirmwareVolumeLib.h>
#include <Foundation/PeiCore.h>

PEI_CORE_INSTANCE *PeiCoreFromServices(const EFI_PEI_SERVICES **PeiServices) {
  return (PEI_CORE_INSTANCE *)((UINT8 *)PeiServices - OFFSET_OF(PEI_CORE_INSTANCE, ServicesPointer));
}

const EFI_PEI_SERVICES **PeiCoreServices(PEI_CORE_INSTANCE *Instance) { return &Instance->ServicesPointer; }

VOID PeiCoreSetFaultHook(PEI_CORE_INSTANCE *Instance, PEI_CORE_FAULT_HOOK Hook, VOID *Context) {
  Instance->FaultHook = Hook;
  Instance->FaultContext = Context;
}

EFI_STATUS PeiCoreCheckFault(PEI_CORE_INSTANCE *Instance, UINTN Service) {
  if (Instance->FaultHook == nullptr) {
    return EFI_SUCCESS;
  }
  return Instance->FaultHook(Instance->FaultContext, Service);
}

// Appends before the end HOB; lengths are rounded up to 8 so that every HOB starts 8-byte aligned.
EFI_STATUS PeiCoreAppendHob(PEI_CORE_INSTANCE *Instance, UINT16 Type, UINT32 Length, VOID **Hob) {
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before rounding: a length near 2^32 would round up to 0 and pass.
  if (Length > 0xFFF8) {
    return EFI_OUT_OF_RESOURCES;
  }
  Length = ALIGN_VALUE(Length, 8U);
  EFI_HOB_HANDOFF_INFO_TABLE *Handoff = Instance->HobList;
  if (Handoff->EfiFreeMemoryTop - Handoff->EfiFreeMemoryBottom < Length) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GENERIC_HEADER *NewHob = (EFI_HOB_GENERIC_HEADER *)(UINTN)Handoff->EfiEndOfHobList;
  NewHob->HobType = Type;
  NewHob->HobLength = (UINT16)Length;
  NewHob->Reserved = 0;
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)((UINT8 *)NewHob + Length);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  Handoff->EfiEndOfHobList = (UINTN)End;
  Handoff->EfiFreeMemoryBottom = (UINTN)End + sizeof(EFI_HOB_GENERIC_HEADER);
  *Hob = NewHob;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  EFI_STATUS Status = PeiCoreCheckFault(Instance, PEI_CORE_SERVICE_CREATE_HOB);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return PeiCoreAppendHob(Instance, Type, Length, Hob);
}

static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HobList = PeiCoreFromServices(PeiServices)->HobList;
  return EFI_SUCCESS;
}

// Pool memory is a memory-pool HOB: it lives as long as the HOB list and is never freed.
static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  EFI_STATUS Status = PeiCoreCheckFault(Instance, PEI_CORE_SERVICE_ALLOCATE_POOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > 0xFFF8 - sizeof(EFI_HOB_MEMORY_POOL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Hob = nullptr;
  Status = PeiCoreAppendHob(Instance, EFI_HOB_TYPE_MEMORY_POOL, (UINT32)(Size + sizeof(EFI_HOB_MEMORY_POOL)), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Buffer = (UINT8 *)Hob + sizeof(EFI_HOB_MEMORY_POOL);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  if (BootMode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BootMode = PeiCoreFromServices(PeiServices)->HobList->BootMode;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  PeiCoreFromServices(PeiServices)->HobList->BootMode = BootMode;
  return EFI_SUCCESS;
}

static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  FoundationCopy(Destination, Source, Length);
}

static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) { FoundationFill(Buffer, Size, Value); }

// Memory is handed over once, at start; pages, status codes and reset are the platform's and absent here.
static EFI_STATUS EFIAPI InstallPeiMemory(const EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **, UINT32, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return EFI_OUT_OF_RESOURCES;
}

static EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **, UINT32, UINT32, UINT32, const EFI_GUID *, VOID *) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI ResetSystem(const EFI_PEI_SERVICES **) { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI Unsupported(VOID) { return EFI_UNSUPPORTED; }

PEI_CORE_INSTANCE *PeiCoreInitialize(VOID *Memory, UINTN MemorySize, EFI_BOOT_MODE BootMode) {
  // Top of memory: the instance, then the services word and the IDT right above it; the HOB list grows up
  // from the bottom into what is left.
  // Memory that would reach past the top of the address space has no top to count down from.
  if (MemorySize > MAX_UINTN - (UINTN)Memory || (UINTN)Memory > MAX_UINTN - 7) {
    return nullptr;
  }
  UINTN Bottom = ALIGN_VALUE((UINTN)Memory, 8);
  UINTN Top = ((UINTN)Memory + MemorySize) & ~(UINTN)7;
  UINTN IdtBytes = PEI_CORE_IDT_ENTRIES * 8;
  UINTN Reserved = ALIGN_VALUE(sizeof(PEI_CORE_INSTANCE), 8) + 8 + IdtBytes;
  if (Top < Bottom || Top - Bottom < Reserved + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return nullptr;
  }
  UINTN InstanceAddress = Top - Reserved;
  PEI_CORE_INSTANCE *Instance = (PEI_CORE_INSTANCE *)InstanceAddress;
  FoundationFill(Instance, sizeof(*Instance), 0);
  Instance->IdtBase = Top - IdtBytes;
  FoundationFill((VOID *)Instance->IdtBase, IdtBytes, 0);
  // The word below the IDT base is where modules find the services pointer.
  *(UINTN *)(Instance->IdtBase - sizeof(UINTN)) = (UINTN)&Instance->ServicesPointer;

  EFI_PEI_SERVICES *Services = &Instance->Services;
  Services->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Services->Hdr.Revision = PEI_SERVICES_REVISION;
  Services->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  Services->InstallPpi = PeiCoreInstallPpi;
  Services->ReInstallPpi = PeiCoreReInstallPpi;
  Services->LocatePpi = PeiCoreLocatePpi;
  Services->NotifyPpi = PeiCoreNotifyPpi;
  Services->GetBootMode = GetBootMode;
  Services->SetBootMode = SetBootMode;
  Services->GetHobList = GetHobList;
  Services->CreateHob = CreateHob;
  Services->FfsFindNextVolume = PeiCoreFindNextVolume;
  Services->FfsFindNextFile = PeiCoreFindNextFile;
  Services->FfsFindSectionData = PeiCoreFindSectionData;
  Services->InstallPeiMemory = InstallPeiMemory;
  Services->AllocatePages = AllocatePages;
  Services->AllocatePool = AllocatePool;
  Services->CopyMem = CopyMem;
  Services->SetMem = SetMem;
  Services->ReportStatusCode = ReportStatusCode;
  Services->ResetSystem = ResetSystem;
  Services->FfsFindFileByName = FvFindFileByName;
  Services->FfsGetFileInfo = Unsupported;
  Services->FfsGetVolumeInfo = Unsupported;
  Services->RegisterForShadow = Unsupported;
  Services->FindSectionData3 = Unsupported;
  Services->FfsGetFileInfo2 = Unsupported;
  Services->ResetSystem2 = Unsupported;
  Services->FreePages = Unsupported;
  Instance->ServicesPointer = Services;

  EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)Bottom;
  Handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Handoff->Header.Reserved = 0;
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = BootMode;
  Handoff->EfiMemoryTop = Top;
  Handoff->EfiMemoryBottom = Bottom;
  Handoff->EfiFreeMemoryTop = InstanceAddress;
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)(Bottom + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  Handoff->EfiEndOfHobList = (UINTN)End;
  Handoff->EfiFreeMemoryBottom = (UINTN)End + sizeof(EFI_HOB_GENERIC_HEADER);
  Instance->HobList = Handoff;
  return Instance;
}

EFI_STATUS PeiCoreAddVolume(PEI_CORE_INSTANCE *Instance, const VOID *Volume, UINTN Size) {
  if (!FvVolumeIsSound(Volume, Size)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (Instance->VolumeCount == PEI_CORE_MAX_VOLUMES) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_FIRMWARE_VOLUME_HEADER *Header = (const EFI_FIRMWARE_VOLUME_HEADER *)Volume;
  VOID *Hob = nullptr;
  EFI_STATUS Status = PeiCoreAppendHob(Instance, EFI_HOB_TYPE_FV, sizeof(PEI_CORE_FV_HOB), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ((PEI_CORE_FV_HOB *)Hob)->BaseAddress = (UINTN)Volume;
  ((PEI_CORE_FV_HOB *)Hob)->Length = Header->FvLength;
  Instance->Volumes[Instance->VolumeCount++] = Header;
  return EFI_SUCCESS;
}
