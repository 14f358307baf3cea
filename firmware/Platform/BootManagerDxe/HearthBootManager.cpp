// HearthBootManager: the boot manager. Its driver only installs the BDS architectural protocol; the DXE core calls
// its entry once every driver has run. It ends DXE (the end-of-DXE group), locks SMRAM through the MM access
// protocol before anything from outside the flash can run, names the keys at start on ConOut and waits the Timeout
// variable's seconds for one (F2 opens the setup form, F12 the boot menu), signals ready to boot, and tries QEMU's
// -kernel first when it was given one (as QEMU's own firmware does), then the boot options in their order, then the
// removable-media default of each disk's file systems (every controller is connected first, so that disks,
// partitions and file systems are there). What it tried, and that nothing was bootable, it tells on ConOut; it then
// returns, and the DXE core powers the machine off as it does after its drivers.
#include <Guid/EventGroup.h>
#include <Library/BootOptionLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/Bds.h>
#include <Protocol/HearthSetupForm.h>
#include <Protocol/MmAccess.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

#include "DiskBoot.h"
#include "QemuKernel.h"

#define CONSOLE_LINE_CHARS 160

static const EFI_GUID mEndOfDxeGuid = EFI_END_OF_DXE_EVENT_GROUP_GUID;
static const EFI_GUID mReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
static const EFI_GUID mMmAccessGuid = EFI_MM_ACCESS_PROTOCOL_GUID;
static const EFI_GUID mBdsArchGuid = EFI_BDS_ARCH_PROTOCOL_GUID;
static const EFI_GUID mSetupFormGuid = HEARTH_SETUP_FORM_PROTOCOL_GUID;

// The keys at start, and the most options the boot menu lists (one digit each).
#define SETUP_KEY SCAN_F2
#define BOOT_MENU_KEY SCAN_F12
#define BOOT_MENU_MAX_CHOICES 9
#define TIMER_TICKS_PER_SECOND 10000000ULL

static EFI_HANDLE mImageHandle;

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

static VOID ReportDisk(const CHAR16 *Name, const CHAR8 *Step, EFI_STATUS Status) {
  CHAR16 Line[CONSOLE_LINE_CHARS];
  PrintUcs2(Line, sizeof(Line), "%s: %a: %r\r\n", Name, Step[0] == 'l' ? "LoadImage" : "StartImage", Status);
  Say(Line);
}

typedef enum { StartBoot, StartSetup, StartBootMenu } START_CHOICE;

// TRUE once a key is there, FALSE when the seconds ran out first. A timer that cannot be had makes the wait a look.
static BOOLEAN KeyWithin(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, UINT16 Seconds) {
  EFI_EVENT Events[2] = {In->WaitForKey, nullptr};
  UINTN Count = 1;
  if (Seconds != BOOT_TIMEOUT_FOREVER) {
    if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Events[1]))) return TRUE;
    if (EFI_ERROR(gBS->SetTimer(Events[1], EfiTimerRelative, Seconds * TIMER_TICKS_PER_SECOND))) {
      (VOID) gBS->CloseEvent(Events[1]);
      return TRUE;
    }
    Count = 2;
  }
  UINTN Index = 0;
  EFI_STATUS Status = gBS->WaitForEvent(Count, Events, &Index);
  if (Count == 2) (VOID) gBS->CloseEvent(Events[1]);
  return !EFI_ERROR(Status) && Index == 0;
}

// The line that names the keys, then the Timeout's wait; no console, no keys (and no Timeout read). Any other key
// boots at once.
static START_CHOICE KeyAtStart(const BOOT_OPTIONS *Boot) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  if (In == nullptr || gST->ConOut == nullptr) return StartBoot;
  UINT16 Seconds = BootTimeout(Boot);
  Say(u"Press F2 for setup, F12 for the boot menu\r\n");
  EFI_INPUT_KEY Key;
  if ((Seconds != 0 && !KeyWithin(In, Seconds)) || EFI_ERROR(In->ReadKeyStroke(In, &Key))) return StartBoot;
  if (Key.ScanCode == SETUP_KEY) return StartSetup;
  if (Key.ScanCode == BOOT_MENU_KEY) return StartBootMenu;
  return StartBoot;
}

static VOID ShowSetup(VOID) {
  HEARTH_SETUP_FORM_PROTOCOL *Form = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol((EFI_GUID *)&mSetupFormGuid, nullptr, (VOID **)&Form)) || Form == nullptr) {
    Say(u"No setup form on this machine.\r\n");
    return;
  }
  // A commit resets the machine; leaving without saving comes back here, and the boot goes on.
  (VOID) Form->Show(Form);
}

