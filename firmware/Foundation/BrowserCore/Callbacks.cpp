// The browser core's side of a driver's callbacks: a form opens (FORM_OPEN, then RETRIEVE for the values shown), a
// question changes (CHANGING before, CHANGED once accepted), the form closes (FORM_CLOSE); only questions with the
// callback flag are reported, and the driver's answers decide what happens next.
#include "BrowserCoreInternal.h"

static BOOLEAN HasCallback(const BROWSER_STATEMENT *Question) {
  return Question->QuestionId != 0 && (Question->Flags & EFI_IFR_FLAG_CALLBACK) != 0;
}

static BOOLEAN CarriesString(UINT8 Type) { return Type == EFI_IFR_TYPE_STRING || Type == EFI_IFR_TYPE_ACTION; }

static EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess(BROWSER_CORE *Core) {
  EFI_HANDLE Driver = NULL;
  if (Core->Open == NULL ||
      EFI_ERROR(Core->Database->GetPackageListHandle(Core->Database, Core->Open->HiiHandle, &Driver))) {
    return NULL;
  }
  VOID *Interface = NULL;
  EFI_GUID Guid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
  if (EFI_ERROR(Core->BootServices->HandleProtocol(Driver, &Guid, &Interface))) return NULL;
  return (EFI_HII_CONFIG_ACCESS_PROTOCOL *)Interface;
}

static UINT8 CallbackType(const BROWSER_STATEMENT *Question) {
  switch (Question->Opcode) {
    case EFI_IFR_ACTION_OP:
      return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_STRING_OP:
      return EFI_IFR_TYPE_STRING;
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    default:
      break;
  }
  switch (Question->Width) {
    case 1:
      return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2:
      return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4:
      return EFI_IFR_TYPE_NUM_SIZE_32;
    default:
      return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

// The string of the form set's package list that carries the question's value: made once, then reused.
static EFI_STRING_ID ValueString(BROWSER_CORE *Core, const BROWSER_STATEMENT *Question) {
  BROWSER_FORM_SET *Set = Core->Open;
  for (UINTN Index = 0; Index < Core->ValueStringCount; Index++) {
    BROWSER_VALUE_STRING *Known = &Core->ValueStrings[Index];
    if (Known->HiiHandle != Set->HiiHandle || Known->QuestionId != Question->QuestionId) continue;
    if (!EFI_ERROR(Core->Strings->SetString(Core->Strings, Set->HiiHandle, Known->StringId, Set->Language,
                                            Question->StringValue, NULL))) {
      return Known->StringId;
    }
    break;
  }
  EFI_STRING_ID Id = 0;
  if (EFI_ERROR(Core->Strings->NewString(Core->Strings, Set->HiiHandle, &Id, Set->Language, NULL, Question->StringValue,
                                         NULL))) {
    return 0;
  }
  for (UINTN Index = 0; Index < Core->ValueStringCount; Index++) {
    BROWSER_VALUE_STRING *Known = &Core->ValueStrings[Index];
    if (Known->HiiHandle == Set->HiiHandle && Known->QuestionId == Question->QuestionId) {
      Known->StringId = Id;
      return Id;
    }
  }
  if (BrowserGrow(Core->BootServices, (VOID **)&Core->ValueStrings, &Core->ValueStringCapacity, Core->ValueStringCount,
                  sizeof(BROWSER_VALUE_STRING))) {
    Core->ValueStrings[Core->ValueStringCount++] = {Set->HiiHandle, Question->QuestionId, Id};
  }
  return Id;
}

static EFI_IFR_TYPE_VALUE CallbackValue(BROWSER_CORE *Core, const BROWSER_STATEMENT *Question) {
  EFI_IFR_TYPE_VALUE Value;
  FoundationFill(&Value, sizeof(Value), 0);
  switch (CallbackType(Question)) {
    case EFI_IFR_TYPE_ACTION:
      Value.string = Question->QuestionConfig;
      break;
    case EFI_IFR_TYPE_STRING:
      Value.string = ValueString(Core, Question);
      break;
    default:
      Value.u64 = Question->Value & BrowserWidthMask(Question->Width);
      break;
  }
  return Value;
}

// What a driver hands back through RETRIEVE becomes the question's value in the edit buffer.
static VOID TakeCallbackValue(BROWSER_CORE *Core, BROWSER_STATEMENT *Question, const EFI_IFR_TYPE_VALUE *Value) {
  switch (CallbackType(Question)) {
    case EFI_IFR_TYPE_ACTION:
      break;
    case EFI_IFR_TYPE_STRING: {
      CHAR16 *Text = BrowserHiiString(Core, Core->Open->HiiHandle, Core->Open->Language, Value->string);
      BrowserStoreText(Core, Question, Text != NULL ? Text : u"");
      BrowserFree(Core->BootServices, Text);
      break;
    }
    default:
      BrowserStoreValue(Core, Question, Value->u64);
      break;
  }
}

static EFI_STATUS Callback(BROWSER_CORE *Core, EFI_BROWSER_ACTION Action, BROWSER_STATEMENT *Question,
                           EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = ConfigAccess(Core);
  // A driver without configuration access takes part in nothing, as if it answered EFI_UNSUPPORTED to all.
  if (Access == NULL || Access->Callback == NULL) return EFI_UNSUPPORTED;
  BROWSER_CALLBACK_RECORD Record;
  Record.Action = Action;
  Record.QuestionId = Question->QuestionId;
  Record.Type = CallbackType(Question);
  Record.Value = CarriesString(Record.Type) ? Value->string : Value->u64;
  Record.Status = Access->Callback(Access, Action, Question->QuestionId, Record.Type, Value, Request);
  Record.Request = *Request;
  if (Core->Observer != NULL && Core->Observer->Callback != NULL) {
    Core->Observer->Callback(Core->Observer->Context, &Record);
  }
  return Record.Status;
}

// FORM_OPEN, RETRIEVE or FORM_CLOSE for each question of the open form that has the callback flag, in form order.
static EFI_STATUS FormCallbacks(BROWSER_CORE *Core, EFI_BROWSER_ACTION Action) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Core);
  if (Form == NULL) return EFI_SUCCESS;
  for (UINTN Index = 0; Index < Form->StatementCount; Index++) {
    BROWSER_STATEMENT *Question = &Form->Statements[Index];
    if (!HasCallback(Question)) continue;
    EFI_IFR_TYPE_VALUE Value = CallbackValue(Core, Question);
    EFI_BROWSER_ACTION_REQUEST Request;
    EFI_STATUS Status = Callback(Core, Action, Question, &Value, &Request);
    if (Action == EFI_BROWSER_ACTION_RETRIEVE && Status == EFI_SUCCESS) TakeCallbackValue(Core, Question, &Value);
    // A driver that cannot open its form keeps the browser out of it; retrieving and closing cannot fail so.
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN && EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) return Status;
  }
  return EFI_SUCCESS;
}

