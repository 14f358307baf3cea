// HearthDxeReport: the DXE report, written once every driver has run and the boot manager has ended DXE, so the
// platform configuration, the tokens, the graphics output, the form and SMRAM are as they stand when the boot
// manager starts an image from outside the flash: from its notification on the ready-to-boot group, which the boot
// manager signals after the SMRAM lock and before it boots. Without a boot manager it is written at once.
#include <Guid/EventGroup.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/Bds.h>

#include "DxeReportWriter.h"

static const EFI_GUID mReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
static const EFI_GUID mBdsArchGuid = EFI_BDS_ARCH_PROTOCOL_GUID;

// Once: a boot manager that signals the group again, for another option, finds the report written.
static VOID EFIAPI ReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  (VOID) gBS->CloseEvent(Event);
  HearthDxeReportWrite();
}

extern "C" EFI_STATUS EFIAPI HearthDxeReportEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  VOID *Bds = NULL;
  EFI_EVENT Event = NULL;
  if (EFI_ERROR(gBS->LocateProtocol((EFI_GUID *)&mBdsArchGuid, NULL, &Bds)) ||
      EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBoot, NULL, &mReadyToBootGuid, &Event))) {
    HearthDxeReportWrite();
  }
  return EFI_SUCCESS;
}
