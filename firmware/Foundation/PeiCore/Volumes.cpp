// The PEI services over firmware volumes: the volumes the core was given, and the walk of each through
// FirmwareVolumeLib.
#include <Foundation/PeiCore.h>
#include <Library/FirmwareVolumeLib.h>

EFI_STATUS EFIAPI PeiCoreFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                        EFI_PEI_FV_HANDLE *VolumeHandle) {
  PEI_CORE_INSTANCE *Core = PeiCoreFromServices(PeiServices);
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= Core->VolumeCount) {
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = (EFI_PEI_FV_HANDLE)Core->Volumes[Instance];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCoreFindNextFile(const EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                      EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  (VOID) PeiServices;
  return FvFindNextFile(SearchType, VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiCoreFindSectionData(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  (VOID) PeiServices;
  if (SectionData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = 0;
  return FvFindSection(FileHandle, SectionType, SectionData, &Size);
}
