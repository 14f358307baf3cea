// The setup screen over the browser core, as the host's terminal front end shows it: the form set's title, the
// statements with their prompts and values, the option popup of a one-of, the help of the selected statement, a
// message line and the keys. Drawn as whole VT100 frames of plain lines, so that a raw capture of the serial port
// reads as the screen did.
#include <Platform/FoundationMemory.h>

#include "HearthSetup.h"

// A line of the screen being drawn: ASCII, cut at the screen's width.
typedef struct {
  CHAR8 Chars[SETUP_COLUMNS + 1];
  UINTN Length;
} SCREEN_LINE;

static VOID LineStart(SCREEN_LINE *Line) {
  Line->Length = 0;
  Line->Chars[0] = '\0';
}

static VOID LineAppendChar(SCREEN_LINE *Line, CHAR8 Char) {
  if (Line->Length >= SETUP_COLUMNS) return;
  Line->Chars[Line->Length++] = Char;
  Line->Chars[Line->Length] = '\0';
}

static VOID LineAppendAscii(SCREEN_LINE *Line, const CHAR8 *Text) {
  for (; Text != NULL && *Text != '\0'; Text++) LineAppendChar(Line, *Text);
}

// The terminal speaks ASCII: what lies outside it is shown as '?'.
static CHAR8 Printable(CHAR16 Char) { return Char >= 0x20 && Char < 0x7F ? (CHAR8)Char : '?'; }

static VOID LineAppendText(SCREEN_LINE *Line, const CHAR16 *Text) {
  for (; Text != NULL && *Text != 0; Text++) LineAppendChar(Line, Printable(*Text));
}

static VOID LinePadTo(SCREEN_LINE *Line, UINTN Column) {
  while (Line->Length < Column && Line->Length < SETUP_COLUMNS) LineAppendChar(Line, ' ');
}

static BOOLEAN Selectable(const BROWSER_STATEMENT *Statement) {
  return Statement->QuestionId != 0 &&
         (Statement->Opcode == EFI_IFR_ONE_OF_OP || Statement->Opcode == EFI_IFR_ACTION_OP);
}

// The selection moves by Step to the next selectable statement, wrapping; Step 0 settles on the first one from
// the current.
static VOID Move(SETUP_SCREEN *Screen, INTN Step) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  if (Form == NULL || Form->StatementCount == 0) return;
  UINTN Count = Form->StatementCount;
  UINTN At = Screen->Selected < Count ? Screen->Selected : 0;
  for (UINTN Tries = 0; Tries < Count; Tries++) {
    if (Step == 0 && Selectable(&Form->Statements[At])) break;
    At = Step < 0 ? (At + Count - 1) % Count : (At + 1) % Count;
    if (Selectable(&Form->Statements[At])) break;
  }
  if (Selectable(&Form->Statements[At])) Screen->Selected = At;
}

VOID SetupScreenStart(SETUP_SCREEN *Screen, BROWSER_CORE *Core, const CHAR16 *Title) {
  Screen->Core = Core;
  Screen->Title = Title;
  Screen->Selected = 0;
  Screen->PopupOpen = FALSE;
  Screen->Popup = 0;
  Screen->Message = NULL;
  Screen->Drawn = FALSE;
  Move(Screen, 0);
}

static BROWSER_STATEMENT *SelectedStatement(SETUP_SCREEN *Screen) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  if (Form == NULL || Screen->Selected >= Form->StatementCount) return NULL;
  return &Form->Statements[Screen->Selected];
}

// The commit the setup screen is left by: the platform resets so that the next boot applies it.
static SETUP_EXIT AfterCommit(SETUP_SCREEN *Screen, EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    Screen->Message = "commit failed";
    return SetupStayed;
  }
  Screen->Message = "committed";
  BrowserCoreClose(Screen->Core);
  return SetupCommitted;
}

