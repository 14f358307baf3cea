// The dispatcher: passes over every volume in volume and file order, each dispatching the PEIMs whose dependency
// expression holds, with the dispatch notifications its PPIs call for as soon as it returns; the passes end when
// one dispatches nothing. Then the end of PEI. Where the images come from is the binding's affair.
//
// A PEIM without an EFI_SECTION_PEI_DEPEX section can run at any time, as PI has it, and is dispatched in the
// first pass that reaches it. An expression is evaluated against the PPI database as it stands (a PPI installed
// by a module earlier in the same pass counts); a malformed one is never dispatched.
#include <Library/DependencyLib.h>
#include <Library/FirmwareVolumeLib.h>
#include <Ppi/EndOfPeiPhase.h>

#include <Foundation/PeiCore.h>

static const EFI_GUID mEndOfPeiGuid = EFI_PEI_END_OF_PEI_PHASE_PPI_GUID;
static const EFI_PEI_PPI_DESCRIPTOR mEndOfPei = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                 &mEndOfPeiGuid, nullptr};

// Straight to the database: a dispatcher's look-up must not consume a fault armed for a module's LocatePpi.
static BOOLEAN PpiInstalled(VOID *Context, const EFI_GUID *Guid) {
  const PEI_CORE_INSTANCE *Instance = (const PEI_CORE_INSTANCE *)Context;
  for (UINTN Index = 0; Index < Instance->PpiCount; Index++) {
    if (FoundationGuidEqual(Instance->Ppis[Index]->Guid, Guid)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN PeiCoreDependencyHolds(PEI_CORE_INSTANCE *Instance, EFI_PEI_FILE_HANDLE File) {
  VOID *Expression = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FvFindSection(File, EFI_SECTION_PEI_DEPEX, &Expression, &Size))) {
    return TRUE;
  }
  return DepexEvaluate(Expression, Size, DEPEX_PHASE_PEI, FALSE, PpiInstalled, Instance, nullptr) == DEPEX_TRUE;
}

EFI_STATUS PeiCoreDispatch(PEI_CORE_INSTANCE *Instance, const PEI_CORE_IMAGE_SERVICES *Images) {
  const EFI_PEI_SERVICES **Services = PeiCoreServices(Instance);
  // One bit per PEIM of each volume, by its place among the volume's PEIMs; kept here, so the instance (and the
  // PEI memory it leaves free) has the same size as before.
  UINT64 Dispatched[PEI_CORE_MAX_VOLUMES] = {};
  BOOLEAN Progress;
  do {
    Progress = FALSE;
    // A module may add a volume; the count is read afresh so its modules are dispatched too.
    for (UINTN Volume = 0; Volume < Instance->VolumeCount && Volume < PEI_CORE_MAX_VOLUMES; Volume++) {
      EFI_PEI_FILE_HANDLE File = nullptr;
      UINTN Place = 0;
      while (Place < PEI_CORE_MAX_PEIMS &&
             !EFI_ERROR(PeiCoreFindNextFile(Services, EFI_FV_FILETYPE_PEIM,
                                            (EFI_PEI_FV_HANDLE)Instance->Volumes[Volume], &File))) {
        UINT64 Bit = 1ULL << Place++;
        if ((Dispatched[Volume] & Bit) != 0 || !PeiCoreDependencyHolds(Instance, File)) {
          continue;
        }
        Dispatched[Volume] |= Bit;
        Progress = TRUE;
        UINTN FirstPpi = Instance->PpiCount;
        if (Images->StartImage(Images->Context, File, Services) == PEI_CORE_IMAGE_HALTED) {
          return EFI_ABORTED;
        }
        PeiCoreProcessDispatchNotifies(Instance, FirstPpi);
      }
    }
  } while (Progress);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCoreInstallEndOfPei(PEI_CORE_INSTANCE *Instance) {
  return PeiCoreInstallPpi(PeiCoreServices(Instance), &mEndOfPei);
}
