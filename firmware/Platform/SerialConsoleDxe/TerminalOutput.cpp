// Text output as VT100/UTF-8 bytes: UCS-2 as UTF-8 (the box-drawing characters included), CR, LF and backspace as
// the protocol moves the cursor, attributes as SGR colours (the default pair as the terminal's own colours, its
// inverse as reverse video), the cursor moved the cheapest way (CR, CR LF, or a cursor position), and blanks
// that run to the end of a line or of the screen sent as an erase instead of spaces.
#include "SerialConsole.h"

#define ASCII_BS 0x08
#define ASCII_LF 0x0A
#define ASCII_CR 0x0D

// The inverse of the default pair: drawn as reverse video, so that it shows on any terminal's own colours.
#define TERMINAL_INVERSE_ATTRIBUTE EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)

// UEFI's colour numbers (blue 1, green 2, red 4) to SGR's (red 1, green 2, blue 4).
static const CHAR8 mSgrColour[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

static const UINT8 mModeRows[TERMINAL_MODE_COUNT] = {25, 50};
#define TERMINAL_COLUMNS 80

BOOLEAN TerminalModeSize(UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  if (ModeNumber >= TERMINAL_MODE_COUNT) return FALSE;
  *Columns = TERMINAL_COLUMNS;
  *Rows = mModeRows[ModeNumber];
  return TRUE;
}

BOOLEAN TerminalCanShow(CHAR16 Char) {
  if (Char == ASCII_CR || Char == ASCII_LF || Char == ASCII_BS) return TRUE;
  if (Char < 0x20 || (Char >= 0x7F && Char < 0xA0)) return FALSE;
  // Surrogates are halves of what UCS-2 cannot hold; U+FFFE and U+FFFF are no characters.
  return !(Char >= 0xD800 && Char <= 0xDFFF) && Char != 0xFFFE && Char != 0xFFFF;
}

UINTN TerminalUtf8(CHAR16 Char, CHAR8 Bytes[3]) {
  if (Char < 0x80) {
    Bytes[0] = (CHAR8)Char;
    return 1;
  }
  if (Char < 0x800) {
    Bytes[0] = (CHAR8)(0xC0 | (Char >> 6));
    Bytes[1] = (CHAR8)(0x80 | (Char & 0x3F));
    return 2;
  }
  Bytes[0] = (CHAR8)(0xE0 | (Char >> 12));
  Bytes[1] = (CHAR8)(0x80 | ((Char >> 6) & 0x3F));
  Bytes[2] = (CHAR8)(0x80 | (Char & 0x3F));
  return 3;
}

static INT32 Rows(const TERMINAL_SCREEN *Screen) { return mModeRows[Screen->Mode.Mode]; }

static VOID Emit(TERMINAL_SCREEN *Screen, const CHAR8 *Bytes, UINTN Count) {
  Screen->Sink(Screen->SinkContext, Bytes, Count);
}

static VOID EmitText(TERMINAL_SCREEN *Screen, const CHAR8 *Text) {
  UINTN Count = 0;
  while (Text[Count] != '\0') Count++;
  Emit(Screen, Text, Count);
}

static UINTN PutNumber(CHAR8 *At, UINT32 Value) {
  CHAR8 Digits[10];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN Index = 0; Index < Count; Index++) At[Index] = Digits[Count - 1 - Index];
  return Count;
}

VOID TerminalScreenInitialize(TERMINAL_SCREEN *Screen, TERMINAL_SINK Sink, VOID *Context) {
  Screen->Mode.MaxMode = TERMINAL_MODE_COUNT;
  Screen->Mode.Mode = 0;
  Screen->Mode.Attribute = TERMINAL_DEFAULT_ATTRIBUTE;
  Screen->Mode.CursorColumn = 0;
  Screen->Mode.CursorRow = 0;
  Screen->Mode.CursorVisible = TRUE;
  Screen->WrapPending = FALSE;
  Screen->Sink = Sink;
  Screen->SinkContext = Context;
  // Nothing is sent until asked for, and the terminal's cursor is taken to be where the protocol's starts: text
  // written before anything positions the cursor goes on where the terminal's cursor is.
  Screen->TerminalKnown = TRUE;
  Screen->TerminalColumn = 0;
  Screen->TerminalRow = 0;
  Screen->TerminalWrapPending = FALSE;
  Screen->TerminalTailBlank = FALSE;
  Screen->TerminalDefaultColours = TRUE;
}