static SETUP_EXIT PressInPopup(SETUP_SCREEN *Screen, BROWSER_STATEMENT *OneOf, SETUP_KEY Key) {
  UINTN Count = OneOf->OptionCount;
  switch (Key) {
    case SetupKeyUp:
      Screen->Popup = (Screen->Popup + Count - 1) % Count;
      return SetupStayed;
    case SetupKeyDown:
      Screen->Popup = (Screen->Popup + 1) % Count;
      return SetupStayed;
    case SetupKeyEnter: {
      EFI_STATUS Status = BrowserCoreSelectOption(Screen->Core, OneOf->QuestionId, OneOf->Options[Screen->Popup].Value);
      Screen->Message = EFI_ERROR(Status) ? "the choice was refused" : "changed (not yet committed)";
      Screen->PopupOpen = FALSE;
      // A driver's answer to the change may have ended the form.
      return Screen->Core->Open == NULL ? SetupLeft : SetupStayed;
    }
    default:
      Screen->PopupOpen = FALSE;
      return SetupStayed;
  }
}

static SETUP_EXIT PressEnter(SETUP_SCREEN *Screen, BROWSER_STATEMENT *Statement) {
  if (Statement == NULL || !Selectable(Statement)) return SetupStayed;
  if (Statement->Opcode == EFI_IFR_ONE_OF_OP) {
    if (Statement->OptionCount == 0) {
      Screen->Message = "no choices (no graphics modes are known)";
      return SetupStayed;
    }
    Screen->Popup = 0;
    for (UINTN Index = 0; Index < Statement->OptionCount; Index++) {
      if (Statement->Options[Index].Value == Statement->Value) Screen->Popup = Index;
    }
    Screen->PopupOpen = TRUE;
    return SetupStayed;
  }
  BROWSER_ACTION_OUTCOME Outcome;
  BrowserCorePressAction(Screen->Core, Statement->QuestionId, &Outcome);
  if (Outcome.Submitted) Screen->Message = EFI_ERROR(Outcome.SubmitStatus) ? "commit failed" : "committed";
  if (Outcome.ResetRequired) return SetupResetRequired;
  if (!Outcome.Exited) return SetupStayed;
  return Outcome.Submitted && !EFI_ERROR(Outcome.SubmitStatus) ? SetupCommitted : SetupLeft;
}

SETUP_EXIT SetupScreenPress(SETUP_SCREEN *Screen, SETUP_KEY Key) {
  Screen->Message = NULL;
  BROWSER_STATEMENT *Statement = SelectedStatement(Screen);
  if (Screen->PopupOpen && Statement != NULL && Statement->OptionCount != 0) {
    return PressInPopup(Screen, Statement, Key);
  }
  Screen->PopupOpen = FALSE;
  switch (Key) {
    case SetupKeyUp:
      Move(Screen, -1);
      return SetupStayed;
    case SetupKeyDown:
      Move(Screen, 1);
      return SetupStayed;
    case SetupKeyEnter:
      return PressEnter(Screen, Statement);
    case SetupKeyCommit:
      return AfterCommit(Screen, BrowserCoreSubmit(Screen->Core));
    case SetupKeyEscape:
      BrowserCoreDiscard(Screen->Core);
      BrowserCoreClose(Screen->Core);
      Screen->Message = "discarded";
      return SetupLeft;
    default:
      return SetupStayed;
  }
}

// Each line is written whole and the rest of its row cleared, then CR LF; the last row gets no line end, so a
// full screen never scrolls.
static VOID EmitLine(const SCREEN_LINE *Line, BOOLEAN Highlight, BOOLEAN Last) {
  UINTN Length = Line->Length;
  while (Length > 0 && Line->Chars[Length - 1] == ' ') Length--;
  if (Highlight) SerialWriteAscii("\x1b[7m");
  SerialWriteBytes(Line->Chars, Length);
  if (Highlight) SerialWriteAscii("\x1b[0m");
  SerialWriteAscii(Last ? "\x1b[K" : "\x1b[K\r\n");
}

// Word-wraps the help into at most SETUP_HELP_LINES lines; a word longer than the screen is cut.
static UINTN WrapHelp(const CHAR16 *Help, SCREEN_LINE Lines[SETUP_HELP_LINES]) {
  UINTN Count = 0;
  LineStart(&Lines[0]);
  for (const CHAR16 *At = Help; At != NULL && *At != 0;) {
    while (*At == u' ' || *At == u'\t' || *At == u'\r' || *At == u'\n') At++;
    if (*At == 0) break;
    UINTN Word = 0;
    while (At[Word] != 0 && At[Word] != u' ' && At[Word] != u'\t' && At[Word] != u'\r' && At[Word] != u'\n') Word++;
    SCREEN_LINE *Line = &Lines[Count];
    if (Line->Length != 0 && Line->Length + 1 + Word > SETUP_COLUMNS) {
      if (++Count == SETUP_HELP_LINES) return Count;
      Line = &Lines[Count];
      LineStart(Line);
    }
    if (Line->Length != 0) LineAppendChar(Line, ' ');
    for (UINTN Index = 0; Index < Word; Index++) LineAppendChar(Line, Printable(At[Index]));
    At += Word;
  }
  return Lines[Count].Length != 0 ? Count + 1 : Count;
}

