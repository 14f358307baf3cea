// The browser core's edit buffers: varstores read through configuration routing, the values shown from them, and
// changes submitted or discarded.
#include <Protocol/DevicePath.h>

#include "BrowserCoreInternal.h"

// A device path longer than this is taken for one without its end node.
#define MAX_DEVICE_PATH_BYTES 0x10000

UINT64 BrowserWidthMask(UINTN Width) { return Width >= 8 ? ~(UINT64)0 : ((UINT64)1 << (8 * Width)) - 1; }

BROWSER_VARSTORE *BrowserFindVarStore(BROWSER_CORE *Core, EFI_VARSTORE_ID Id) {
  if (Id == 0 || Core->Open == NULL) return NULL;
  for (UINTN Index = 0; Index < Core->Open->VarStoreCount; Index++) {
    if (Core->Open->VarStores[Index].Id == Id) return &Core->Open->VarStores[Index];
  }
  return NULL;
}

BOOLEAN BrowserInOpenForm(BROWSER_CORE *Core, const BROWSER_STATEMENT *Question) {
  BROWSER_FORM *Form = BrowserCoreOpenForm(Core);
  return Form != NULL && Form->StatementCount != 0 && Question >= Form->Statements &&
         Question < Form->Statements + Form->StatementCount;
}

// Bytes of the edit buffer: the varstore's size once read, none before.
static UINTN StoreBytes(const BROWSER_VARSTORE *Store) { return Store->Buffer != NULL ? Store->Size : 0; }

static UINT64 ReadLittle(const UINT8 *Buffer, UINTN Size, UINTN Offset, UINTN Width) {
  UINT64 Value = 0;
  if (Width <= sizeof(Value) && Offset <= Size && Width <= Size - Offset) {
    for (UINTN Index = 0; Index < Width; Index++) Value |= (UINT64)Buffer[Offset + Index] << (8 * Index);
  }
  return Value;
}