// The menu: QEMU's -kernel first when there is one, then the options of BootOrder with their descriptions, then
// the disks' file systems by name, each under a digit. The choice's number in the list (1 for the kernel when there
// is one), or 0 for none.
typedef struct {
  BOOT_MENU_ENTRY Options[BOOT_MENU_MAX_CHOICES];
  UINTN OptionCount;
  DISK_BOOT_VOLUME Volumes[BOOT_MENU_MAX_CHOICES];
  UINTN VolumeCount;
} BOOT_MENU;

static UINTN BootMenu(const BOOT_OPTIONS *Boot, BOOLEAN Kernel, BOOT_MENU *Menu) {
  UINTN First = Kernel ? 2 : 1;
  Menu->OptionCount = BootMenuEntries(Boot, Menu->Options, BOOT_MENU_MAX_CHOICES - (First - 1));
  Menu->VolumeCount = DiskBootVolumes(Menu->Volumes, BOOT_MENU_MAX_CHOICES - (First - 1) - Menu->OptionCount);
  UINTN Choices = Menu->OptionCount + Menu->VolumeCount + (First - 1);
  if (Choices == 0) {
    Say(u"Boot menu: nothing to boot\r\n");
    return 0;
  }
  CHAR16 Line[CONSOLE_LINE_CHARS];
  Say(u"Boot menu:\r\n");
  if (Kernel) Say(u"  1. QEMU -kernel\r\n");
  for (UINTN Index = 0; Index < Menu->OptionCount; Index++) {
    PrintUcs2(Line, sizeof(Line), "  %u. Boot%04X \"%s\"\r\n", (UINT32)(First + Index),
              (UINT32)Menu->Options[Index].Number, Menu->Options[Index].Description);
    Say(Line);
  }
  for (UINTN Index = 0; Index < Menu->VolumeCount; Index++) {
    PrintUcs2(Line, sizeof(Line), "  %u. %s\r\n", (UINT32)(First + Menu->OptionCount + Index),
              Menu->Volumes[Index].Name);
    Say(Line);
  }
  PrintUcs2(Line, sizeof(Line), "Choose 1-%u (any other key boots as usual)\r\n", (UINT32)Choices);
  Say(Line);
  EFI_INPUT_KEY Key;
  if (!KeyWithin(gST->ConIn, BOOT_TIMEOUT_FOREVER) || EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key)) ||
      Key.UnicodeChar < u'1' || Key.UnicodeChar > (CHAR16)(u'0' + Choices)) {
    return 0;
  }
  return (UINTN)(Key.UnicodeChar - u'0');
}

// Entered by the DXE core once every driver has run; comes back only when nothing was booted.
static VOID EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *This) {
  (VOID) This;
  SignalGroup(&mEndOfDxeGuid);
  LockSmram();

  BOOT_OPTIONS Boot = {gBS, gRT, mImageHandle, ReportOption, nullptr};
  START_CHOICE Start = KeyAtStart(&Boot);
  BOOLEAN Kernel = Start == StartBootMenu && QemuKernelPresent();
  if (Start == StartSetup) ShowSetup();
  BOOT_MENU Menu;
  Menu.OptionCount = 0;
  Menu.VolumeCount = 0;
  // The disks are connected when something needs them: the menu lists their volumes. QEMU's -kernel comes from
  // fw_cfg and needs none, so a boot it starts does not wait for every controller to be brought up.
  BOOLEAN Connected = Start == StartBootMenu;
  if (Connected) DiskBootConnectAll();
  UINTN Choice = Start == StartBootMenu ? BootMenu(&Boot, Kernel, &Menu) : 0;
  UINTN Option = Choice - (Kernel ? 2 : 1);

  SignalGroup(&mReadyToBootGuid);
  // The chosen option first; should it come back, the usual order follows.
  if (Kernel && Choice == 1) {
    (VOID) QemuKernelBoot(&Boot, ReportKernel);
  } else if (Choice != 0 && Option < Menu.OptionCount) {
    (VOID) BootOptionRun(&Boot, Menu.Options[Option].Number);
  } else if (Choice != 0) {
    (VOID) DiskBootVolume(&Boot, &Menu.Volumes[Option - Menu.OptionCount], ReportDisk);
  }
  (VOID) QemuKernelBoot(&Boot, ReportKernel);
  if (!Connected) DiskBootConnectAll();
  (VOID) BootOptionsRun(&Boot);
  // When no option applies, or none booted, the disks' removable-media defaults.
  (VOID) DiskBootDefaults(&Boot, ReportDisk);
  Say(u"No bootable option or device.\r\n");
}

static EFI_BDS_ARCH_PROTOCOL mBds = {BdsEntry};

extern "C" EFI_STATUS EFIAPI HearthBootManagerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  mImageHandle = ImageHandle;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, (EFI_GUID *)&mBdsArchGuid, EFI_NATIVE_INTERFACE, &mBds);
}