BROWSER_FORM *BrowserCoreOpenForm(BROWSER_CORE *Core) {
  if (Core->Open == NULL || Core->Form >= Core->Open->FormCount) return NULL;
  return &Core->Open->Forms[Core->Form];
}

BROWSER_STATEMENT *BrowserCoreFindQuestion(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId) {
  if (Core->Open == NULL || QuestionId == 0) return NULL;
  for (UINTN Form = 0; Form < Core->Open->FormCount; Form++) {
    for (UINTN Index = 0; Index < Core->Open->Forms[Form].StatementCount; Index++) {
      BROWSER_STATEMENT *Statement = &Core->Open->Forms[Form].Statements[Index];
      if (Statement->QuestionId == QuestionId) return Statement;
    }
  }
  return NULL;
}

static VOID DropOpen(BROWSER_CORE *Core) {
  BrowserFreeFormSet(Core->BootServices, Core->Open);
  Core->Open = NULL;
}

EFI_STATUS BrowserCoreOpen(BROWSER_CORE *Core, const EFI_GUID *FormSetGuid) {
  BrowserCoreClose(Core);
  BROWSER_FORM_SET *Sets = NULL;
  EFI_STATUS Status = BrowserCorePlatformFormSets(Core, &Sets);
  if (EFI_ERROR(Status)) return Status;
  // The first form set of the GUID is the one opened; the rest are let go.
  for (BROWSER_FORM_SET **Link = &Sets; *Link != NULL; Link = &(*Link)->Next) {
    if (FoundationSame(&(*Link)->Guid, FormSetGuid, sizeof(EFI_GUID))) {
      Core->Open = *Link;
      *Link = Core->Open->Next;
      Core->Open->Next = NULL;
      break;
    }
  }
  BrowserCoreFreeFormSets(Core->BootServices, Sets);
  if (Core->Open == NULL) return EFI_NOT_FOUND;
  Core->Form = 0;
  for (UINTN Index = 0; Index < Core->Open->VarStoreCount; Index++) {
    Status = BrowserReadVarStore(Core, &Core->Open->VarStores[Index]);
    if (EFI_ERROR(Status)) {
      DropOpen(Core);
      return Status;
    }
  }
  BrowserRefreshValues(Core);
  Status = FormCallbacks(Core, EFI_BROWSER_ACTION_FORM_OPEN);
  if (EFI_ERROR(Status)) {
    DropOpen(Core);
    return Status;
  }
  FormCallbacks(Core, EFI_BROWSER_ACTION_RETRIEVE);
  BrowserRefreshValues(Core);
  return EFI_SUCCESS;
}

