// What the units of SerialConsoleDxe share: the VT100 key decoder and the screen model that turns text output into
// VT100/UTF-8 bytes. Both are free of the port and the services, so that a host test drives them byte by byte.
#pragma once

#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

// COM1, as the platform wires it.
#define SERIAL_CONSOLE_BASE_PORT 0x3F8

// A lone ESC is Esc; one followed within this time by '[' or 'O' starts a key sequence. A terminal sends a
// sequence in one write, so its bytes arrive back to back; a person does not type ESC and '[' this fast.
#define TERMINAL_ESCAPE_TIMEOUT_US 50000
#define TERMINAL_ESCAPE_POLL_US 1000

// Parameter bytes a control sequence may carry; a longer one is no key a terminal sends.
#define TERMINAL_MAX_PARAMETERS 8

typedef enum {
  TerminalGround,
  TerminalEscape,     // ESC seen
  TerminalSs3,        // ESC O
  TerminalCsi,        // ESC [ and its parameters
  TerminalDiscard,    // the rest of a control sequence that is no key
  TerminalCharacter,  // inside a multi-byte UTF-8 character
} TERMINAL_INPUT_STATE;

typedef struct {
  TERMINAL_INPUT_STATE State;
  BOOLEAN AfterCr;  // the last byte was CR, so an LF behind it is the same Enter
  UINT8 Parameters[TERMINAL_MAX_PARAMETERS];
  UINTN ParameterCount;
  UINT32 CodePoint;     // the character being decoded from UTF-8
  UINTN Continuations;  // bytes it still needs
  UINT32 Least;         // the least code point of its length: an overlong form is no character
} TERMINAL_DECODER;

VOID TerminalDecoderReset(TERMINAL_DECODER *Decoder);
// Feeds one byte from the terminal; returns how many keys it completed (0, 1 or 2: an ESC that a byte other than
// '[' or 'O' follows is Esc, then that byte's key), written to Keys.
UINTN TerminalDecodeByte(TERMINAL_DECODER *Decoder, UINT8 Byte, EFI_KEY_DATA Keys[2]);
// TRUE while the decoder holds the start of a sequence or character: more bytes are due.
BOOLEAN TerminalDecoderPending(const TERMINAL_DECODER *Decoder);
// The wait for the rest ran out: a lone ESC becomes Esc (TRUE, in *Key); a cut sequence is dropped.
BOOLEAN TerminalDecodeTimeout(TERMINAL_DECODER *Decoder, EFI_KEY_DATA *Key);

// Where the bytes of the screen go.
typedef VOID (*TERMINAL_SINK)(VOID *Context, const CHAR8 *Bytes, UINTN Count);

#define TERMINAL_MODE_COUNT 2
#define TERMINAL_DEFAULT_ATTRIBUTE EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)

// The screen as the protocol describes it (Mode: the cursor, with a wrap pending once the last column is written,
// as a VT100 keeps it) and where the terminal's own cursor is. The two part after an erase: the terminal's cursor
// stays where the erase began while the protocol's moves over the blanks; the next output brings them together.
typedef struct {
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  BOOLEAN WrapPending;
  TERMINAL_SINK Sink;
  VOID *SinkContext;
  BOOLEAN TerminalKnown;  // where the terminal's cursor is can be reasoned from
  INT32 TerminalColumn;
  INT32 TerminalRow;
  BOOLEAN TerminalWrapPending;
  BOOLEAN TerminalTailBlank;       // the terminal's line is blank from its cursor on (an erase left it so)
  BOOLEAN TerminalDefaultColours;  // the last attribute sent was the terminal's own colours
} TERMINAL_SCREEN;

VOID TerminalScreenInitialize(TERMINAL_SCREEN *Screen, TERMINAL_SINK Sink, VOID *Context);
// Columns and rows of a mode; FALSE for a mode there is not.
BOOLEAN TerminalModeSize(UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
// TRUE for a character OutputString shows (or acts on: CR, LF, backspace).
BOOLEAN TerminalCanShow(CHAR16 Char);
// The UTF-8 form of a character: 1 to 3 bytes in Bytes, their count returned.
UINTN TerminalUtf8(CHAR16 Char, CHAR8 Bytes[3]);
// The protocol's operations on the model; each returns what the protocol member returns.
EFI_STATUS TerminalOutputString(TERMINAL_SCREEN *Screen, const CHAR16 *String);
EFI_STATUS TerminalSetMode(TERMINAL_SCREEN *Screen, UINTN ModeNumber);
EFI_STATUS TerminalSetAttribute(TERMINAL_SCREEN *Screen, UINTN Attribute);
EFI_STATUS TerminalClearScreen(TERMINAL_SCREEN *Screen);
EFI_STATUS TerminalSetCursorPosition(TERMINAL_SCREEN *Screen, UINTN Column, UINTN Row);
EFI_STATUS TerminalEnableCursor(TERMINAL_SCREEN *Screen, BOOLEAN Visible);
