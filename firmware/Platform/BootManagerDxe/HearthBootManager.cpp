// HearthBootManager: the boot manager, started after the platform's drivers. It ends DXE (the end-of-DXE group),
// locks SMRAM through the MM access protocol before anything from outside the flash can run, signals ready to
// boot, and tries QEMU's -kernel first when it was given one (as QEMU's own firmware does), then the boot options
// in their order. What it tried, and that nothing was bootable, it tells on
// ConOut; it then returns, and the DXE core powers the machine off as it does after its drivers.
#include <Guid/EventGroup.h>
#include <Library/BootOptionLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/MmAccess.h>
#include <Protocol/SimpleTextOut.h>

#include "QemuKernel.h"

#define CONSOLE_LINE_CHARS 160

static const EFI_GUID mEndOfDxeGuid = EFI_END_OF_DXE_EVENT_GROUP_GUID;
static const EFI_GUID mReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
static const EFI_GUID mMmAccessGuid = EFI_MM_ACCESS_PROTOCOL_GUID;

static VOID Say(const CHAR16 *Text) {
  if (gST->ConOut != nullptr) {
    (VOID) gST->ConOut->OutputString(gST->ConOut, (CHAR16 *)Text);
  }
}

static VOID EFIAPI GroupSignalled(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
}

// Signals every member of the group through one of its own, closed again.
static VOID SignalGroup(const EFI_GUID *Group) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupSignalled, nullptr, Group, &Event))) {
    return;
  }
  (VOID) gBS->SignalEvent(Event);
  (VOID) gBS->CloseEvent(Event);
}

// Close before lock: the lock keeps the controls as they stand. Without the protocol (no SMRAM on this machine)
// there is nothing to lock.
static VOID LockSmram(VOID) {
  EFI_MM_ACCESS_PROTOCOL *Access = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol((EFI_GUID *)&mMmAccessGuid, nullptr, (VOID **)&Access)) || Access == nullptr) {
    return;
  }
  EFI_STATUS Status = Access->Close(Access);
  if (!EFI_ERROR(Status)) {
    Status = Access->Lock(Access);
  }
  if (EFI_ERROR(Status) || !Access->LockState || Access->OpenState) {
    CHAR16 Line[CONSOLE_LINE_CHARS];
    PrintUcs2(Line, sizeof(Line), "SMRAM is not locked: %r\r\n", Status);
    Say(Line);
  }
}

static VOID ReportOption(VOID *Context, UINT16 Number, const LOAD_OPTION *Option, const CHAR8 *Step,
                         EFI_STATUS Status) {
  (VOID) Context;
  CHAR16 Line[CONSOLE_LINE_CHARS];
  const CHAR16 *Description = Option != nullptr ? Option->Description : u"";
  if (Option == nullptr) {
    PrintUcs2(Line, sizeof(Line), "Boot%04X: no such option\r\n", (UINT32)Number);
  } else if (Step[0] == 'i') {
    PrintUcs2(Line, sizeof(Line), "Boot%04X \"%s\": inactive\r\n", (UINT32)Number, Description);
  } else {
    PrintUcs2(Line, sizeof(Line), "Boot%04X \"%s\": %a: %r\r\n", (UINT32)Number, Description,
              Step[0] == 'l' ? "LoadImage" : "StartImage", Status);
  }
  Say(Line);
}

static VOID ReportKernel(const CHAR8 *Step, EFI_STATUS Status) {
  CHAR16 Line[CONSOLE_LINE_CHARS];
  PrintUcs2(Line, sizeof(Line), "QEMU -kernel: %a: %r\r\n", Step[0] == 'l' ? "LoadImage" : "StartImage", Status);
  Say(Line);
}

extern "C" EFI_STATUS EFIAPI HearthBootManagerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  SignalGroup(&mEndOfDxeGuid);
  LockSmram();
  SignalGroup(&mReadyToBootGuid);

  BOOT_OPTIONS Boot = {gBS, gRT, ImageHandle, ReportOption, nullptr};
  (VOID) QemuKernelBoot(&Boot, ReportKernel);
  (VOID) BootOptionsRun(&Boot);
  Say(u"No bootable option or device.\r\n");
  return EFI_SUCCESS;
}