VOID BrowserCoreClose(BROWSER_CORE *Core) {
  if (Core->Open == NULL) return;
  FormCallbacks(Core, EFI_BROWSER_ACTION_FORM_CLOSE);
  DropOpen(Core);
}

static VOID ActOnRequest(BROWSER_CORE *Core, EFI_BROWSER_ACTION_REQUEST Request, EFI_QUESTION_ID QuestionId,
                         BROWSER_ACTION_OUTCOME *Outcome) {
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      // The platform resets once the browser is left; nothing pending is kept for it.
      Outcome->ResetRequired = TRUE;
      BrowserDiscardWhere(Core, BrowserEveryQuestion, 0);
      BrowserCoreClose(Core);
      Outcome->Exited = TRUE;
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      Outcome->Submitted = TRUE;
      Outcome->SubmitStatus = BrowserSubmitWhere(Core, BrowserEveryQuestion, 0);
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      BrowserDiscardWhere(Core, BrowserEveryQuestion, 0);
      BrowserCoreClose(Core);
      Outcome->Exited = TRUE;
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      Outcome->Submitted = TRUE;
      Outcome->SubmitStatus = BrowserSubmitWhere(Core, BrowserFormQuestions, 0);
      if (!EFI_ERROR(Outcome->SubmitStatus)) {
        BrowserCoreClose(Core);
        Outcome->Exited = TRUE;
      }
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      BrowserDiscardWhere(Core, BrowserFormQuestions, 0);
      BrowserCoreClose(Core);
      Outcome->Exited = TRUE;
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
      Outcome->Submitted = TRUE;
      Outcome->SubmitStatus = BrowserSubmitWhere(Core, BrowserFormQuestions, 0);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      BrowserDiscardWhere(Core, BrowserFormQuestions, 0);
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // The driver is reconnected when the browser leaves the form set; the form stays open until then.
      Outcome->ReconnectRequired = TRUE;
      break;
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      Outcome->Submitted = TRUE;
      Outcome->SubmitStatus = BrowserSubmitWhere(Core, BrowserOneQuestion, QuestionId);
      break;
    default:
      break;
  }
}

