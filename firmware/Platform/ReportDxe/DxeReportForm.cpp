// The form section of the DXE report: the platform-setup form set opened by the browser core, as a browser would
// show it, and closed again without a change.
#include <Library/ReportLineLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <Foundation/BrowserCore.h>
#include "DxeReportWriter.h"

// Ends the header begun in Line with a text as its UCS-2 bytes, terminator left out; a missing text is empty.
static VOID SendText(REPORT_LINE *Line, const CHAR16 *Text) {
  UINTN Characters = 0;
  while (Text != NULL && Text[Characters] != 0) {
    Characters++;
  }
  ReportLineSendBytes(Line, (const UINT8 *)Text, Characters * sizeof(CHAR16));
}

static VOID WriteText(REPORT_LINE *Line, const CHAR8 *Keyword, const CHAR16 *Text) {
  ReportLineWord(Line, Keyword);
  SendText(Line, Text);
}

static VOID WriteStatement(REPORT_LINE *Line, const BROWSER_STATEMENT *Statement) {
  ReportLineWord(Line, "statement");
  ReportLineNumber(Line, Statement->QuestionId);
  ReportLineNumber(Line, Statement->OptionCount);
  ReportLineSend(Line);
  WriteText(Line, "prompt", Statement->Prompt);
  WriteText(Line, "help", Statement->Help);
  WriteText(Line, "value", Statement->ValueText);
  for (UINTN Index = 0; Index < Statement->OptionCount; Index++) {
    ReportLineWord(Line, "option");
    ReportLineNumber(Line, Statement->Options[Index].Value);
    SendText(Line, Statement->Options[Index].Text);
  }
}

// Opens the first platform-setup form set: EFI_NOT_FOUND when there is none, another error when one could not be
// read or opened; nothing is left open on an error.
static EFI_STATUS OpenPlatformForm(BROWSER_CORE *Core) {
  BROWSER_FORM_SET *Sets = NULL;
  EFI_STATUS Status = BrowserCorePlatformFormSets(Core, &Sets);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Sets == NULL) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID Guid = Sets->Guid;
  BrowserCoreFreeFormSets(Core->BootServices, Sets);
  Status = BrowserCoreOpen(Core, &Guid);
  if (!EFI_ERROR(Status) && BrowserCoreOpenForm(Core) == NULL) {
    BrowserCoreClose(Core);
    Status = EFI_NOT_FOUND;
  }
  return Status;
}

// A form set that is not there is "form none"; one that is there but could not be read says its status, so a
// failure never reads as an absence.
static VOID WriteNoForm(REPORT_LINE *Line, EFI_STATUS Status) {
  if (Status == EFI_NOT_FOUND) {
    ReportLineWord(Line, "form none");
  } else {
    ReportLineWord(Line, "form unread");
    ReportLineNumber(Line, Status);
  }
  ReportLineSend(Line);
}

VOID HearthDxeReportWriteForm(REPORT_LINE *Line) {
  BROWSER_CORE Core;
  // Without the HII protocols no driver can have published a form (EFI_NOT_FOUND).
  EFI_STATUS Status = BrowserCoreInitialize(&Core, gST, NULL);
  if (EFI_ERROR(Status)) {
    WriteNoForm(Line, Status);
    return;
  }
  Status = OpenPlatformForm(&Core);
  if (EFI_ERROR(Status)) {
    WriteNoForm(Line, Status);
    BrowserCoreRelease(&Core);
    return;
  }
  const BROWSER_FORM *Form = BrowserCoreOpenForm(&Core);
  ReportLineWord(Line, "form");
  ReportLineNumber(Line, Form->StatementCount);
  ReportLineSend(Line);
  WriteText(Line, "title", Core.Open->Title);
  for (UINTN Index = 0; Index < Form->StatementCount; Index++) {
    WriteStatement(Line, &Form->Statements[Index]);
  }
  BrowserCoreClose(&Core);
  BrowserCoreRelease(&Core);
}
