// HearthDxeReport: started after every other DXE driver, so the platform configuration, the tokens, the graphics
// output and the form are as the drivers left them.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "DxeReportWriter.h"

extern "C" EFI_STATUS EFIAPI HearthDxeReportEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  HearthDxeReportWrite();
  return EFI_SUCCESS;
}