VOID SetupScreenDraw(SETUP_SCREEN *Screen) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  BROWSER_STATEMENT *Selected = SelectedStatement(Screen);
  SCREEN_LINE Line;
  // Cursor hidden and home; the first frame clears what the boot left on the screen.
  SerialWriteAscii(Screen->Drawn ? "\x1b[?25l\x1b[H" : "\x1b[?25l\x1b[0m\x1b[H\x1b[2J");
  Screen->Drawn = TRUE;

  UINTN Rows = 0;
  UINTN TitleLength = FoundationTextLength(Screen->Title);
  LineStart(&Line);
  LinePadTo(&Line, TitleLength < SETUP_COLUMNS ? (SETUP_COLUMNS - TitleLength) / 2 : 0);
  LineAppendText(&Line, Screen->Title);
  EmitLine(&Line, FALSE, FALSE);
  LineStart(&Line);
  LinePadTo(&Line, SETUP_COLUMNS);
  for (UINTN Index = 0; Index < SETUP_COLUMNS; Index++) Line.Chars[Index] = '-';
  SCREEN_LINE Rule = Line;
  EmitLine(&Rule, FALSE, FALSE);
  Rows += 2;

  UINTN PromptWidth = 0;
  for (UINTN Index = 0; Form != NULL && Index < Form->StatementCount; Index++) {
    UINTN Length = FoundationTextLength(Form->Statements[Index].Prompt);
    if (Length > PromptWidth) PromptWidth = Length;
  }
  for (UINTN Index = 0; Form != NULL && Index < Form->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &Form->Statements[Index];
    BOOLEAN Current = Statement == Selected && Selectable(Statement);
    LineStart(&Line);
    LineAppendAscii(&Line, Current ? "> " : "  ");
    LineAppendText(&Line, Statement->Prompt);
    if (FoundationTextLength(Statement->ValueText) != 0 || Statement->Opcode == EFI_IFR_ONE_OF_OP) {
      LinePadTo(&Line, 2 + PromptWidth + 2);
      LineAppendChar(&Line, '<');
      LineAppendText(&Line, Statement->ValueText);
      LineAppendChar(&Line, '>');
    }
    EmitLine(&Line, Current, FALSE);
    Rows++;
    if (!Screen->PopupOpen || Statement != Selected) continue;
    for (UINTN Option = 0; Option < Statement->OptionCount; Option++) {
      LineStart(&Line);
      LinePadTo(&Line, PromptWidth + 4);
      LineAppendAscii(&Line, Option == Screen->Popup ? "[*] " : "[ ] ");
      LineAppendText(&Line, Statement->Options[Option].Text);
      EmitLine(&Line, Option == Screen->Popup, FALSE);
      Rows++;
    }
  }

  SCREEN_LINE Help[SETUP_HELP_LINES];
  UINTN HelpLines = WrapHelp(Selected != NULL ? Selected->Help : NULL, Help);
  LineStart(&Line);
  // Blank rows keep the help and the keys at the foot of the screen.
  for (; Rows + 3 + HelpLines < SETUP_ROWS; Rows++) EmitLine(&Line, FALSE, FALSE);
  EmitLine(&Rule, FALSE, FALSE);
  for (UINTN Index = 0; Index < HelpLines; Index++) EmitLine(&Help[Index], FALSE, FALSE);
  LineStart(&Line);
  LineAppendAscii(&Line, Screen->Message);
  EmitLine(&Line, FALSE, FALSE);
  LineStart(&Line);
  LineAppendAscii(&Line, Screen->PopupOpen
                             ? "Up/Down: choose  Enter: select  Esc: cancel"
                             : "Up/Down: move  Enter: open or run  F10: commit and exit  Esc: discard and exit");
  EmitLine(&Line, FALSE, TRUE);
  SerialWriteAscii("\x1b[J");
}
