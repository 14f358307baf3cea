// The setup screen on the console: the browser core's rows drawn as whole frames, each row from its line's start
// with the rest of the line blank, so that a raw capture of the terminal reads as the screen did.
#include <Library/UefiBootServicesTableLib.h>

#include "HearthSetup.h"

static const EFI_GUID mInputExGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;

// Blanks for the rest of a line or of the screen, written in one string so that the console may erase instead.
#define SETUP_MAX_BLANKS 4096
static CHAR16 mBlanks[SETUP_MAX_BLANKS + 1];

BOOLEAN SetupConsoleOpen(SETUP_CONSOLE *Console, EFI_SYSTEM_TABLE *SystemTable) {
  Console->Out = SystemTable->ConOut;
  Console->In = NULL;
  if (Console->Out == NULL || SystemTable->ConsoleInHandle == NULL) return FALSE;
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(SystemTable->ConsoleInHandle, (EFI_GUID *)&mInputExGuid, &Interface))) {
    return FALSE;
  }
  Console->In = (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *)Interface;
  if (EFI_ERROR(
          Console->Out->QueryMode(Console->Out, (UINTN)Console->Out->Mode->Mode, &Console->Columns, &Console->Rows))) {
    Console->Columns = SETUP_COLUMNS;
    Console->Rows = SETUP_ROWS;
  }
  return TRUE;
}

VOID SetupConsoleWrite(SETUP_CONSOLE *Console, const CHAR16 *Text) {
  Console->Out->OutputString(Console->Out, (CHAR16 *)Text);
}

VOID SetupConsoleWriteAscii(SETUP_CONSOLE *Console, const CHAR8 *Text) {
  CHAR16 Line[128];
  while (*Text != '\0') {
    UINTN Length = 0;
    for (; Text[Length] != '\0' && Length + 1 < ARRAY_SIZE(Line); Length++) Line[Length] = (CHAR16)(UINT8)Text[Length];
    Line[Length] = 0;
    SetupConsoleWrite(Console, Line);
    Text += Length;
  }
}

static VOID Blanks(SETUP_CONSOLE *Console, UINTN Count) {
  if (Count == 0) return;
  if (Count > SETUP_MAX_BLANKS) Count = SETUP_MAX_BLANKS;
  for (UINTN Index = 0; Index < Count; Index++) mBlanks[Index] = u' ';
  mBlanks[Count] = 0;
  SetupConsoleWrite(Console, mBlanks);
}

// Each row from its line's start, the highlighted part in reverse video and the rest of the line blank.
static VOID EmitRow(SETUP_CONSOLE *Console, const SETUP_ROW *Row, UINTN Line) {
  UINTN Length = Row->Length;
  while (Length > 0 && Row->Text[Length - 1] == u' ') Length--;
  CHAR16 Text[SETUP_SCREEN_MAX_COLUMNS + 1];
  for (UINTN Index = 0; Index < Length; Index++) Text[Index] = Row->Text[Index];
  Text[Length] = 0;
  Console->Out->SetCursorPosition(Console->Out, 0, Line);
  if (Row->Highlight) Console->Out->SetAttribute(Console->Out, SETUP_HIGHLIGHT_ATTRIBUTE);
  SetupConsoleWrite(Console, Text);
  if (Row->Highlight) Console->Out->SetAttribute(Console->Out, SETUP_NORMAL_ATTRIBUTE);
  Blanks(Console, Console->Columns > Length ? Console->Columns - Length : 0);
}

VOID SetupConsoleDrawScreen(SETUP_CONSOLE *Console, SETUP_SCREEN *Screen, BOOLEAN First) {
  Console->Out->EnableCursor(Console->Out, FALSE);
  // The first frame clears what the boot left on the screen.
  if (First) Console->Out->ClearScreen(Console->Out);
  UINTN Count = SetupScreenRowCount(Screen);
  if (Count > Console->Rows) Count = Console->Rows;
  for (UINTN Index = 0; Index < Count; Index++) {
    SETUP_ROW Row;
    SetupScreenRow(Screen, Index, &Row);
    EmitRow(Console, &Row, Index);
  }
  Blanks(Console, (Console->Rows - Count) * Console->Columns);
}
