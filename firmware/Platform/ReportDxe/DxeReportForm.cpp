// The form section of the DXE report: the platform-setup form set opened by the browser core, as a browser would
// show it, and closed again without a change.
#include <Library/ReportLineLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "BrowserCore.h"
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

// Opens the first platform-setup form set; FALSE leaves nothing open.
static BOOLEAN OpenPlatformForm(BROWSER_CORE *Core) {
  BROWSER_FORM_SET *Sets = NULL;
  if (EFI_ERROR(BrowserCorePlatformFormSets(Core, &Sets)) || Sets == NULL) {
    return FALSE;
  }
  EFI_GUID Guid = Sets->Guid;
  BrowserCoreFreeFormSets(Core->BootServices, Sets);
  return !EFI_ERROR(BrowserCoreOpen(Core, &Guid)) && BrowserCoreOpenForm(Core) != NULL;
}

VOID HearthDxeReportWriteForm(REPORT_LINE *Line) {
  BROWSER_CORE Core;
  if (EFI_ERROR(BrowserCoreInitialize(&Core, gST, NULL))) {
    ReportLineWord(Line, "form none");
    ReportLineSend(Line);
    return;
  }
  if (!OpenPlatformForm(&Core)) {
    ReportLineWord(Line, "form none");
    ReportLineSend(Line);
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
