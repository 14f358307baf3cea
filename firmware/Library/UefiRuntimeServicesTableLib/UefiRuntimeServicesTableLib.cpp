// The runtime-services pointer, taken from the system table at entry.
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES *gRT;

EFI_STATUS UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : NULL;
  ASSERT_TEXT(gRT != NULL, "gRT != ((void *) 0)");
  return EFI_SUCCESS;
}
