// The setup screen's answers to keys: moving the selection, the option list, commits and leaving, with what each
// stored or dropped. What the screen shows for that state is SetupScreenRows.cpp's.
#include "SetupScreenInternal.h"

// Runs the setup screen as a state machine: SetupScreenPress hands each key to the handler for the
// current Mode, which is the form, the open option list or the discard question. The handlers move
// the selection, set the message and call the browser core to change, submit or discard answers.
// SETUP_SCREEN carries the state from key to key; once Exit is no longer SetupStayed, further keys
// just return it. SetupScreenStart comes first and SetupScreenEnd last, and SetupScreenShowStored
// may reopen the form set in between for display.
static BOOLEAN Selectable(const BROWSER_STATEMENT *Statement) {
  return Statement->QuestionId != 0 &&
         (Statement->Opcode == EFI_IFR_ONE_OF_OP || Statement->Opcode == EFI_IFR_ACTION_OP);
}

// A form without one-ofs and actions shows no selection, although Selected still holds an index.
BOOLEAN SetupScreenIsSelected(SETUP_SCREEN *Screen, UINTN Index) {
  BROWSER_STATEMENT *Selected = SetupScreenSelected(Screen);
  return Screen->Mode != SetupShowingStored && Selected != NULL && Index == Screen->Selected && Selectable(Selected);
}

// NULL when no form is open or the index lies past its statements, so callers have to test the
// result.
BROWSER_STATEMENT *SetupScreenSelected(SETUP_SCREEN *Screen) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  if (Form == NULL || Screen->Selected >= Form->StatementCount) return NULL;
  return &Form->Statements[Screen->Selected];
}

// Counts over all forms of the open set, not just the one on screen, so a change made on another
// form also brings up the discard question. Without an open set the count is 0.
UINTN SetupScreenPending(SETUP_SCREEN *Screen) {
  BROWSER_FORM_SET *Set = Screen->Core->Open;
  UINTN Count = 0;
  for (UINTN Form = 0; Set != NULL && Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      if (Set->Forms[Form].Statements[Index].Changed) Count++;
    }
  }
  return Count;
}

// The selection moves by Step to the next selectable statement, wrapping; Step 0 settles on the first one from
// the current.
static VOID Move(SETUP_SCREEN *Screen, INTN Step) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Screen->Core);
  if (Form == NULL || Form->StatementCount == 0) return;
  UINTN Count = Form->StatementCount;
  UINTN At = Screen->Selected < Count ? Screen->Selected : 0;
  // One full turn at most: if nothing in the form can be selected, the loop still ends and
  // Selected keeps its value.
  for (UINTN Tries = 0; Tries < Count; Tries++) {
    if (Step == 0 && Selectable(&Form->Statements[At])) break;
    // Count is added before 1 is taken off because UINTN would wrap below zero: with 4 statements,
    // moving up from 0 gives 3.
    At = Step < 0 ? (At + Count - 1) % Count : (At + 1) % Count;
    if (Selectable(&Form->Statements[At])) break;
  }
  if (Selectable(&Form->Statements[At])) Screen->Selected = At;
}

VOID SetupScreenStart(SETUP_SCREEN *Screen, BROWSER_CORE *Core, SETUP_STATUS_NAME StatusName) {
  FoundationFill(Screen, sizeof(*Screen), 0);
  Screen->Core = Core;
  // Leaving closes the form set, so its GUID is kept for SetupScreenShowStored to open it again.
  if (Core->Open != NULL) Screen->FormSet = Core->Open->Guid;
  Screen->StatusName = StatusName;
  Screen->Columns = 80;
  Screen->Rows = 24;
  Screen->Mode = SetupInForm;
  Screen->Exit = SetupStayed;
  Screen->CommitStatus = EFI_SUCCESS;
  Screen->MessageStatus = EFI_SUCCESS;
  // Comes last because it reads the form through Core and starts from the zeroed Selected.
  Move(Screen, 0);
}

SETUP_KEY SetupScreenLetterKey(CHAR16 Letter) {
  switch (Letter) {
    case u'j':
      return SetupKeyDown;
    case u'k':
      return SetupKeyUp;
    case u'q':
      return SetupKeyQuit;
    case u'y':
      return SetupKeyYes;
    case u'n':
      return SetupKeyNo;
    default:
      return SetupKeyNone;
  }
}

