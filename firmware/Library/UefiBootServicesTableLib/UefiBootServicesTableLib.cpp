// The image handle, system table and boot-services pointers, taken from the entry point's arguments.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;

EFI_STATUS UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT_TEXT(gImageHandle != NULL, "gImageHandle != ((void *) 0)");
  gST = SystemTable;
  ASSERT_TEXT(gST != NULL, "gST != ((void *) 0)");
  gBS = (gST != NULL) ? gST->BootServices : NULL;
  ASSERT_TEXT(gBS != NULL, "gBS != ((void *) 0)");
  return EFI_SUCCESS;
}
