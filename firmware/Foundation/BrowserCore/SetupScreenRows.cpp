// What the setup screen shows: the form set's title, the statements with their values and the open option list
// (scrolled to keep the selection in view when the screen is short), the selected statement's help, the message
// and every key the screen takes in its current state.
#include "SetupScreenInternal.h"

// The keys of each state, in the order shown; each stays whole on a row.
static const CHAR8 *const mFormKeys[] = {"Up/Down/j/k: move", "Enter: open or run", "F10: commit and exit",
                                         "Esc/q: exit", NULL};
static const CHAR8 *const mOptionKeys[] = {"Up/Down/j/k: choose", "Enter: select", "Esc/q: cancel", NULL};
static const CHAR8 *const mQuestionKeys[] = {"y: discard and exit", "n/Esc: keep editing", "F10: commit and exit",
                                             NULL};

// The screen shorter than its content keeps at least this many lines of statements, before any help.
#define SETUP_SCREEN_MIN_BODY 3

typedef struct {
  UINTN Lines;   // statements, and the options of the open list
  UINTN Focus;   // the line of the selection
  UINTN Anchor;  // the line of the selected statement
  UINTN Body;    // rows the lines get
  UINTN Help;    // rows of help shown
  UINTN Keys;    // rows of keys
  BOOLEAN Foot;  // help, message and keys (not once the form was left)
} LAYOUT;

typedef struct {
  SETUP_ROW *Row;
  UINTN Width;
} WRITER;

static VOID Begin(WRITER *Writer, SETUP_SCREEN *Screen, SETUP_ROW *Row, SETUP_ROW_KIND Kind) {
  Writer->Row = Row;
  Writer->Width = Screen->Columns;
  Row->Kind = Kind;
  Row->Highlight = FALSE;
  Row->Length = 0;
  Row->Text[0] = 0;
}

static VOID Put(WRITER *Writer, CHAR16 Char) {
  SETUP_ROW *Row = Writer->Row;
  if (Row->Length >= Writer->Width) return;
  Row->Text[Row->Length++] = Char;
  Row->Text[Row->Length] = 0;
}

static VOID PutAscii(WRITER *Writer, const CHAR8 *Text) {
  for (; Text != NULL && *Text != '\0'; Text++) Put(Writer, (CHAR16)(UINT8)*Text);
}

static VOID PutText(WRITER *Writer, const CHAR16 *Text, UINTN Length) {
  for (UINTN Index = 0; Text != NULL && Index < Length && Text[Index] != 0; Index++) Put(Writer, Text[Index]);
}

static VOID PadTo(WRITER *Writer, UINTN Column) {
  while (Writer->Row->Length < Column && Writer->Row->Length < Writer->Width) Put(Writer, u' ');
}

static BOOLEAN Space(CHAR16 Char) { return Char == u' ' || Char == u'\t' || Char == u'\r' || Char == u'\n'; }

static UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') Length++;
  return Length;
}

// Word-wraps Text at Width columns into at most SETUP_SCREEN_HELP_LINES rows; returns how many it takes and, when
// Writer is given, writes row Wanted into it. A word longer than a row is cut.
static UINTN WrapHelp(const CHAR16 *Text, UINTN Width, UINTN Wanted, WRITER *Writer) {
  UINTN Line = 0;
  UINTN Used = 0;
  for (const CHAR16 *At = Text; At != NULL && *At != 0;) {
    while (Space(*At)) At++;
    if (*At == 0) break;
    UINTN Word = 0;
    while (At[Word] != 0 && !Space(At[Word])) Word++;
    if (Used != 0 && Used + 1 + Word > Width) {
      if (++Line == SETUP_SCREEN_HELP_LINES) return Line;
      Used = 0;
    }
    if (Writer != NULL && Line == Wanted) {
      if (Used != 0) Put(Writer, u' ');
      PutText(Writer, At, Word);
    }
    Used += (Used != 0 ? 1 : 0) + Word;
    At += Word;
  }
  return Used != 0 ? Line + 1 : Line;
}

static const CHAR8 *const *KeysOf(SETUP_SCREEN *Screen) {
  switch (Screen->Mode) {
    case SetupInOptions:
      return mOptionKeys;
    case SetupInDiscardQuestion:
      return mQuestionKeys;
    default:
      return mFormKeys;
  }
}