// Rows may be 0, which the layout takes as a screen of unlimited height. A new size can push the
// selection out of view, hence the scroll.
VOID SetupScreenResize(SETUP_SCREEN *Screen, UINTN Columns, UINTN Rows) {
  Screen->Columns = Columns < SETUP_SCREEN_MAX_COLUMNS ? Columns : SETUP_SCREEN_MAX_COLUMNS;
  Screen->Rows = Rows;
  SetupScreenScroll(Screen);
}

// The pointer is kept, so Message must outlive the call. An error status is shown behind the text;
// with EFI_SUCCESS the text stands alone.
static VOID Say(SETUP_SCREEN *Screen, const CHAR8 *Message, EFI_STATUS Status) {
  Screen->Message = Message;
  Screen->MessageStatus = Status;
}

// The form is left; whatever was stored on the way decides how.
static SETUP_EXIT Leave(SETUP_SCREEN *Screen) {
  BrowserCoreClose(Screen->Core);
  Screen->Mode = SetupInForm;
  // Stored may stem from an action pressed earlier, so a form left by discarding later changes
  // still reports SetupCommitted, with Discarded set beside it.
  Screen->Exit = Screen->Stored ? SetupCommitted : SetupLeft;
  return Screen->Exit;
}

// F10: the pending changes are submitted and the form is left; a commit that fails keeps the form and the change,
// so that the user may try again or leave knowing nothing was stored.
static SETUP_EXIT Commit(SETUP_SCREEN *Screen) {
  // F10 also works from the discard question, which has to close even if the submit fails.
  Screen->Mode = SetupInForm;
  if (SetupScreenPending(Screen) == 0) {
    Say(Screen, Screen->Stored ? "nothing changed since the last commit" : "nothing changed", EFI_SUCCESS);
    return Leave(Screen);
  }
  EFI_STATUS Status = BrowserCoreSubmit(Screen->Core);
  if (EFI_ERROR(Status)) {
    Say(Screen, "commit failed", Status);
    // The next key clears the message, but CommitStatus keeps the error until a later commit
    // succeeds.
    Screen->CommitStatus = Status;
    return SetupStayed;
  }
  Say(Screen, "committed", EFI_SUCCESS);
  Screen->Stored = TRUE;
  Screen->CommitStatus = EFI_SUCCESS;
  return Leave(Screen);
}

// Esc or q: with nothing pending the form is left at once; a pending change is not dropped without asking.
static SETUP_EXIT Exit(SETUP_SCREEN *Screen) {
  UINTN Pending = SetupScreenPending(Screen);
  if (Pending != 0) {
    Screen->Mode = SetupInDiscardQuestion;
    Say(Screen, Pending == 1 ? "discard the pending change and exit?" : "discard the pending changes and exit?",
        EFI_SUCCESS);
    return SetupStayed;
  }
  Say(Screen, Screen->Stored ? "nothing changed since the last commit" : "nothing changed", EFI_SUCCESS);
  return Leave(Screen);
}

static SETUP_EXIT Discard(SETUP_SCREEN *Screen) {
  BrowserCoreDiscard(Screen->Core);
  Screen->Discarded = TRUE;
  Say(Screen, "discarded", EFI_SUCCESS);
  return Leave(Screen);
}

static SETUP_EXIT OpenOptions(SETUP_SCREEN *Screen, BROWSER_STATEMENT *OneOf) {
  if (OneOf->OptionCount == 0) {
    Say(Screen, "this question has no choices", EFI_SUCCESS);
    return SetupStayed;
  }
  Screen->Option = 0;
  for (UINTN Index = 0; Index < OneOf->OptionCount; Index++) {
    // The list opens on the current value. If several options share it the last one wins, and if
    // none has it the first option is highlighted.
    if (OneOf->Options[Index].Value == OneOf->Value) Screen->Option = Index;
  }
  Screen->Mode = SetupInOptions;
  return SetupStayed;
}

