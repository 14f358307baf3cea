// What a DXE driver's entry does first: hands its unload routine to the foundation through the loaded image.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Protocol/LoadedImage.h>

static EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_STATUS DriverEntryRegisterUnload(EFI_HANDLE ImageHandle, EFI_IMAGE_UNLOAD UnloadRoutine) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = UnloadRoutine;
  return EFI_SUCCESS;
}
