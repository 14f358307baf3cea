// The setup screen on the serial port: the browser core's rows drawn as whole VT100 frames of plain lines, so that a
// raw capture of the port reads as the screen did.
#include "HearthSetup.h"

// The terminal speaks ASCII: what lies outside it is shown as '?'.
static CHAR8 Printable(CHAR16 Char) { return Char >= 0x20 && Char < 0x7F ? (CHAR8)Char : '?'; }

// Each row is written whole and the rest of its line cleared, then CR LF; the last row gets no line end, so a full
// screen never scrolls.
static VOID EmitRow(const SETUP_ROW *Row, BOOLEAN Last) {
  UINTN Length = Row->Length;
  while (Length > 0 && Row->Text[Length - 1] == u' ') Length--;
  CHAR8 Line[SETUP_SCREEN_MAX_COLUMNS];
  for (UINTN Index = 0; Index < Length; Index++) Line[Index] = Printable(Row->Text[Index]);
  if (Row->Highlight) SerialWriteAscii("\x1b[7m");
  SerialWriteBytes(Line, Length);
  if (Row->Highlight) SerialWriteAscii("\x1b[0m");
  SerialWriteAscii(Last ? "\x1b[K" : "\x1b[K\r\n");
}

VOID SerialDrawScreen(SETUP_SCREEN *Screen, BOOLEAN First) {
  // Cursor hidden and home; the first frame clears what the boot left on the screen.
  SerialWriteAscii(First ? "\x1b[?25l\x1b[0m\x1b[H\x1b[2J" : "\x1b[?25l\x1b[H");
  UINTN Count = SetupScreenRowCount(Screen);
  for (UINTN Index = 0; Index < Count; Index++) {
    SETUP_ROW Row;
    SetupScreenRow(Screen, Index, &Row);
    EmitRow(&Row, Index + 1 == Count);
  }
  SerialWriteAscii("\x1b[J");
}