// The terminal's cursor to (Column, Row), the cheapest way there.
static VOID MoveTerminal(TERMINAL_SCREEN *Screen, INT32 Column, INT32 Row) {
  BOOLEAN Known = Screen->TerminalKnown;
  if (Known && !Screen->TerminalWrapPending && Screen->TerminalColumn == Column && Screen->TerminalRow == Row) {
    return;
  }
  if (Known && Column == 0 && Row == Screen->TerminalRow) {
    EmitText(Screen, "\r");
  } else if (Known && Column == 0 && Row == Screen->TerminalRow + 1) {
    // Row is on the screen, so the terminal's row is not its last: LF moves without scrolling.
    EmitText(Screen, "\r\n");
  } else if (Column == 0 && Row == 0) {
    EmitText(Screen, "\x1b[H");
  } else {
    CHAR8 Sequence[24];
    UINTN Length = 0;
    Sequence[Length++] = 0x1B;
    Sequence[Length++] = '[';
    Length += PutNumber(Sequence + Length, (UINT32)Row + 1);
    Sequence[Length++] = ';';
    Length += PutNumber(Sequence + Length, (UINT32)Column + 1);
    Sequence[Length++] = 'H';
    Emit(Screen, Sequence, Length);
  }
  Screen->TerminalKnown = TRUE;
  Screen->TerminalColumn = Column;
  Screen->TerminalRow = Row;
  Screen->TerminalWrapPending = FALSE;
  Screen->TerminalTailBlank = FALSE;
}

// The screen moves up a line under a cursor on the bottom row: the terminal does so when sent LF on its last row.
static VOID Scroll(TERMINAL_SCREEN *Screen) {
  INT32 Last = Rows(Screen) - 1;
  if (!Screen->TerminalKnown || Screen->TerminalRow != Last) MoveTerminal(Screen, 0, Last);
  EmitText(Screen, "\n");
  Screen->TerminalTailBlank = FALSE;
}

// Before a cell is written: a pending wrap takes the cursor to the start of the next line, scrolling at the bottom.
static VOID TakeWrap(TERMINAL_SCREEN *Screen) {
  if (!Screen->WrapPending) return;
  Screen->WrapPending = FALSE;
  Screen->Mode.CursorColumn = 0;
  if (Screen->Mode.CursorRow + 1 < Rows(Screen)) {
    Screen->Mode.CursorRow++;
  } else {
    Scroll(Screen);
  }
}

// The cursor after a cell: on the next column, or on the last with a wrap pending.
static VOID Advance(BOOLEAN *Pending, INT32 *Column, INT32 Columns) {
  if (*Column + 1 < Columns) {
    (*Column)++;
  } else {
    *Pending = TRUE;
  }
}

static VOID PutChar(TERMINAL_SCREEN *Screen, CHAR16 Char) {
  TakeWrap(Screen);
  MoveTerminal(Screen, Screen->Mode.CursorColumn, Screen->Mode.CursorRow);
  CHAR8 Bytes[3];
  Emit(Screen, Bytes, TerminalUtf8(Char, Bytes));
  Advance(&Screen->WrapPending, &Screen->Mode.CursorColumn, TERMINAL_COLUMNS);
  Screen->TerminalColumn = Screen->Mode.CursorColumn;
  Screen->TerminalWrapPending = Screen->WrapPending;
}

// Erasing gives the cells the background of the current colours, as spaces would: only a black one is the same
// on every terminal, so other backgrounds get their spaces.
static BOOLEAN BlankBackground(const TERMINAL_SCREEN *Screen) { return (Screen->Mode.Attribute & 0x70) == 0; }

// Count spaces from the cursor: a run to the end of the screen is ESC [ J, one to the end of a line ESC [ K; the
// terminal's cursor stays where the erase began, the protocol's goes on as over the spaces.
static VOID PutBlanks(TERMINAL_SCREEN *Screen, UINTN Count) {
  while (Count > 0) {
    if (!BlankBackground(Screen)) {
      PutChar(Screen, u' ');
      Count--;
      continue;
    }
    TakeWrap(Screen);
    INT32 Column = Screen->Mode.CursorColumn;
    INT32 Row = Screen->Mode.CursorRow;
    UINTN ToLineEnd = (UINTN)(TERMINAL_COLUMNS - Column);
    UINTN ToScreenEnd = (UINTN)(Rows(Screen) - 1 - Row) * (UINTN)TERMINAL_COLUMNS + ToLineEnd;
    if (Count < ToLineEnd) {
      for (; Count > 0; Count--) PutChar(Screen, u' ');
      return;
    }
    if (Count == ToScreenEnd) {
      // From the start of the line below an erased tail, the erase may begin where the terminal's cursor is.
      BOOLEAN FromHere =
          Screen->TerminalKnown && Screen->TerminalTailBlank && Column == 0 && Row == Screen->TerminalRow + 1;
      if (!FromHere) MoveTerminal(Screen, Column, Row);
      EmitText(Screen, "\x1b[J");
      Screen->Mode.CursorRow = Rows(Screen) - 1;
      Count = 0;
    } else {
      MoveTerminal(Screen, Column, Row);
      EmitText(Screen, "\x1b[K");
      Count -= ToLineEnd;
    }
    Screen->TerminalTailBlank = TRUE;
    Screen->Mode.CursorColumn = TERMINAL_COLUMNS - 1;
    Screen->WrapPending = TRUE;
  }
}

