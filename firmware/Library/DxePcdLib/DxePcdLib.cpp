// Writes to the DXE configuration database; the protocol is looked up on the first write and kept.
#include <Library/DebugLib.h>
#include <Library/DxePcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

static EFI_GUID mPcdAccessProtocolGuid = PCD_ACCESS_PROTOCOL_GUID;

PCD_ACCESS_PROTOCOL *mPcd;

EFI_STATUS WriteConfigToken32(UINTN TokenNumber, UINT32 Value) {
  if (mPcd == NULL) {
    EFI_STATUS Status = gBS->LocateProtocol(&mPcdAccessProtocolGuid, NULL, (VOID **)&mPcd);
    ASSERT_EFI_ERROR(Status);
    ASSERT_TEXT(mPcd != NULL, "mPcd != ((void *) 0)");
  }
  return mPcd->WriteUint32(TokenNumber, Value);
}
