// Binds the HII protocols at entry: string, database and routing are required, font and image optional.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

static EFI_GUID mHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;
static EFI_GUID mHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
static EFI_GUID mHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
static EFI_GUID mHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL_GUID;
static EFI_GUID mHiiImageProtocolGuid = EFI_HII_IMAGE_PROTOCOL_GUID;

EFI_HII_STRING_PROTOCOL *gHiiString;
EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
EFI_HII_FONT_PROTOCOL *gHiiFont;
EFI_HII_IMAGE_PROTOCOL *gHiiImage;

EFI_STATUS UefiHiiServicesLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status = gBS->LocateProtocol(&mHiiStringProtocolGuid, NULL, (VOID **)&gHiiString);
  ASSERT_EFI_ERROR(Status);
  Status = gBS->LocateProtocol(&mHiiDatabaseProtocolGuid, NULL, (VOID **)&gHiiDatabase);
  ASSERT_EFI_ERROR(Status);
  Status = gBS->LocateProtocol(&mHiiConfigRoutingProtocolGuid, NULL, (VOID **)&gHiiConfigRouting);
  ASSERT_EFI_ERROR(Status);

  // Rendering is the browser's business; a foundation without these is still usable.
  gBS->LocateProtocol(&mHiiFontProtocolGuid, NULL, (VOID **)&gHiiFont);
  gBS->LocateProtocol(&mHiiImageProtocolGuid, NULL, (VOID **)&gHiiImage);
  return EFI_SUCCESS;
}