EFI_STATUS TerminalOutputString(TERMINAL_SCREEN *Screen, const CHAR16 *String) {
  if (String == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN Moved = FALSE;
  for (const CHAR16 *At = String; *At != 0;) {
    CHAR16 Char = *At;
    if (Char == u' ') {
      UINTN Count = 0;
      while (At[Count] == u' ') Count++;
      PutBlanks(Screen, Count);
      At += Count;
      Moved = FALSE;
      continue;
    }
    At++;
    if (!TerminalCanShow(Char)) {
      Status = EFI_WARN_UNKNOWN_GLYPH;
      continue;
    }
    if (Char == ASCII_CR) {
      Screen->Mode.CursorColumn = 0;
      Screen->WrapPending = FALSE;
      Moved = TRUE;
    } else if (Char == ASCII_LF) {
      Screen->WrapPending = FALSE;
      if (Screen->Mode.CursorRow + 1 < Rows(Screen)) {
        Screen->Mode.CursorRow++;
      } else {
        Scroll(Screen);
      }
      Moved = TRUE;
    } else if (Char == ASCII_BS) {
      if (!Screen->WrapPending && Screen->Mode.CursorColumn > 0) Screen->Mode.CursorColumn--;
      Screen->WrapPending = FALSE;
      Moved = TRUE;
    } else {
      PutChar(Screen, Char);
      Moved = FALSE;
    }
  }
  // A cursor moved by the string is shown where it went; after an erase the terminal's stays behind on blanks.
  if (Moved) MoveTerminal(Screen, Screen->Mode.CursorColumn, Screen->Mode.CursorRow);
  return Status;
}

// The SGR sequence of the current attribute. From the terminal's own colours only the difference is sent; Full
// (or other colours before) resets first.
static VOID SendAttribute(TERMINAL_SCREEN *Screen, BOOLEAN Full) {
  UINTN Attribute = (UINTN)Screen->Mode.Attribute;
  if (Attribute == TERMINAL_DEFAULT_ATTRIBUTE) {
    EmitText(Screen, "\x1b[0m");
    Screen->TerminalDefaultColours = TRUE;
    return;
  }
  CHAR8 Sequence[16];
  UINTN Length = 0;
  Sequence[Length++] = 0x1B;
  Sequence[Length++] = '[';
  if (Full || !Screen->TerminalDefaultColours) {
    Sequence[Length++] = '0';
    Sequence[Length++] = ';';
  }
  if (Attribute == TERMINAL_INVERSE_ATTRIBUTE) {
    Sequence[Length++] = '7';
  } else {
    if ((Attribute & EFI_BRIGHT) != 0) {
      Sequence[Length++] = '1';
      Sequence[Length++] = ';';
    }
    Sequence[Length++] = '3';
    Sequence[Length++] = mSgrColour[Attribute & 0x7];
    Sequence[Length++] = ';';
    Sequence[Length++] = '4';
    Sequence[Length++] = mSgrColour[(Attribute >> 4) & 0x7];
  }
  Sequence[Length++] = 'm';
  Emit(Screen, Sequence, Length);
  Screen->TerminalDefaultColours = FALSE;
}

EFI_STATUS TerminalSetAttribute(TERMINAL_SCREEN *Screen, UINTN Attribute) {
  if ((Attribute & ~(UINTN)0x7F) != 0) return EFI_UNSUPPORTED;
  Screen->Mode.Attribute = (INT32)Attribute;
  SendAttribute(Screen, FALSE);
  return EFI_SUCCESS;
}

// The one place where whatever the terminal held before is set right: colours, cursor home, every cell blank.
EFI_STATUS TerminalClearScreen(TERMINAL_SCREEN *Screen) {
  SendAttribute(Screen, TRUE);
  EmitText(Screen, "\x1b[H\x1b[2J");
  Screen->Mode.CursorColumn = 0;
  Screen->Mode.CursorRow = 0;
  Screen->WrapPending = FALSE;
  Screen->TerminalKnown = TRUE;
  Screen->TerminalColumn = 0;
  Screen->TerminalRow = 0;
  Screen->TerminalWrapPending = FALSE;
  Screen->TerminalTailBlank = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS TerminalSetMode(TERMINAL_SCREEN *Screen, UINTN ModeNumber) {
  if (ModeNumber >= TERMINAL_MODE_COUNT) return EFI_UNSUPPORTED;
  Screen->Mode.Mode = (INT32)ModeNumber;
  return TerminalClearScreen(Screen);
}

EFI_STATUS TerminalSetCursorPosition(TERMINAL_SCREEN *Screen, UINTN Column, UINTN Row) {
  if (Column >= (UINTN)TERMINAL_COLUMNS || Row >= (UINTN)Rows(Screen)) return EFI_UNSUPPORTED;
  Screen->Mode.CursorColumn = (INT32)Column;
  Screen->Mode.CursorRow = (INT32)Row;
  Screen->WrapPending = FALSE;
  MoveTerminal(Screen, (INT32)Column, (INT32)Row);
  return EFI_SUCCESS;
}

EFI_STATUS TerminalEnableCursor(TERMINAL_SCREEN *Screen, BOOLEAN Visible) {
  EmitText(Screen, Visible ? "\x1b[?25h" : "\x1b[?25l");
  Screen->Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}
