// The DXE dispatcher: a volume's drivers by their dependency expressions, started through the binding, which
// knows where a driver's image comes from (the flash's PE32+ section, or the host's library of the same name).
#include <Library/DependencyLib.h>
#include <Library/FirmwareVolumeLib.h>
#include <Pi/PiDependency.h>
#include <Pi/PiFirmwareFile.h>
#include <Protocol/Bds.h>

#include <Foundation/DxeCore.h>
#include "DxeCoreInternal.h"

// Straight to the database: the dispatcher's look-up must not consume a fault armed for a driver's LocateProtocol.
static BOOLEAN ProtocolInstalled(VOID *Context, const EFI_GUID *Guid) {
  const DXE_CORE_INSTANCE *Instance = (const DXE_CORE_INSTANCE *)Context;
  VOID *Cursor = nullptr;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  VOID *Interface;
  while (DxeCoreNextInterface(Instance, &Cursor, &Handle, &Protocol, &Interface)) {
    if (FoundationGuidEqual(Protocol, Guid)) {
      return TRUE;
    }
  }
  return FALSE;
}

static const EFI_GUID mBdsArchGuid = EFI_BDS_ARCH_PROTOCOL_GUID;

static UINTN Evaluate(DXE_CORE_INSTANCE *Instance, const DXE_CORE_DISPATCHER *Dispatcher, UINTN Index,
                      EFI_GUID *Target) {
  VOID *Expression = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FvFindSection(Dispatcher->Files[Index], EFI_SECTION_DXE_DEPEX, &Expression, &Size))) {
    return DEPEX_TRUE;
  }
  return DepexEvaluate(Expression, Size, DEPEX_PHASE_DXE, Dispatcher->Scheduled[Index], ProtocolInstalled, Instance,
                       Target);
}

static const EFI_GUID *FileName(const DXE_CORE_DISPATCHER *Dispatcher, UINTN Index) {
  return &((const EFI_FFS_FILE_HEADER *)Dispatcher->Files[Index])->Name;
}

// The drivers scheduled right before (Order DEPEX_BEFORE) or after (DEPEX_AFTER) the one at Index.
static UINTN RunNeighbours(DXE_CORE_INSTANCE *Instance, DXE_CORE_DISPATCHER *Dispatcher,
                           const DXE_CORE_DRIVER_SERVICES *Drivers, UINTN Index, UINTN Order);

// Starts the driver with its neighbours; every driver is marked before it runs, so a chain of BEFOREs and AFTERs
// that names itself ends, and the depth is at most the number of drivers.
static UINTN Run(DXE_CORE_INSTANCE *Instance, DXE_CORE_DISPATCHER *Dispatcher, const DXE_CORE_DRIVER_SERVICES *Drivers,
                 UINTN Index) {
  Dispatcher->Dispatched[Index] = TRUE;
  if (RunNeighbours(Instance, Dispatcher, Drivers, Index, DEPEX_BEFORE) == DXE_CORE_DRIVER_HALTED ||
      Drivers->StartDriver(Drivers->Context, Dispatcher->Files[Index]) == DXE_CORE_DRIVER_HALTED) {
    return DXE_CORE_DRIVER_HALTED;
  }
  return RunNeighbours(Instance, Dispatcher, Drivers, Index, DEPEX_AFTER);
}

static UINTN RunNeighbours(DXE_CORE_INSTANCE *Instance, DXE_CORE_DISPATCHER *Dispatcher,
                           const DXE_CORE_DRIVER_SERVICES *Drivers, UINTN Index, UINTN Order) {
  for (UINTN Other = 0; Other < Dispatcher->Count; Other++) {
    EFI_GUID Target;
    if (Dispatcher->Dispatched[Other] || Evaluate(Instance, Dispatcher, Other, &Target) != Order ||
        !FoundationGuidEqual(&Target, FileName(Dispatcher, Index))) {
      continue;
    }
    if (Run(Instance, Dispatcher, Drivers, Other) == DXE_CORE_DRIVER_HALTED) {
      return DXE_CORE_DRIVER_HALTED;
    }
  }
  return DXE_CORE_DRIVER_RETURNED;
}

VOID DxeCoreDispatcherInitialize(DXE_CORE_DISPATCHER *Dispatcher, EFI_PEI_FV_HANDLE Volume) {
  Dispatcher->Volume = Volume;
  Dispatcher->Count = 0;
  EFI_PEI_FILE_HANDLE File = nullptr;
  while (Dispatcher->Count < DXE_CORE_MAX_DRIVERS &&
         !EFI_ERROR(FvFindNextFile(EFI_FV_FILETYPE_DRIVER, Volume, &File))) {
    Dispatcher->Files[Dispatcher->Count] = File;
    Dispatcher->Dispatched[Dispatcher->Count] = FALSE;
    Dispatcher->Scheduled[Dispatcher->Count] = FALSE;
    Dispatcher->Count++;
  }
}

EFI_STATUS DxeCoreDispatch(DXE_CORE_INSTANCE *Instance, DXE_CORE_DISPATCHER *Dispatcher,
                           const DXE_CORE_DRIVER_SERVICES *Drivers) {
  BOOLEAN Started = FALSE;
  BOOLEAN Progress;
  do {
    Progress = FALSE;
    for (UINTN Index = 0; Index < Dispatcher->Count; Index++) {
      if (Dispatcher->Dispatched[Index] || Evaluate(Instance, Dispatcher, Index, nullptr) != DEPEX_TRUE) {
        continue;
      }
      Progress = TRUE;
      Started = TRUE;
      if (Run(Instance, Dispatcher, Drivers, Index) == DXE_CORE_DRIVER_HALTED) {
        return EFI_ABORTED;
      }
    }
  } while (Progress);
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeCoreSchedule(DXE_CORE_DISPATCHER *Dispatcher, const EFI_GUID *FileName) {
  for (UINTN Index = 0; Index < Dispatcher->Count; Index++) {
    if (!FoundationGuidEqual(FileName, ::FileName(Dispatcher, Index))) {
      continue;
    }
    VOID *Expression = nullptr;
    UINTN Size = 0;
    if (Dispatcher->Dispatched[Index] || Dispatcher->Scheduled[Index] ||
        EFI_ERROR(FvFindSection(Dispatcher->Files[Index], EFI_SECTION_DXE_DEPEX, &Expression, &Size)) || Size == 0 ||
        *(const UINT8 *)Expression != EFI_DEP_SOR) {
      return EFI_NOT_FOUND;
    }
    Dispatcher->Scheduled[Index] = TRUE;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS DxeCoreEnterBds(DXE_CORE_INSTANCE *Instance) {
  VOID *Cursor = nullptr;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  VOID *Interface;
  while (DxeCoreNextInterface(Instance, &Cursor, &Handle, &Protocol, &Interface)) {
    if (FoundationGuidEqual(Protocol, &mBdsArchGuid) && Interface != nullptr) {
      EFI_BDS_ARCH_PROTOCOL *Bds = (EFI_BDS_ARCH_PROTOCOL *)Interface;
      Bds->Entry(Bds);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
