// The dispatcher: every PEIM of every volume once, in volume and file order, with the dispatch notifications its
// PPIs call for as soon as it returns; then the end of PEI. Where the images come from is the binding's affair.
#include <Ppi/EndOfPeiPhase.h>

#include <Foundation/PeiCore.h>

static const EFI_GUID mEndOfPeiGuid = EFI_PEI_END_OF_PEI_PHASE_PPI_GUID;
static const EFI_PEI_PPI_DESCRIPTOR mEndOfPei = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                 &mEndOfPeiGuid, nullptr};

EFI_STATUS PeiCoreDispatch(PEI_CORE_INSTANCE *Instance, const PEI_CORE_IMAGE_SERVICES *Images) {
  const EFI_PEI_SERVICES **Services = PeiCoreServices(Instance);
  // A module may add a volume; the count is read afresh so its modules are dispatched too.
  for (UINTN Volume = 0; Volume < Instance->VolumeCount; Volume++) {
    EFI_PEI_FILE_HANDLE File = nullptr;
    while (!EFI_ERROR(PeiCoreFindNextFile(Services, EFI_FV_FILETYPE_PEIM, (EFI_PEI_FV_HANDLE)Instance->Volumes[Volume], &File))) {
      UINTN FirstPpi = Instance->PpiCount;
      if (Images->StartImage(Images->Context, File, Services) == PEI_CORE_IMAGE_HALTED) {
        return EFI_ABORTED;
      }
      PeiCoreProcessDispatchNotifies(Instance, FirstPpi);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCoreInstallEndOfPei(PEI_CORE_INSTANCE *Instance) {
  return PeiCoreInstallPpi(PeiCoreServices(Instance), &mEndOfPei);
}
