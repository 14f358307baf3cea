// The setup screen over the browser core: which statement is selected, the option list of a one-of, the question
// asked before a pending change is discarded, the scroll offset that keeps the selection in view, the message and
// the keys, and how the user left. Keys go in, rows of text come out; a front end only reads keys and draws the
// rows, so the host's terminal and the firmware's serial port show the same screen and answer keys alike.
// Freestanding, with no memory of its own: it keeps nothing but indexes into the core's open form.
#pragma once

#include <Foundation/BrowserCore.h>

// A row is cut at this many columns; a wider terminal gets the rows padded by its front end.
#define SETUP_SCREEN_MAX_COLUMNS 256
// The help of the selected statement takes at most this many rows; the keys as many as a state has keys, so that
// a narrow screen still shows each of them.
#define SETUP_SCREEN_HELP_LINES 3
#define SETUP_SCREEN_KEY_LINES 4

typedef enum {
  SetupKeyNone,
  SetupKeyUp,    // also k
  SetupKeyDown,  // also j
  SetupKeyLeft,
  SetupKeyRight,
  SetupKeyEnter,
  SetupKeyCommit,  // F10
  SetupKeyEscape,
  SetupKeyQuit,  // q
  SetupKeyYes,   // y
  SetupKeyNo,    // n
} SETUP_KEY;

typedef enum {
  SetupInForm,
  SetupInOptions,          // the option list of the selected one-of is open
  SetupInDiscardQuestion,  // Esc or q with a change pending: discard it and leave?
  SetupShowingStored,      // the form reopened after the user left, as it is stored
} SETUP_MODE;

// How the user left the form.
typedef enum {
  SetupStayed,
  SetupCommitted,      // left, and something was stored on the way (the platform applies it at the next boot)
  SetupLeft,           // left with nothing stored: nothing changed, a change discarded, or the form ended by its driver
  SetupResetRequired,  // a driver asked for a reset; what was pending is dropped, Stored says if anything was kept
} SETUP_EXIT;

// Writes the name of a status (as the firmware formatter's %r does) into Buffer; the screen shows it behind a
// message about a failure.
typedef VOID (*SETUP_STATUS_NAME)(EFI_STATUS Status, CHAR8 *Buffer, UINTN Size);

typedef struct {
  BROWSER_CORE *Core;
  EFI_GUID FormSet;  // the form set shown, to reopen it as stored
  SETUP_STATUS_NAME StatusName;
  UINTN Columns;
  UINTN Rows;  // 0: as many as the screen's content needs, nothing scrolls
  SETUP_MODE Mode;
  UINTN Selected;  // index into the open form's statements
  UINTN Option;    // the highlighted option while the option list is open
  UINTN Top;       // the first line of the statements and options shown
  const CHAR8 *Message;
  EFI_STATUS MessageStatus;  // an error is named behind the message
  // The session so far.
  SETUP_EXIT Exit;
  BOOLEAN Stored;           // a commit (or an action's configuration) stored something
  BOOLEAN Discarded;        // a pending change was dropped on the way out
  EFI_STATUS CommitStatus;  // the last commit's failure, while its change is still not stored
} SETUP_SCREEN;

// Starts on the core's open form set, its first selectable statement selected, 80 by 24. StatusName may be NULL
// (statuses are then shown in hex).
VOID SetupScreenStart(SETUP_SCREEN *Screen, BROWSER_CORE *Core, SETUP_STATUS_NAME StatusName);
// The key a typed letter is: vi's j and k for Down and Up, q to leave, y and n to answer the screen's question;
// SetupKeyNone for any other character.
SETUP_KEY SetupScreenLetterKey(CHAR16 Letter);
VOID SetupScreenResize(SETUP_SCREEN *Screen, UINTN Columns, UINTN Rows);
// Acts on one key; anything but SetupStayed means the form has been left (and closed).
SETUP_EXIT SetupScreenPress(SETUP_SCREEN *Screen, SETUP_KEY Key);
// Leaves at once without asking, dropping what is pending: the key script ran out, the terminal was interrupted.
SETUP_EXIT SetupScreenAbandon(SETUP_SCREEN *Screen);
// Questions of the open form set whose value differs from the stored one.
UINTN SetupScreenPending(SETUP_SCREEN *Screen);
// The selected statement, or NULL.
BROWSER_STATEMENT *SetupScreenSelected(SETUP_SCREEN *Screen);

// Once the form has been left: reopens the form set, so that the rows show it as stored (no selection, no keys);
// SetupScreenEnd closes it again.
EFI_STATUS SetupScreenShowStored(SETUP_SCREEN *Screen);
VOID SetupScreenEnd(SETUP_SCREEN *Screen);

typedef enum {
  SetupRowBlank,
  SetupRowTitle,
  SetupRowRule,
  SetupRowStatement,
  SetupRowOption,
  SetupRowHelp,
  SetupRowMessage,
  SetupRowKeys,
} SETUP_ROW_KIND;

typedef struct {
  SETUP_ROW_KIND Kind;
  BOOLEAN Highlight;  // the selected statement and the highlighted option, drawn in reverse video
  UINTN Length;
  CHAR16 Text[SETUP_SCREEN_MAX_COLUMNS + 1];
} SETUP_ROW;

// The rows of the screen as it is now: exactly Rows of them when Rows is set and large enough for the title, the
// rules, one line of statements, the message and the keys.
UINTN SetupScreenRowCount(SETUP_SCREEN *Screen);
VOID SetupScreenRow(SETUP_SCREEN *Screen, UINTN Row, SETUP_ROW *Out);
