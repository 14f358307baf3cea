// The PPI database: installation, reinstallation, location by GUID and instance, notifications, and the core's
// own listing of the database.
#include <Ppi/PeiCorePpiList.h>

#include <Foundation/PeiCore.h>

static EFI_STATUS EFIAPI GetPpiListEntry(const EFI_PEI_SERVICES **PeiServices, UINTN Index,
                                         const EFI_PEI_PPI_DESCRIPTOR **Descriptor) {
  if (PeiServices == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  if (Index >= Instance->PpiCount) {
    return EFI_NOT_FOUND;
  }
  *Descriptor = Instance->Ppis[Index];
  return EFI_SUCCESS;
}

static const EFI_GUID mPpiListGuid = PEI_CORE_PPI_LIST_PPI_GUID;
static const PEI_CORE_PPI_LIST_PPI mPpiList = {PEI_CORE_PPI_LIST_REVISION, GetPpiListEntry};
// Outside the database: listing it would make the listing describe itself.
static const EFI_PEI_PPI_DESCRIPTOR mPpiListDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mPpiListGuid, (VOID *)&mPpiList};

// Callback notifications run as soon as their PPI appears: for each notification in the range, every PPI in
// the range, in registration order.
static VOID ProcessNotifies(PEI_CORE_INSTANCE *Instance, UINTN NotifyType, UINTN FirstNotify, UINTN LastNotify,
                            UINTN FirstPpi, UINTN LastPpi) {
  for (UINTN NotifyIndex = FirstNotify; NotifyIndex < LastNotify; NotifyIndex++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Instance->Notifies[NotifyIndex];
    if ((Notify->Flags & NotifyType) == 0) {
      continue;
    }
    for (UINTN PpiIndex = FirstPpi; PpiIndex < LastPpi; PpiIndex++) {
      const EFI_PEI_PPI_DESCRIPTOR *Ppi = Instance->Ppis[PpiIndex];
      if (FoundationGuidEqual(Notify->Guid, Ppi->Guid)) {
        Notify->Notify(PeiCoreServices(Instance), (EFI_PEI_NOTIFY_DESCRIPTOR *)Notify, Ppi->Ppi);
      }
    }
  }
}

EFI_STATUS EFIAPI PeiCoreInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  EFI_STATUS Status = PeiCoreCheckFault(Instance, PEI_CORE_SERVICE_INSTALL_PPI);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (PpiList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole list is checked before any of it is installed, so a refused list leaves the database as it was.
  UINTN Count = 0;
  for (;;) {
    if ((PpiList[Count].Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || PpiList[Count].Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if ((PpiList[Count - 1].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
    if (Instance->PpiCount + Count >= PEI_CORE_MAX_PPIS) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (Instance->PpiCount + Count > PEI_CORE_MAX_PPIS) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN FirstPpi = Instance->PpiCount;
  for (UINTN Index = 0; Index < Count; Index++) {
    Instance->Ppis[Instance->PpiCount++] = &PpiList[Index];
  }
  ProcessNotifies(Instance, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, 0, Instance->NotifyCount, FirstPpi,
                  FirstPpi + Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCoreReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                      const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  if (OldPpi == nullptr || NewPpi == nullptr || (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Instance->PpiCount; Index++) {
    if (Instance->Ppis[Index] == OldPpi) {
      Instance->Ppis[Index] = NewPpi;
      ProcessNotifies(Instance, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, 0, Instance->NotifyCount, Index, Index + 1);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCoreLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                                   EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  PEI_CORE_INSTANCE *Core = PeiCoreFromServices(PeiServices);
  EFI_STATUS Status = PeiCoreCheckFault(Core, PEI_CORE_SERVICE_LOCATE_PPI);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FoundationGuidEqual(Guid, &mPpiListGuid)) {
    if (Instance != 0) {
      return EFI_NOT_FOUND;
    }
    if (PpiDescriptor != nullptr) {
      *PpiDescriptor = (EFI_PEI_PPI_DESCRIPTOR *)&mPpiListDescriptor;
    }
    *Ppi = mPpiListDescriptor.Ppi;
    return EFI_SUCCESS;
  }
  UINTN Seen = 0;
  for (UINTN Index = 0; Index < Core->PpiCount; Index++) {
    if (!FoundationGuidEqual(Core->Ppis[Index]->Guid, Guid)) {
      continue;
    }
    if (Seen++ == Instance) {
      if (PpiDescriptor != nullptr) {
        *PpiDescriptor = (EFI_PEI_PPI_DESCRIPTOR *)Core->Ppis[Index];
      }
      *Ppi = Core->Ppis[Index]->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCoreNotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  PEI_CORE_INSTANCE *Instance = PeiCoreFromServices(PeiServices);
  EFI_STATUS Status = PeiCoreCheckFault(Instance, PEI_CORE_SERVICE_NOTIFY_PPI);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NotifyList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  for (;;) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *Entry = &NotifyList[Count];
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || Entry->Guid == nullptr ||
        Entry->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
    if (Instance->NotifyCount + Count >= PEI_CORE_MAX_NOTIFIES) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (Instance->NotifyCount + Count > PEI_CORE_MAX_NOTIFIES) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN FirstNotify = Instance->NotifyCount;
  for (UINTN Index = 0; Index < Count; Index++) {
    Instance->Notifies[Instance->NotifyCount++] = &NotifyList[Index];
  }
  // A PPI that is already there counts as installed for a new callback notification.
  ProcessNotifies(Instance, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, FirstNotify, FirstNotify + Count, 0,
                  Instance->PpiCount);
  return EFI_SUCCESS;
}

VOID PeiCoreProcessDispatchNotifies(PEI_CORE_INSTANCE *Instance, UINTN FirstPpi) {
  ProcessNotifies(Instance, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, 0, Instance->NotifyCount, FirstPpi,
                  Instance->PpiCount);
}