// GUID=<varstore GUID>&NAME=<varstore name>&PATH=<device path of the driver that published the form>.
static EFI_STATUS ConfigHeader(BROWSER_CORE *Core, const BROWSER_VARSTORE *Store, BROWSER_TEXT *Header) {
  EFI_HANDLE Driver = NULL;
  VOID *Path = NULL;
  EFI_GUID PathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  BrowserTextStart(Header, Core->BootServices);
  if (EFI_ERROR(Core->Database->GetPackageListHandle(Core->Database, Core->Open->HiiHandle, &Driver)) ||
      EFI_ERROR(Core->BootServices->HandleProtocol(Driver, &PathGuid, &Path)) || Path == NULL) {
    return EFI_NOT_FOUND;
  }
  BrowserTextAppendAscii(Header, "GUID=");
  const UINT8 *Guid = (const UINT8 *)&Store->Guid;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) BrowserTextAppendHex(Header, Guid[Index], 2);
  BrowserTextAppendAscii(Header, "&NAME=");
  for (const CHAR8 *Name = Store->Name; *Name != '\0'; Name++) BrowserTextAppendHex(Header, (UINT8)*Name, 4);
  BrowserTextAppendAscii(Header, "&PATH=");
  const UINT8 *Node = (const UINT8 *)Path;
  for (UINTN Total = 0;;) {
    UINTN Length = Node[2] | (UINTN)Node[3] << 8;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MAX_DEVICE_PATH_BYTES - Total) {
      BrowserTextFree(Header);
      return EFI_NOT_FOUND;
    }
    for (UINTN Index = 0; Index < Length; Index++) BrowserTextAppendHex(Header, Node[Index], 2);
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    Total += Length;
    Node += Length;
  }
  if (Header->Failed) {
    BrowserTextFree(Header);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

static VOID AppendBlockName(BROWSER_TEXT *Request, const BROWSER_STATEMENT *Question) {
  BrowserTextAppendAscii(Request, "&OFFSET=");
  BrowserTextAppendHex(Request, Question->Offset, 4);
  BrowserTextAppendAscii(Request, "&WIDTH=");
  BrowserTextAppendHex(Request, Question->Width, 4);
}

static CHAR16 Lower(CHAR16 Char) { return Char >= u'A' && Char <= u'Z' ? (CHAR16)(Char - u'A' + u'a') : Char; }

// Whether a configuration string is about the storage the header names (hex digits in either case).
static BOOLEAN AnswersHeader(const CHAR16 *Answer, const BROWSER_TEXT *Header) {
  for (UINTN Index = 0; Index < Header->Length; Index++) {
    if (Answer[Index] == 0 || Lower(Answer[Index]) != Lower(Header->Chars[Index])) return FALSE;
  }
  return Answer[Header->Length] == 0 || Answer[Header->Length] == u'&';
}

static INTN HexValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  if (Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
  if (Char >= u'A' && Char <= u'F') return Char - u'A' + 10;
  return -1;
}

static BOOLEAN TakeField(const CHAR16 **At, const CHAR8 *Field) {
  const CHAR16 *Text = *At;
  for (; *Field != '\0'; Field++, Text++) {
    if (*Text != (CHAR16)*Field) return FALSE;
  }
  *At = Text;
  return TRUE;
}

// A hex number of at least one digit that fits in 64 bits.
static BOOLEAN TakeNumber(const CHAR16 **At, UINT64 *Value) {
  const CHAR16 *Start = *At;
  for (*Value = 0; HexValue(**At) >= 0; (*At)++) {
    if (*Value >> 60 != 0) return FALSE;
    *Value = *Value << 4 | (UINT64)HexValue(**At);
  }
  return *At > Start;
}

// The block elements of a driver's answer, from At on: each &OFFSET=&WIDTH=&VALUE= must lie inside the varstore
// before the routing protocol writes it there.
static EFI_STATUS CheckBlockElements(const CHAR16 *At, UINTN Size) {
  while (*At != 0) {
    UINT64 Offset = 0;
    UINT64 Width = 0;
    if (!TakeField(&At, "&OFFSET=") || !TakeNumber(&At, &Offset) || !TakeField(&At, "&WIDTH=") ||
        !TakeNumber(&At, &Width) || Width == 0 || !TakeField(&At, "&VALUE=")) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Digits = 0;
    while (HexValue(At[Digits]) >= 0) Digits++;
    if (Width > Size || Offset > Size - Width) return EFI_BUFFER_TOO_SMALL;
    if (Digits == 0 || Digits > 2 * Width) return EFI_INVALID_PARAMETER;
    At += Digits;
    if (*At != 0 && *At != u'&') return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The first <ConfigResp> of an answer is the current state; alternative configurations may follow it.
static VOID CutAlternatives(CHAR16 *Answer) {
  for (; *Answer != 0; Answer++) {
    const CHAR16 *At = Answer;
    if (TakeField(&At, "&GUID=")) {
      *Answer = 0;
      return;
    }
  }
}

// A request naming every question of the form set stored in the varstore, so the driver answers those fields.
EFI_STATUS BrowserReadVarStore(BROWSER_CORE *Core, BROWSER_VARSTORE *Store) {
  BrowserFree(Core->BootServices, Store->Buffer);
  BrowserFree(Core->BootServices, Store->Original);
  Store->Buffer = (UINT8 *)BrowserAllocate(Core->BootServices, Store->Size);
  Store->Original = (UINT8 *)BrowserAllocate(Core->BootServices, Store->Size);
  if (Store->Buffer == NULL || Store->Original == NULL) return EFI_OUT_OF_RESOURCES;
  BROWSER_TEXT Request;
  EFI_STATUS Status = ConfigHeader(Core, Store, &Request);
  if (EFI_ERROR(Status)) return Status;
  UINTN HeaderLength = Request.Length;
  BROWSER_FORM_SET *Set = Core->Open;
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      const BROWSER_STATEMENT *Question = &Set->Forms[Form].Statements[Index];
      if (Question->QuestionId != 0 && Question->VarStoreId == Store->Id && Question->Width != 0) {
        AppendBlockName(&Request, Question);
      }
    }
  }
  if (Request.Failed) {
    BrowserTextFree(&Request);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Request.Length == HeaderLength) {  // no question shows this storage
    BrowserTextFree(&Request);
    return EFI_SUCCESS;
  }
  if (Core->Observer != NULL && Core->Observer->Request != NULL) {
    Core->Observer->Request(Core->Observer->Context, Request.Chars);
  }
  EFI_STRING Progress = NULL;
  EFI_STRING Results = NULL;
  Status = Core->Routing->ExtractConfig(Core->Routing, Request.Chars, &Progress, &Results);
  if (!EFI_ERROR(Status) && Results == NULL) Status = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(Status)) {
    CutAlternatives(Results);
    // An answer about other storage than was asked for is not taken into this one.
    Request.Chars[HeaderLength] = 0;
    Request.Length = HeaderLength;
    if (!AnswersHeader(Results, &Request)) {
      Status = EFI_NOT_FOUND;
    } else {
      Status = CheckBlockElements(Results + HeaderLength, Store->Size);
    }
    if (!EFI_ERROR(Status)) {
      UINTN Size = Store->Size;
      Status = Core->Routing->ConfigToBlock(Core->Routing, Results, Store->Buffer, &Size, &Progress);
      if (EFI_ERROR(Status)) {
        FoundationFill(Store->Buffer, Store->Size, 0);
      } else {
        FoundationCopy(Store->Original, Store->Buffer, Store->Size);
      }
    }
    Core->BootServices->FreePool(Results);
  }
  BrowserTextFree(&Request);
  return Status;
}