// The keys two spaces apart, a new row where the next would not fit; like WrapHelp.
static UINTN WrapKeys(const CHAR8 *const *Keys, UINTN Width, UINTN Wanted, WRITER *Writer) {
  UINTN Line = 0;
  UINTN Used = 0;
  for (; *Keys != NULL; Keys++) {
    UINTN Length = AsciiLength(*Keys);
    if (Used != 0 && Used + 2 + Length > Width) {
      if (++Line == SETUP_SCREEN_KEY_LINES) return Line;
      Used = 0;
    }
    if (Writer != NULL && Line == Wanted) {
      if (Used != 0) PutAscii(Writer, "  ");
      PutAscii(Writer, *Keys);
    }
    Used += (Used != 0 ? 2 : 0) + Length;
  }
  return Used != 0 ? Line + 1 : Line;
}

static VOID Measure(SETUP_SCREEN *Screen, LAYOUT *Layout) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  BROWSER_STATEMENT *Selected = SetupScreenSelected(Screen);
  FoundationFill(Layout, sizeof(*Layout), 0);
  Layout->Lines = Form != NULL ? Form->StatementCount : 0;
  Layout->Anchor = Layout->Focus = Screen->Selected;
  if (Screen->Mode == SetupInOptions && Selected != NULL) {
    Layout->Lines += Selected->OptionCount;
    Layout->Focus = Screen->Selected + 1 + Screen->Option;
  }
  Layout->Foot = Screen->Mode != SetupShowingStored;
  if (Layout->Foot) {
    Layout->Help = WrapHelp(Selected != NULL ? Selected->Help : NULL, Screen->Columns, 0, NULL);
    Layout->Keys = WrapKeys(KeysOf(Screen), Screen->Columns, 0, NULL);
  }
  if (Screen->Rows == 0) {
    Layout->Body = Layout->Lines;
    return;
  }
  // Title and rule above, rule, message and keys below.
  UINTN Fixed = 3 + (Layout->Foot ? 1 + Layout->Keys : 0);
  UINTN Least = Layout->Lines < SETUP_SCREEN_MIN_BODY ? Layout->Lines : SETUP_SCREEN_MIN_BODY;
  if (Least == 0) Least = 1;
  UINTN Room = Screen->Rows > Fixed + Least ? Screen->Rows - Fixed - Least : 0;
  if (Layout->Help > Room) Layout->Help = Room;
  Layout->Body = Screen->Rows > Fixed + Layout->Help ? Screen->Rows - Fixed - Layout->Help : 1;
}

VOID SetupScreenScroll(SETUP_SCREEN *Screen) {
  LAYOUT Layout;
  Measure(Screen, &Layout);
  if (Layout.Lines <= Layout.Body) {
    Screen->Top = 0;
    return;
  }
  if (Layout.Focus < Screen->Top) Screen->Top = Layout.Focus;
  if (Layout.Focus >= Screen->Top + Layout.Body) Screen->Top = Layout.Focus - Layout.Body + 1;
  // An open list keeps its statement in view when both fit.
  if (Layout.Anchor < Screen->Top && Layout.Focus - Layout.Anchor < Layout.Body) Screen->Top = Layout.Anchor;
  if (Screen->Top > Layout.Lines - Layout.Body) Screen->Top = Layout.Lines - Layout.Body;
}

UINTN SetupScreenRowCount(SETUP_SCREEN *Screen) {
  LAYOUT Layout;
  Measure(Screen, &Layout);
  return 3 + Layout.Body + (Layout.Foot ? Layout.Help + 1 + Layout.Keys : 0);
}

static UINTN PromptWidth(BROWSER_FORM *Form) {
  UINTN Width = 0;
  for (UINTN Index = 0; Form != NULL && Index < Form->StatementCount; Index++) {
    UINTN Length = FoundationTextLength(Form->Statements[Index].Prompt);
    if (Length > Width) Width = Length;
  }
  return Width;
}

