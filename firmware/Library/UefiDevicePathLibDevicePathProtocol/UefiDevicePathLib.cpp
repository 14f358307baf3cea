// Binds the foundation's device-path utilities at entry; device-path work is delegated to them.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDevicePathLib.h>

// Looks up the device-path utilities protocol once, in the constructor, and keeps the interface in
// a global for later calls. The constructor calls through gBS, so the boot services pointer must
// be set before it runs.
static EFI_GUID mDevicePathUtilitiesProtocolGuid = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;

// Not usable until the constructor has succeeded.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *mDevicePathLibDevicePathUtilities;

EFI_STATUS UefiDevicePathLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status =
      gBS->LocateProtocol(&mDevicePathUtilitiesProtocolGuid, NULL, (VOID **)&mDevicePathLibDevicePathUtilities);
  ASSERT_EFI_ERROR(Status);
  ASSERT_TEXT(mDevicePathLibDevicePathUtilities != NULL, "mDevicePathLibDevicePathUtilities != ((void *) 0)");
  return Status;
}