static BOOLEAN RangeDiffers(const BROWSER_VARSTORE *Store, const BROWSER_STATEMENT *Question) {
  UINTN End = (UINTN)Question->Offset + Question->Width;
  if (End > StoreBytes(Store)) return FALSE;
  return !FoundationSame(Store->Buffer + Question->Offset, Store->Original + Question->Offset, Question->Width);
}

static VOID RefreshString(BROWSER_STATEMENT *Statement, const BROWSER_VARSTORE *Store) {
  UINTN Length = 0;
  for (UINTN Index = 0; Index + 1 < Statement->Width; Index += 2) {
    CHAR16 Char = (CHAR16)ReadLittle(Store->Buffer, StoreBytes(Store), (UINTN)Statement->Offset + Index, 2);
    if (Char == 0) break;
    Statement->StringValue[Length++] = Char;
  }
  Statement->StringValue[Length] = 0;
}

VOID BrowserRefreshValues(BROWSER_CORE *Core) {
  BROWSER_FORM_SET *Set = Core->Open;
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      BROWSER_STATEMENT *Statement = &Set->Forms[Form].Statements[Index];
      if (Statement->ValueText == NULL)
        Statement->ValueText = Statement->StringValue != NULL ? Statement->StringValue : u"";
      if (Statement->QuestionId == 0 || Statement->Width == 0) continue;
      BROWSER_VARSTORE *Store = BrowserFindVarStore(Core, Statement->VarStoreId);
      Statement->Changed = Store != NULL && RangeDiffers(Store, Statement);
      if (Statement->Opcode == EFI_IFR_STRING_OP) {
        if (Store != NULL) RefreshString(Statement, Store);
        continue;
      }
      if (Store != NULL) {
        Statement->Value = ReadLittle(Store->Buffer, StoreBytes(Store), Statement->Offset, Statement->Width);
      }
      Statement->ValueText = u"";
      for (UINTN Option = 0; Option < Statement->OptionCount; Option++) {
        if (Statement->Options[Option].Value == Statement->Value) {
          if (Statement->Options[Option].Text != NULL) Statement->ValueText = Statement->Options[Option].Text;
          break;
        }
      }
    }
  }
}

static BOOLEAN InScope(BROWSER_CORE *Core, const BROWSER_STATEMENT *Question, BROWSER_SCOPE Scope,
                       EFI_QUESTION_ID QuestionId) {
  switch (Scope) {
    case BrowserFormQuestions:
      return BrowserInOpenForm(Core, Question);
    case BrowserOneQuestion:
      return Question->QuestionId == QuestionId;
    default:
      return TRUE;
  }
}

