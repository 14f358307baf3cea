// What the units of HearthSetup share: the system console (ConOut for the screen, ConIn's input-ex for keys) and
// the browser core's setup screen drawn on it.
#pragma once

#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <Foundation/SetupScreen.h>

#define SETUP_COLUMNS 80
#define SETUP_ROWS 24

#define SETUP_NORMAL_ATTRIBUTE EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)
// The selected statement and the highlighted option.
#define SETUP_HIGHLIGHT_ATTRIBUTE EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)

typedef struct {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *In;
  UINTN Columns;  // of the console's current mode
  UINTN Rows;
} SETUP_CONSOLE;

// The system table's console, with the input-ex protocol on its input handle; FALSE when there is none.
BOOLEAN SetupConsoleOpen(SETUP_CONSOLE *Console, EFI_SYSTEM_TABLE *SystemTable);
// Waits for the next key the screen takes; keys of no meaning to it (and any with Shift, Alt or Ctrl) are passed
// over.
SETUP_KEY SetupConsoleReadKey(SETUP_CONSOLE *Console);
VOID SetupConsoleWrite(SETUP_CONSOLE *Console, const CHAR16 *Text);
VOID SetupConsoleWriteAscii(SETUP_CONSOLE *Console, const CHAR8 *Text);

// One whole frame of the screen: the cursor hidden, the rows from the top (the first frame clears the screen
// first), and the rest of the screen blank.
VOID SetupConsoleDrawScreen(SETUP_CONSOLE *Console, SETUP_SCREEN *Screen, BOOLEAN First);