EFI_STATUS BrowserCoreSelectOption(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId, UINT64 Value) {
  BROWSER_STATEMENT *Question = BrowserCoreFindQuestion(Core, QuestionId);
  if (Question == NULL || Question->Opcode != EFI_IFR_ONE_OF_OP || !BrowserInOpenForm(Core, Question)) {
    return EFI_NOT_FOUND;
  }
  if ((Question->Flags & EFI_IFR_FLAG_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
  BOOLEAN Offered = FALSE;
  for (UINTN Index = 0; Index < Question->OptionCount && !Offered; Index++) {
    Offered = Question->Options[Index].Value == Value;
  }
  if (!Offered) return EFI_INVALID_PARAMETER;
  if (Question->VarStoreId != 0 && BrowserFindVarStore(Core, Question->VarStoreId) == NULL) return EFI_NOT_FOUND;

  EFI_BROWSER_ACTION_REQUEST Request;
  if (HasCallback(Question)) {
    EFI_IFR_TYPE_VALUE Proposed;
    FoundationFill(&Proposed, sizeof(Proposed), 0);
    Proposed.u64 = Value;
    EFI_STATUS Status = Callback(Core, EFI_BROWSER_ACTION_CHANGING, Question, &Proposed, &Request);
    // EFI_UNSUPPORTED lets the change go on as proposed; success may settle on another value; an error refuses it.
    if (Status == EFI_SUCCESS) {
      Value = Proposed.u64;
    } else if (Status != EFI_UNSUPPORTED) {
      return Status;
    }
  }
  BrowserStoreValue(Core, Question, Value);
  BrowserRefreshValues(Core);
  if (!HasCallback(Question)) return EFI_SUCCESS;

  EFI_IFR_TYPE_VALUE Accepted = CallbackValue(Core, Question);
  EFI_STATUS Status = Callback(Core, EFI_BROWSER_ACTION_CHANGED, Question, &Accepted, &Request);
  if (Status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  BROWSER_ACTION_OUTCOME Outcome;
  FoundationFill(&Outcome, sizeof(Outcome), 0);
  ActOnRequest(Core, Request, QuestionId, &Outcome);
  return Outcome.Submitted && EFI_ERROR(Outcome.SubmitStatus) ? Outcome.SubmitStatus : EFI_SUCCESS;
}

VOID BrowserCorePressAction(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId, BROWSER_ACTION_OUTCOME *Outcome) {
  FoundationFill(Outcome, sizeof(*Outcome), 0);
  BROWSER_STATEMENT *Question = BrowserCoreFindQuestion(Core, QuestionId);
  if (Question == NULL || Question->Opcode != EFI_IFR_ACTION_OP || !BrowserInOpenForm(Core, Question)) {
    Outcome->CallbackStatus = EFI_NOT_FOUND;
    return;
  }
  EFI_BROWSER_ACTION_REQUEST Request;
  if (HasCallback(Question)) {
    EFI_IFR_TYPE_VALUE Value = CallbackValue(Core, Question);
    EFI_STATUS Status = Callback(Core, EFI_BROWSER_ACTION_CHANGING, Question, &Value, &Request);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      Outcome->CallbackStatus = Status;
      return;
    }
  }
  // The action's own configuration string is what pressing it changes.
  if (Question->QuestionConfig != 0) {
    CHAR16 *Configuration =
        BrowserHiiString(Core, Core->Open->HiiHandle, Core->Open->Language, Question->QuestionConfig);
    Outcome->ConfigRouted = TRUE;
    if (Configuration == NULL || Configuration[0] == 0) {
      Outcome->ConfigStatus = EFI_NOT_FOUND;
    } else {
      if (Core->Observer != NULL && Core->Observer->Configuration != NULL) {
        Core->Observer->Configuration(Core->Observer->Context, Configuration);
      }
      EFI_STRING Progress = NULL;
      Outcome->ConfigStatus = Core->Routing->RouteConfig(Core->Routing, Configuration, &Progress);
    }
    BrowserFree(Core->BootServices, Configuration);
    if (EFI_ERROR(Outcome->ConfigStatus)) return;
  }
  if (!HasCallback(Question)) return;

  EFI_IFR_TYPE_VALUE Value = CallbackValue(Core, Question);
  Outcome->CallbackStatus = Callback(Core, EFI_BROWSER_ACTION_CHANGED, Question, &Value, &Request);
  // Only a handled callback asks for anything; EFI_UNSUPPORTED and errors leave the form as it is.
  if (Outcome->CallbackStatus != EFI_SUCCESS) return;
  Outcome->Request = Request;
  ActOnRequest(Core, Request, QuestionId, Outcome);
}

EFI_STATUS BrowserCoreSubmit(BROWSER_CORE *Core) { return BrowserSubmitWhere(Core, BrowserEveryQuestion, 0); }

VOID BrowserCoreDiscard(BROWSER_CORE *Core) { BrowserDiscardWhere(Core, BrowserEveryQuestion, 0); }