// Line Line of the statements and options: the statement's prompt and value behind the longest prompt, or an
// option under the values.
static VOID BodyLine(SETUP_SCREEN *Screen, UINTN Line, WRITER *Writer) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  UINTN Width = PromptWidth(Form);
  for (UINTN Index = 0; Form != NULL && Index < Form->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &Form->Statements[Index];
    if (Line == 0) {
      BOOLEAN Selected = SetupScreenIsSelected(Screen, Index);
      Writer->Row->Kind = SetupRowStatement;
      Writer->Row->Highlight = Selected;
      PutAscii(Writer, Selected ? "> " : "  ");
      PutText(Writer, Statement->Prompt, FoundationTextLength(Statement->Prompt));
      if (FoundationTextLength(Statement->ValueText) != 0 || Statement->Opcode == EFI_IFR_ONE_OF_OP) {
        PadTo(Writer, 2 + Width + 2);
        Put(Writer, u'<');
        PutText(Writer, Statement->ValueText, FoundationTextLength(Statement->ValueText));
        Put(Writer, u'>');
      }
      return;
    }
    Line--;
    if (Screen->Mode != SetupInOptions || Index != Screen->Selected) continue;
    if (Line < Statement->OptionCount) {
      Writer->Row->Kind = SetupRowOption;
      Writer->Row->Highlight = Line == Screen->Option;
      PadTo(Writer, Width + 4);
      PutAscii(Writer, Line == Screen->Option ? "[*] " : "[ ] ");
      const CHAR16 *Text = Statement->Options[Line].Text;
      PutText(Writer, Text, FoundationTextLength(Text));
      return;
    }
    Line -= Statement->OptionCount;
  }
}

// A rule, with a word on the lines cut off beyond it.
static VOID Rule(WRITER *Writer, BOOLEAN More, const CHAR8 *Where) {
  Writer->Row->Kind = SetupRowRule;
  if (More) {
    PutAscii(Writer, "-- more ");
    PutAscii(Writer, Where);
    PutAscii(Writer, " ");
  }
  while (Writer->Row->Length < Writer->Width) Put(Writer, u'-');
}

static VOID Hex(WRITER *Writer, UINT64 Value) {
  PutAscii(Writer, "0x");
  BOOLEAN Started = FALSE;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINTN Digit = (UINTN)(Value >> Shift) & 0xF;
    if (Digit == 0 && !Started && Shift != 0) continue;
    Started = TRUE;
    Put(Writer, (CHAR16) "0123456789ABCDEF"[Digit]);
  }
}

static VOID MessageLine(SETUP_SCREEN *Screen, WRITER *Writer) {
  Writer->Row->Kind = SetupRowMessage;
  PutAscii(Writer, Screen->Message);
  if (Screen->Message == NULL || !EFI_ERROR(Screen->MessageStatus)) return;
  PutAscii(Writer, ": ");
  if (Screen->StatusName == NULL) {
    Hex(Writer, Screen->MessageStatus);
    return;
  }
  CHAR8 Name[64];
  Name[0] = '\0';
  Screen->StatusName(Screen->MessageStatus, Name, sizeof(Name));
  Name[sizeof(Name) - 1] = '\0';
  PutAscii(Writer, Name);
}

VOID SetupScreenRow(SETUP_SCREEN *Screen, UINTN Row, SETUP_ROW *Out) {
  LAYOUT Layout;
  Measure(Screen, &Layout);
  WRITER Writer;
  Begin(&Writer, Screen, Out, SetupRowBlank);
  if (Row == 0) {
    const CHAR16 *Title = Screen->Core->Open != NULL ? Screen->Core->Open->Title : NULL;
    UINTN Length = FoundationTextLength(Title);
    Out->Kind = SetupRowTitle;
    PadTo(&Writer, Length < Screen->Columns ? (Screen->Columns - Length) / 2 : 0);
    PutText(&Writer, Title, Length);
    return;
  }
  if (Row == 1) return Rule(&Writer, Screen->Top > 0, "above");
  Row -= 2;
  if (Row < Layout.Body) {
    if (Screen->Top + Row < Layout.Lines) BodyLine(Screen, Screen->Top + Row, &Writer);
    return;
  }
  Row -= Layout.Body;
  if (Row == 0) return Rule(&Writer, Screen->Top + Layout.Body < Layout.Lines, "below");
  Row--;
  if (!Layout.Foot) return;
  if (Row < Layout.Help) {
    BROWSER_STATEMENT *Selected = SetupScreenSelected(Screen);
    Out->Kind = SetupRowHelp;
    WrapHelp(Selected != NULL ? Selected->Help : NULL, Screen->Columns, Row, &Writer);
    return;
  }
  Row -= Layout.Help;
  if (Row == 0) return MessageLine(Screen, &Writer);
  Row--;
  if (Row < Layout.Keys) {
    Out->Kind = SetupRowKeys;
    WrapKeys(KeysOf(Screen), Screen->Columns, Row, &Writer);
  }
}