// An action's press, told by what its driver asked for and what that stored or dropped.
static SETUP_EXIT PressAction(SETUP_SCREEN *Screen, BROWSER_STATEMENT *Action) {
  // Counted before the press, because afterwards the changes may already be submitted or dropped.
  UINTN Before = SetupScreenPending(Screen);
  BROWSER_ACTION_OUTCOME Outcome;
  BrowserCorePressAction(Screen->Core, Action->QuestionId, &Outcome);
  // The action's own configuration is stored when it is routed, whatever its driver answers after.
  if (Outcome.ConfigRouted && !EFI_ERROR(Outcome.ConfigStatus)) Screen->Stored = TRUE;
  if (Outcome.ConfigRouted && EFI_ERROR(Outcome.ConfigStatus)) {
    Say(Screen, "the action failed", Outcome.ConfigStatus);
  } else if (EFI_ERROR(Outcome.CallbackStatus) && Outcome.CallbackStatus != EFI_UNSUPPORTED) {
    Say(Screen, "the action failed", Outcome.CallbackStatus);
  }
  // These messages replace the ones above, so a failed commit is shown in place of a failed
  // callback. A submit with nothing pending beforehand does not count as stored.
  if (Outcome.Submitted && EFI_ERROR(Outcome.SubmitStatus)) {
    Say(Screen, "commit failed", Outcome.SubmitStatus);
    Screen->CommitStatus = Outcome.SubmitStatus;
  } else if (Outcome.Submitted && Before != 0) {
    Say(Screen, "committed", EFI_SUCCESS);
    Screen->Stored = TRUE;
    Screen->CommitStatus = EFI_SUCCESS;
  } else if (Outcome.Submitted) {
    Say(Screen, Screen->Stored ? "nothing changed since the last commit" : "nothing changed", EFI_SUCCESS);
  }
  if (Outcome.ResetRequired) {
    // The core drops what is pending before the reset.
    Screen->Discarded = Before != 0 && !(Outcome.Submitted && !EFI_ERROR(Outcome.SubmitStatus));
    Say(Screen, "a reset was asked for", EFI_SUCCESS);
    // Exit is set directly, since Leave would report SetupCommitted or SetupLeft and the request
    // for a reset would be lost.
    Screen->Exit = SetupResetRequired;
    return Screen->Exit;
  }
  if (!Outcome.Exited) return SetupStayed;
  if (!Outcome.Submitted) {
    Screen->Discarded = Before != 0;
    Say(Screen, Before != 0 ? "discarded" : "nothing changed", EFI_SUCCESS);
  }
  return Leave(Screen);
}

static SETUP_EXIT PressInForm(SETUP_SCREEN *Screen, SETUP_KEY Key) {
  BROWSER_STATEMENT *Statement = SetupScreenSelected(Screen);
  switch (Key) {
    case SetupKeyUp:
      Move(Screen, -1);
      return SetupStayed;
    case SetupKeyDown:
      Move(Screen, 1);
      return SetupStayed;
    case SetupKeyEnter:
      // The selection can rest on a plain text when the form has nothing to select; Enter then
      // does nothing.
      if (Statement == NULL || !Selectable(Statement)) return SetupStayed;
      return Statement->Opcode == EFI_IFR_ONE_OF_OP ? OpenOptions(Screen, Statement) : PressAction(Screen, Statement);
    case SetupKeyCommit:
      return Commit(Screen);
    case SetupKeyEscape:
    case SetupKeyQuit:
      return Exit(Screen);
    default:
      return SetupStayed;
  }
}