// The changed questions of one varstore within the scope, as a request for their fields.
static EFI_STATUS SubmitStore(BROWSER_CORE *Core, BROWSER_VARSTORE *Store, BROWSER_SCOPE Scope,
                              EFI_QUESTION_ID QuestionId) {
  BROWSER_FORM_SET *Set = Core->Open;
  BOOLEAN Any = FALSE;
  BROWSER_TEXT Request;
  BrowserTextStart(&Request, Core->BootServices);
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      const BROWSER_STATEMENT *Question = &Set->Forms[Form].Statements[Index];
      if (Question->QuestionId == 0 || Question->VarStoreId != Store->Id || !Question->Changed ||
          !InScope(Core, Question, Scope, QuestionId)) {
        continue;
      }
      if (!Any) {
        EFI_STATUS Status = ConfigHeader(Core, Store, &Request);
        if (EFI_ERROR(Status)) return Status;
        Any = TRUE;
      }
      AppendBlockName(&Request, Question);
    }
  }
  if (!Any) return EFI_SUCCESS;
  if (Request.Failed) {
    BrowserTextFree(&Request);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STRING Configuration = NULL;
  EFI_STRING Progress = NULL;
  EFI_STATUS Status = Core->Routing->BlockToConfig(Core->Routing, Request.Chars, Store->Buffer, StoreBytes(Store),
                                                   &Configuration, &Progress);
  BrowserTextFree(&Request);
  if (EFI_ERROR(Status)) return Status;
  if (Core->Observer != NULL && Core->Observer->Configuration != NULL) {
    Core->Observer->Configuration(Core->Observer->Context, Configuration);
  }
  Status = Core->Routing->RouteConfig(Core->Routing, Configuration, &Progress);
  Core->BootServices->FreePool(Configuration);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      const BROWSER_STATEMENT *Question = &Set->Forms[Form].Statements[Index];
      if (Question->QuestionId == 0 || Question->VarStoreId != Store->Id || !Question->Changed ||
          !InScope(Core, Question, Scope, QuestionId)) {
        continue;
      }
      FoundationCopy(Store->Original + Question->Offset, Store->Buffer + Question->Offset, Question->Width);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BrowserSubmitWhere(BROWSER_CORE *Core, BROWSER_SCOPE Scope, EFI_QUESTION_ID QuestionId) {
  if (Core->Open == NULL) return EFI_NOT_READY;
  for (UINTN Index = 0; Index < Core->Open->VarStoreCount; Index++) {
    EFI_STATUS Status = SubmitStore(Core, &Core->Open->VarStores[Index], Scope, QuestionId);
    if (EFI_ERROR(Status)) return Status;
  }
  BrowserRefreshValues(Core);
  return EFI_SUCCESS;
}

VOID BrowserDiscardWhere(BROWSER_CORE *Core, BROWSER_SCOPE Scope, EFI_QUESTION_ID QuestionId) {
  BROWSER_FORM_SET *Set = Core->Open;
  if (Set == NULL) return;
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    for (UINTN Index = 0; Index < Set->Forms[Form].StatementCount; Index++) {
      BROWSER_STATEMENT *Question = &Set->Forms[Form].Statements[Index];
      BROWSER_VARSTORE *Store = Question->QuestionId != 0 ? BrowserFindVarStore(Core, Question->VarStoreId) : NULL;
      if (Store == NULL || Question->Width == 0 || !Question->Changed || !InScope(Core, Question, Scope, QuestionId)) {
        continue;
      }
      FoundationCopy(Store->Buffer + Question->Offset, Store->Original + Question->Offset, Question->Width);
    }
  }
  BrowserRefreshValues(Core);
}

VOID BrowserStoreValue(BROWSER_CORE *Core, BROWSER_STATEMENT *Question, UINT64 Value) {
  Question->Value = Value & BrowserWidthMask(Question->Width);
  BROWSER_VARSTORE *Store = BrowserFindVarStore(Core, Question->VarStoreId);
  if (Store == NULL || Question->Width > sizeof(Value) || Question->Offset > StoreBytes(Store) ||
      Question->Width > StoreBytes(Store) - Question->Offset) {
    return;
  }
  for (UINTN Index = 0; Index < Question->Width; Index++) {
    Store->Buffer[Question->Offset + Index] = (UINT8)(Question->Value >> (8 * Index));
  }
}

// UCS-2 into the question's field, cut to fit and zero-filled behind.
VOID BrowserStoreText(BROWSER_CORE *Core, BROWSER_STATEMENT *Question, const CHAR16 *Text) {
  UINTN Length = FoundationTextLength(Text);
  BROWSER_VARSTORE *Store = BrowserFindVarStore(Core, Question->VarStoreId);
  if (Store == NULL || Question->Offset > StoreBytes(Store) || Question->Width > StoreBytes(Store) - Question->Offset) {
    UINTN Room = Question->Width / sizeof(CHAR16);
    if (Length > Room) Length = Room;
    if (Question->StringValue != NULL) {
      FoundationCopy(Question->StringValue, Text, Length * sizeof(CHAR16));
      Question->StringValue[Length] = 0;
    }
    return;
  }
  UINT8 *Field = Store->Buffer + Question->Offset;
  FoundationFill(Field, Question->Width, 0);
  UINTN Bytes = Length * sizeof(CHAR16);
  FoundationCopy(Field, Text, Bytes < Question->Width ? Bytes : Question->Width);
}
