// Wrappers of the PEI services that callers check themselves: the status is returned unchanged.
#include <Library/PeiServicesLib.h>

EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

EFI_STATUS PeiFindSectionData(EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  return (*PeiServices)->FfsFindSectionData(PeiServices, SectionType, FileHandle, SectionData);
}