static SETUP_EXIT PressInOptions(SETUP_SCREEN *Screen, SETUP_KEY Key) {
  BROWSER_STATEMENT *OneOf = SetupScreenSelected(Screen);
  // Without options the remainders below would divide by zero, so the list is closed instead.
  if (OneOf == NULL || OneOf->OptionCount == 0) {
    Screen->Mode = SetupInForm;
    return SetupStayed;
  }
  UINTN Count = OneOf->OptionCount;
  switch (Key) {
    case SetupKeyUp:
      // Wraps like Move: with 3 options, up from 0 gives 2.
      Screen->Option = (Screen->Option + Count - 1) % Count;
      return SetupStayed;
    case SetupKeyDown:
      Screen->Option = (Screen->Option + 1) % Count;
      return SetupStayed;
    case SetupKeyEnter: {
      Screen->Mode = SetupInForm;
      // OneOf is read for the arguments and not again after the call, since the form it belongs to
      // may be closed by then.
      EFI_STATUS Status =
          BrowserCoreSelectOption(Screen->Core, OneOf->QuestionId, OneOf->Options[Screen->Option].Value);
      // A driver's answer to the change may have ended the form.
      if (Screen->Core->Open == NULL) {
        Screen->Exit = Screen->Stored ? SetupCommitted : SetupLeft;
        return Screen->Exit;
      }
      if (EFI_ERROR(Status)) {
        Say(Screen, "the choice was refused", Status);
      } else {
        Say(Screen, SetupScreenPending(Screen) != 0 ? "changed (not yet committed)" : "nothing changed", EFI_SUCCESS);
      }
      return SetupStayed;
    }
    case SetupKeyEscape:
    case SetupKeyQuit:
      Screen->Mode = SetupInForm;
      return SetupStayed;
    default:
      // Left, Right and the rest are no keys of the list: it stays open as it was.
      return SetupStayed;
  }
}

// Quit is no answer here, although it raises the question from the form: q leaves the question
// standing, while Esc means no.
static SETUP_EXIT PressInQuestion(SETUP_SCREEN *Screen, SETUP_KEY Key) {
  switch (Key) {
    case SetupKeyYes:
      return Discard(Screen);
    case SetupKeyNo:
    case SetupKeyEscape:
      Screen->Mode = SetupInForm;
      Say(Screen, "the change is still pending", EFI_SUCCESS);
      return SetupStayed;
    case SetupKeyCommit:
      return Commit(Screen);
    default:
      // The question stands until it is answered.
      return SetupStayed;
  }
}

SETUP_EXIT SetupScreenPress(SETUP_SCREEN *Screen, SETUP_KEY Key) {
  if (Screen->Exit != SetupStayed || Screen->Mode == SetupShowingStored) return Screen->Exit;
  if (Screen->Core->Open == NULL) return Leave(Screen);
  // A message lasts until the next key. The question is saved before the clearing and put back for
  // its own mode, so that a key which does not answer it leaves the text on screen.
  const CHAR8 *Question = Screen->Message;
  EFI_STATUS QuestionStatus = Screen->MessageStatus;
  Say(Screen, NULL, EFI_SUCCESS);
  SETUP_EXIT Exit = SetupStayed;
  switch (Screen->Mode) {
    case SetupInOptions:
      Exit = PressInOptions(Screen, Key);
      break;
    case SetupInDiscardQuestion:
      Say(Screen, Question, QuestionStatus);
      Exit = PressInQuestion(Screen, Key);
      break;
    default:
      Exit = PressInForm(Screen, Key);
      break;
  }
  // Once the form is left there is no selection to keep in view.
  if (Exit == SetupStayed) SetupScreenScroll(Screen);
  return Exit;
}

// Ends the session without asking: pending changes are dropped and Discarded records it. After an
// earlier exit it changes nothing and returns that result.
SETUP_EXIT SetupScreenAbandon(SETUP_SCREEN *Screen) {
  if (Screen->Exit != SetupStayed) return Screen->Exit;
  if (SetupScreenPending(Screen) != 0) {
    BrowserCoreDiscard(Screen->Core);
    Screen->Discarded = TRUE;
  }
  return Leave(Screen);
}

// Meant for after the form was left: it opens the set again by the saved GUID and leaves Exit as
// it was. If the open fails, Mode is unchanged. While stored values are shown, SetupScreenPress
// ignores keys.
EFI_STATUS SetupScreenShowStored(SETUP_SCREEN *Screen) {
  EFI_STATUS Status = BrowserCoreOpen(Screen->Core, &Screen->FormSet);
  if (EFI_ERROR(Status)) return Status;
  Screen->Mode = SetupShowingStored;
  Screen->Top = 0;
  return EFI_SUCCESS;
}

// Also closes what SetupScreenShowStored opened, which no key press would do.
VOID SetupScreenEnd(SETUP_SCREEN *Screen) { BrowserCoreClose(Screen->Core); }
