// HearthSetup: the setup browser on the system console, a DXE driver started after the drivers that publish forms
// and the console. It opens the first platform-setup form set through the browser core's setup screen and runs it
// on the console (COM1) until the user commits (F10, or the form's commit action: the machine then resets so that
// the next boot applies the choice) or leaves (Esc or q, asked first when a change is pending: nothing is stored).
// It does so at once when the boot asks for it (fw_cfg opt/hearth/setup = "1"), and whenever the boot manager asks
// (the setup key at start) through the setup form protocol it installs.
#include <Library/DebugLib.h>
#include <Library/FwCfgLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Platform/HearthSettings.h>
#include <Protocol/HearthSetupForm.h>

#include "HearthSetup.h"

#define MODULE_NAME "HearthSetupEntryPoint"

// The screen's last words, on a cleared screen with the cursor back.
static VOID Farewell(SETUP_CONSOLE *Console, const CHAR8 *Text) {
  Console->Out->SetAttribute(Console->Out, SETUP_NORMAL_ATTRIBUTE);
  Console->Out->ClearScreen(Console->Out);
  Console->Out->EnableCursor(Console->Out, TRUE);
  SetupConsoleWriteAscii(Console, Text);
}

// Once the form has been left: the form set reopened and drawn as it is now stored, without selection or keys, and
// the last words on the line below it. A form that does not open again leaves a cleared screen.
static VOID StoredFarewell(SETUP_CONSOLE *Console, SETUP_SCREEN *Screen, const CHAR8 *Text) {
  if (EFI_ERROR(SetupScreenShowStored(Screen))) {
    Farewell(Console, Text);
    return;
  }
  SetupScreenResize(Screen, SETUP_COLUMNS, 0);
  SetupConsoleDrawScreen(Console, Screen, FALSE);
  UINTN Rows = SetupScreenRowCount(Screen);
  SetupScreenEnd(Screen);
  Console->Out->SetAttribute(Console->Out, SETUP_NORMAL_ATTRIBUTE);
  Console->Out->SetCursorPosition(Console->Out, 0, Rows < Console->Rows ? Rows : Console->Rows - 1);
  Console->Out->EnableCursor(Console->Out, TRUE);
  SetupConsoleWriteAscii(Console, Text);
}

// The first platform-setup form set, opened; EFI_NOT_FOUND when the drivers published none.
static EFI_STATUS OpenFirstFormSet(BROWSER_CORE *Core) {
  BROWSER_FORM_SET *Sets = NULL;
  EFI_STATUS Status = BrowserCorePlatformFormSets(Core, &Sets);
  if (EFI_ERROR(Status)) return Status;
  if (Sets == NULL) return EFI_NOT_FOUND;
  EFI_GUID Guid = Sets->Guid;
  BrowserCoreFreeFormSets(Core->BootServices, Sets);
  Status = BrowserCoreOpen(Core, &Guid);
  if (!EFI_ERROR(Status)) DEBUG((DEBUG_LEVEL_INFO, "%a: showing form set %g on COM1\n", MODULE_NAME, &Guid));
  return Status;
}

static VOID StatusName(EFI_STATUS Status, CHAR8 *Buffer, UINTN Size) { PrintAscii(Buffer, Size, "%r", Status); }

static SETUP_EXIT RunForm(BROWSER_CORE *Core, SETUP_CONSOLE *Console, SETUP_SCREEN *Screen) {
  SetupScreenStart(Screen, Core, StatusName);
  SetupScreenResize(Screen, SETUP_COLUMNS, SETUP_ROWS);
  for (BOOLEAN First = TRUE;; First = FALSE) {
    SetupConsoleDrawScreen(Console, Screen, First);
    SETUP_EXIT Exit = SetupScreenPress(Screen, SetupConsoleReadKey(Console));
    if (Exit != SetupStayed) return Exit;
  }
}

static EFI_STATUS ShowSetup(EFI_SYSTEM_TABLE *SystemTable) {
  SETUP_CONSOLE Console;
  if (!SetupConsoleOpen(&Console, SystemTable)) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: no console to show the form on\n", MODULE_NAME));
    return EFI_UNSUPPORTED;
  }

  BROWSER_CORE Core;
  EFI_STATUS Status = BrowserCoreInitialize(&Core, SystemTable, NULL);
  if (!EFI_ERROR(Status)) Status = OpenFirstFormSet(&Core);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: no platform setup form to show: %r\n", MODULE_NAME, Status));
    BrowserCoreRelease(&Core);
    Farewell(&Console, "HearthSetup: no platform setup form to show\r\n");
    return Status;
  }
  SETUP_SCREEN Screen;
  SETUP_EXIT Exit = RunForm(&Core, &Console, &Screen);
  // What the user chose is applied by the next boot; a driver's reset request is honoured whatever was stored.
  if (Exit == SetupCommitted || Exit == SetupResetRequired) {
    BOOLEAN Stored = Exit == SetupCommitted || Screen.Stored;
    DEBUG((DEBUG_LEVEL_INFO, "%a: %a, resetting\n", MODULE_NAME, Stored ? "settings committed" : "reset asked for"));
    StoredFarewell(&Console, &Screen,
                   Stored ? "HearthSetup: settings committed; resetting\r\n"
                          : "HearthSetup: a reset was asked for, nothing was stored; resetting\r\n");
    BrowserCoreRelease(&Core);
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, NULL);
    // A reset that returns did not happen.
    return EFI_DEVICE_ERROR;
  }
  DEBUG((DEBUG_LEVEL_INFO, "%a: left without saving\n", MODULE_NAME));
  StoredFarewell(&Console, &Screen, "HearthSetup: left without saving\r\n");
  BrowserCoreRelease(&Core);
  if (EFI_ERROR(Screen.CommitStatus)) {
    CHAR8 Line[96];
    PrintAscii(Line, sizeof(Line), "HearthSetup: the commit failed: %r\r\n", Screen.CommitStatus);
    SetupConsoleWriteAscii(&Console, Line);
  }
  return EFI_SUCCESS;
}

static const EFI_GUID mSetupFormGuid = HEARTH_SETUP_FORM_PROTOCOL_GUID;
static EFI_SYSTEM_TABLE *mSystemTable;

static EFI_STATUS EFIAPI Show(HEARTH_SETUP_FORM_PROTOCOL *This) {
  (VOID) This;
  return ShowSetup(mSystemTable);
}

static HEARTH_SETUP_FORM_PROTOCOL mSetupForm = {Show};

extern "C" EFI_STATUS EFIAPI HearthSetupEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  mSystemTable = SystemTable;
  if (FwCfgFlagSet(HEARTH_SETTING_SETUP)) {
    EFI_STATUS Status = ShowSetup(SystemTable);
    // A form that could not be shown now will not be later: the driver goes, and offers nothing.
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_HANDLE Handle = NULL;
  return gBS->InstallProtocolInterface(&Handle, (EFI_GUID *)&mSetupFormGuid, EFI_NATIVE_INTERFACE, &mSetupForm);
}
