// Decodes the IFR of a forms package: form sets, default stores, varstores, forms and their statements.
// The package comes from a driver: every length, count and storage reference is checked before it is used.
#include "BrowserCoreInternal.h"

// Turns a forms package into a linked list of form sets with their stores, forms, statements and
// options. BrowserCoreDecodeFormsPackage checks the package header and hands over to
// DecodeOpcodes, which walks the opcodes in one pass, sends each through DecodeOpcode to its
// decoder and keeps the stack of open scopes. The decoders share one DECODER, whose FormSet, Form
// and OneOf say where the next form, statement or option is attached, until an END resets them.
// Storage is checked after the walk, when the form sets are complete. A failure ends the decoding
// and frees the partial list.
#define NO_INDEX MAX_UINTN

// What the scopes opened so far lead to: indexes where the arrays they point into grow while decoding.
typedef struct {
  EFI_BOOT_SERVICES *BootServices;
  // Set by Malformed, and still NULL when decoding succeeds or runs out of memory, so a caller can
  // tell a bad package from a failed allocation.
  const CHAR8 *Reason;
  BROWSER_FORM_SET *First;
  BROWSER_FORM_SET *Last;
  BROWSER_FORM_SET *FormSet;  // the open form set, or NULL
  // Index into FormSet->Forms, or NO_INDEX while no form is open.
  UINTN Form;
  // Index into the current form's Statements, so it means something only while Form is set too;
  // NO_INDEX when there is no one-of to take options.
  UINTN OneOf;
  UINT8 *Scopes;  // the opcode that opened each scope
  UINTN ScopeCount;
  UINTN ScopeCapacity;
} DECODER;

// Keeps the pointer, not a copy of What. The text reaches the caller through Reason after the
// decoder is gone, so pass string literals.
static EFI_STATUS Malformed(DECODER *Decoder, const CHAR8 *What) {
  Decoder->Reason = What;
  return BROWSER_CORE_MALFORMED;
}

// Size bytes of the opcode's field at Offset, little-endian, into Value.
static EFI_STATUS Field(DECODER *Decoder, const UINT8 *Op, UINTN Length, UINTN Offset, VOID *Value, UINTN Size) {
  // Offset is tested first so that Length - Offset cannot wrap. In a 23-byte opcode a one-byte
  // field at 22 just fits, while a GUID at 23 needs 16 bytes where 0 are left and is refused.
  if (Offset > Length || Size > Length - Offset) {
    return Malformed(Decoder, "IFR opcode too short for its fields");
  }
  // A byte copy also works for fields at odd offsets, where a typed read would be unaligned.
  FoundationCopy(Value, Op + Offset, Size);
  return EFI_SUCCESS;
}

// Needs an open form; DecodeOpcode's InForm test sees to that for the statement decoders. The
// array may move when a form is added, so do not keep the pointer across opcodes.
static BROWSER_FORM *CurrentForm(DECODER *Decoder) { return &Decoder->FormSet->Forms[Decoder->Form]; }

// Appends a zeroed statement to the open form, or returns NULL with the count unchanged. The zeros
// matter: DecodeText leaves QuestionId at 0, and CheckStorage takes that as the sign of a
// statement that is no question.
static BROWSER_STATEMENT *NewStatement(DECODER *Decoder) {
  BROWSER_FORM *Form = CurrentForm(Decoder);
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&Form->Statements, &Form->StatementCapacity, Form->StatementCount,
                   sizeof(BROWSER_STATEMENT))) {
    return NULL;
  }
  BROWSER_STATEMENT *Statement = &Form->Statements[Form->StatementCount++];
  FoundationFill(Statement, sizeof(*Statement), 0);
  return Statement;
}

// Other stores are the name/value and EFI variable kinds. Just their IDs are kept, enough to
// accept a question that names one without checking its range.
static BOOLEAN IsOtherStore(const BROWSER_FORM_SET *FormSet, EFI_VARSTORE_ID Id) {
  for (UINTN Index = 0; Index < FormSet->OtherStoreCount; Index++) {
    if (FormSet->OtherStores[Index] == Id) return TRUE;
  }
  return FALSE;
}

static const BROWSER_VARSTORE *BufferStore(const BROWSER_FORM_SET *FormSet, EFI_VARSTORE_ID Id) {
  for (UINTN Index = 0; Index < FormSet->VarStoreCount; Index++) {
    if (FormSet->VarStores[Index].Id == Id) return &FormSet->VarStores[Index];
  }
  return NULL;
}

// Until the form set is linked into the list it belongs to this function, which has to free it on
// failure: the cleanup in BrowserCoreDecodeFormsPackage walks from First and would miss it.
static EFI_STATUS DecodeFormSet(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  if (Decoder->FormSet != NULL) return Malformed(Decoder, "form set inside a form set");
  // Next, the arrays and their counts are not set here, so the decoder depends on BrowserAllocate
  // returning zeroed memory.
  BROWSER_FORM_SET *FormSet = (BROWSER_FORM_SET *)BrowserAllocate(Decoder->BootServices, sizeof(BROWSER_FORM_SET));
  if (FormSet == NULL) return EFI_OUT_OF_RESOURCES;
  UINT8 Flags = 0;
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &FormSet->Guid, sizeof(EFI_GUID));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 18, &FormSet->TitleId, sizeof(UINT16));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 20, &FormSet->HelpId, sizeof(UINT16));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 22, &Flags, sizeof(UINT8));
  // The masked bits of Flags count the class GUIDs that follow from byte 23. Two of them lie at 23
  // and 39, so the opcode must be at least 55 bytes long.
  UINTN Classes = Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT;
  if (!EFI_ERROR(Status) && Classes != 0) {
    FormSet->ClassGuids = (EFI_GUID *)BrowserAllocate(Decoder->BootServices, Classes * sizeof(EFI_GUID));
    if (FormSet->ClassGuids == NULL) Status = EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Classes; Index++) {
    Status = Field(Decoder, Op, Length, 23 + 16 * Index, &FormSet->ClassGuids[Index], sizeof(EFI_GUID));
    FormSet->ClassGuidCount = Index + 1;
  }
  if (EFI_ERROR(Status)) {
    BrowserFreeFormSet(Decoder->BootServices, FormSet);
    return Status;
  }
  if (Decoder->Last == NULL) {
    Decoder->First = FormSet;
  } else {
    Decoder->Last->Next = FormSet;
  }
  Decoder->Last = FormSet;
  Decoder->FormSet = FormSet;
  return EFI_SUCCESS;
}

// Keeps the default IDs in the order of their declaration, repeats included.
static EFI_STATUS DecodeDefaultStore(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  BROWSER_FORM_SET *FormSet = Decoder->FormSet;
  EFI_DEFAULT_ID Id = 0;
  EFI_STATUS Status = Field(Decoder, Op, Length, 4, &Id, sizeof(Id));
  if (EFI_ERROR(Status)) return Status;
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&FormSet->DefaultStores, &FormSet->DefaultStoreCapacity,
                   FormSet->DefaultStoreCount, sizeof(EFI_DEFAULT_ID))) {
    return EFI_OUT_OF_RESOURCES;
  }
  FormSet->DefaultStores[FormSet->DefaultStoreCount++] = Id;
  return EFI_SUCCESS;
}

// Store is built on the stack and copied into the array as the last step, so an early return
// leaves no half-filled varstore behind.
static EFI_STATUS DecodeVarStore(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  BROWSER_FORM_SET *FormSet = Decoder->FormSet;
  BROWSER_VARSTORE Store;
  FoundationFill(&Store, sizeof(Store), 0);
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &Store.Guid, sizeof(EFI_GUID));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 18, &Store.Id, sizeof(UINT16));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 20, &Store.Size, sizeof(UINT16));
  if (EFI_ERROR(Status)) return Status;
  // A question with varstore ID 0 has no storage and is passed over by CheckStorage, so no store
  // may carry that ID.
  if (Store.Id == 0) return Malformed(Decoder, "varstore with ID 0");
  UINTN NameStart = Length < 22 ? Length : 22;
  UINTN NameEnd = NameStart;
  while (NameEnd < Length && Op[NameEnd] != 0) NameEnd++;
  // The name has to end inside its own opcode. With two letters and a zero from offset 22 of a
  // 25-byte opcode, NameEnd stops at 24 and two bytes are copied into an allocation of three.
  if (NameEnd == Length) return Malformed(Decoder, "varstore name without its terminator");
  // Both lists share one range of IDs, so both are searched; a repeated ID would make a question's
  // store ambiguous.
  if (BufferStore(FormSet, Store.Id) != NULL || IsOtherStore(FormSet, Store.Id)) {
    return Malformed(Decoder, "two varstores with one ID");
  }
  Store.Name = (CHAR8 *)BrowserAllocate(Decoder->BootServices, NameEnd - NameStart + 1);
  if (Store.Name == NULL) return EFI_OUT_OF_RESOURCES;
  FoundationCopy(Store.Name, Op + NameStart, NameEnd - NameStart);
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&FormSet->VarStores, &FormSet->VarStoreCapacity,
                   FormSet->VarStoreCount, sizeof(BROWSER_VARSTORE))) {
    // The name passes to the form set when Store enters the array; before that nobody else would
    // free it.
    BrowserFree(Decoder->BootServices, Store.Name);
    return EFI_OUT_OF_RESOURCES;
  }
  FormSet->VarStores[FormSet->VarStoreCount++] = Store;
  return EFI_SUCCESS;
}

// These opcodes carry their ID at offset 2, where a buffer varstore has its GUID.
static EFI_STATUS DecodeOtherStore(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  BROWSER_FORM_SET *FormSet = Decoder->FormSet;
  EFI_VARSTORE_ID Id = 0;
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &Id, sizeof(Id));
  if (EFI_ERROR(Status)) return Status;
  if (Id == 0 || BufferStore(FormSet, Id) != NULL || IsOtherStore(FormSet, Id)) {
    return Malformed(Decoder, "varstore ID reused");
  }
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&FormSet->OtherStores, &FormSet->OtherStoreCapacity,
                   FormSet->OtherStoreCount, sizeof(EFI_VARSTORE_ID))) {
    return EFI_OUT_OF_RESOURCES;
  }
  FormSet->OtherStores[FormSet->OtherStoreCount++] = Id;
  return EFI_SUCCESS;
}

static EFI_STATUS DecodeForm(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  BROWSER_FORM_SET *FormSet = Decoder->FormSet;
  BROWSER_FORM Form;
  FoundationFill(&Form, sizeof(Form), 0);
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &Form.Id, sizeof(UINT16));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 4, &Form.TitleId, sizeof(UINT16));
  if (EFI_ERROR(Status)) return Status;
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&FormSet->Forms, &FormSet->FormCapacity, FormSet->FormCount,
                   sizeof(BROWSER_FORM))) {
    return EFI_OUT_OF_RESOURCES;
  }
  FormSet->Forms[FormSet->FormCount] = Form;
  // CurrentForm now returns this form, and the statements that follow go into it until its END. If
  // the opcode opens no scope, DecodeOpcodes resets the index right after.
  Decoder->Form = FormSet->FormCount++;
  return EFI_SUCCESS;
}

// Reads the header that the question opcodes share, then the part that gives Width, the bytes an
// answer takes in its varstore. Checks and the string buffer come before the statement is
// appended, so an error leaves no unfinished statement in the form.
static EFI_STATUS DecodeQuestion(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STATUS Status = Field(Decoder, Op, Length, sizeof(EFI_IFR_OP_HEADER), &Question, sizeof(Question));
  if (EFI_ERROR(Status)) return Status;
  if (Question.QuestionId == 0) return Malformed(Decoder, "question without an ID");
  UINTN Width = 0;
  EFI_STRING_ID QuestionConfig = 0;
  UINT8 Byte = 0;
  switch (Op[0]) {
    case EFI_IFR_STRING_OP:
      Status = Field(Decoder, Op, Length, 14, &Byte, sizeof(Byte));
      // Byte is the longest answer in characters: 20 gives a Width of 40 bytes, and the buffer
      // allocated below gets 21 characters to leave room for a terminator.
      Width = (UINTN)Byte * sizeof(CHAR16);
      break;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      Status = Field(Decoder, Op, Length, 13, &Byte, sizeof(Byte));
      // The size bits are an exponent: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
      Width = (UINTN)1 << (Byte & EFI_IFR_NUMERIC_SIZE);
      break;
    case EFI_IFR_CHECKBOX_OP:
      Width = 1;
      break;
    // Width stays 0 for an action, which exempts it from the range check in CheckStorage.
    case EFI_IFR_ACTION_OP:
      // The configuration string is optional: an action of the bare question length has none.
      if (Length >= sizeof(EFI_IFR_ACTION)) Status = Field(Decoder, Op, Length, 13, &QuestionConfig, sizeof(UINT16));
      break;
    default:
      break;
  }
  if (EFI_ERROR(Status)) return Status;
  CHAR16 *StringValue = NULL;
  if (Op[0] == EFI_IFR_STRING_OP) {
    StringValue = (CHAR16 *)BrowserAllocate(Decoder->BootServices, (Width / sizeof(CHAR16) + 1) * sizeof(CHAR16));
    if (StringValue == NULL) return EFI_OUT_OF_RESOURCES;
  }
  BROWSER_STATEMENT *Statement = NewStatement(Decoder);
  if (Statement == NULL) {
    BrowserFree(Decoder->BootServices, StringValue);
    return EFI_OUT_OF_RESOURCES;
  }
  Statement->Opcode = Op[0];
  Statement->QuestionId = Question.QuestionId;
  Statement->VarStoreId = Question.VarStoreId;
  Statement->Offset = Question.VarOffset;
  Statement->Flags = Question.Flags;
  Statement->PromptId = Question.Header.Prompt;
  Statement->HelpId = Question.Header.Help;
  Statement->Width = Width;
  Statement->QuestionConfig = QuestionConfig;
  Statement->StringValue = StringValue;
  // The new statement is the last of its form. DecodeOption uses this index to attach the options
  // that follow.
  if (Op[0] == EFI_IFR_ONE_OF_OP) Decoder->OneOf = CurrentForm(Decoder)->StatementCount - 1;
  return EFI_SUCCESS;
}

// Returns 0 for types without a plain numeric value, such as strings, dates and times;
// DecodeOption then refuses the package.
static UINTN OptionWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

static EFI_STATUS DecodeOption(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  BROWSER_STATEMENT *OneOf = &CurrentForm(Decoder)->Statements[Decoder->OneOf];
  EFI_STRING_ID TextId = 0;
  UINT8 Type = 0;
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &TextId, sizeof(TextId));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 5, &Type, sizeof(Type));
  if (EFI_ERROR(Status)) return Status;
  UINTN Width = OptionWidth(Type);
  if (Width == 0) return Malformed(Decoder, "one-of option of a type that is not a number");
  // A narrower option is accepted and extended with zeros; a wider one would not fit the bytes
  // that its question has in the varstore.
  if (Width > OneOf->Width) return Malformed(Decoder, "option value wider than its question");
  if (6 + Width > Length) return Malformed(Decoder, "option value beyond its opcode");
  if (!BrowserGrow(Decoder->BootServices, (VOID **)&OneOf->Options, &OneOf->OptionCapacity, OneOf->OptionCount,
                   sizeof(BROWSER_OPTION))) {
    return EFI_OUT_OF_RESOURCES;
  }
  BROWSER_OPTION *Option = &OneOf->Options[OneOf->OptionCount++];
  FoundationFill(Option, sizeof(*Option), 0);
  Option->TextId = TextId;
  // Puts the little-endian value together byte by byte: a two-byte option with 0x34 at offset 6
  // and 0x12 at offset 7 becomes 0x1234. The cast comes before the shift because an eight-byte
  // value shifts by up to 56.
  for (UINTN Index = 0; Index < Width; Index++) Option->Value |= (UINT64)Op[6 + Index] << (8 * Index);
  return EFI_SUCCESS;
}

static EFI_STATUS DecodeText(DECODER *Decoder, const UINT8 *Op, UINTN Length) {
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  EFI_STATUS Status = Field(Decoder, Op, Length, 2, &Prompt, sizeof(Prompt));
  if (!EFI_ERROR(Status)) Status = Field(Decoder, Op, Length, 4, &Help, sizeof(Help));
  if (EFI_ERROR(Status)) return Status;
  BROWSER_STATEMENT *Statement = NewStatement(Decoder);
  if (Statement == NULL) return EFI_OUT_OF_RESOURCES;
  Statement->Opcode = Op[0];
  Statement->PromptId = Prompt;
  Statement->HelpId = Help;
  return EFI_SUCCESS;
}

// Pops the innermost scope and clears the position that its opcode had set. Scopes of other
// opcodes pop without further effect, so the END of a condition inside a form leaves the form
// open.
static EFI_STATUS CloseScope(DECODER *Decoder, BOOLEAN Scope) {
  if (Scope) return Malformed(Decoder, "END that opens a scope");
  if (Decoder->ScopeCount == 0) return Malformed(Decoder, "END without an open scope");
  UINT8 Closed = Decoder->Scopes[--Decoder->ScopeCount];
  if (Closed == EFI_IFR_ONE_OF_OP) Decoder->OneOf = NO_INDEX;
  if (Closed == EFI_IFR_FORM_OP) Decoder->Form = NO_INDEX;
  if (Closed == EFI_IFR_FORM_SET_OP) Decoder->FormSet = NULL;
  return EFI_SUCCESS;
}

static EFI_STATUS DecodeOpcode(DECODER *Decoder, const UINT8 *Op, UINTN Length, BOOLEAN Scope) {
  // Statements outside a form are ignored rather than refused, as are stores and forms outside a
  // form set. DecodeOpcodes still records their scopes, so the ENDs keep matching.
  BOOLEAN InForm = Decoder->FormSet != NULL && Decoder->Form != NO_INDEX;
  switch (Op[0]) {
    case EFI_IFR_FORM_SET_OP:
      return DecodeFormSet(Decoder, Op, Length);
    case EFI_IFR_DEFAULTSTORE_OP:
      return Decoder->FormSet != NULL ? DecodeDefaultStore(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_VARSTORE_OP:
      return Decoder->FormSet != NULL ? DecodeVarStore(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_VARSTORE_NAME_VALUE_OP:
    case EFI_IFR_VARSTORE_EFI_OP:
      return Decoder->FormSet != NULL ? DecodeOtherStore(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_FORM_OP:
      if (Decoder->Form != NO_INDEX) return Malformed(Decoder, "form inside a form");
      return Decoder->FormSet != NULL ? DecodeForm(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
      return InForm ? DecodeQuestion(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_ONE_OF_OPTION_OP:
      return InForm && Decoder->OneOf != NO_INDEX ? DecodeOption(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_TEXT_OP:
    case EFI_IFR_SUBTITLE_OP:
      return InForm ? DecodeText(Decoder, Op, Length) : EFI_SUCCESS;
    case EFI_IFR_END_OP:
      return CloseScope(Decoder, Scope);
    default:
      // Labels and opcodes this browser does not show are passed over; their scopes still count.
      return EFI_SUCCESS;
  }
}

// Every question that names a varstore names one that the form set declares, and lies inside it.
static EFI_STATUS CheckStorage(DECODER *Decoder, const BROWSER_FORM_SET *FormSet) {
  // Runs after the whole package is decoded, so a question may come before the varstore it names.
  // IDs are compared within one form set; two form sets may use the same ones.
  for (UINTN Form = 0; Form < FormSet->FormCount; Form++) {
    const BROWSER_FORM *Current = &FormSet->Forms[Form];
    for (UINTN Index = 0; Index < Current->StatementCount; Index++) {
      const BROWSER_STATEMENT *Statement = &Current->Statements[Index];
      if (Statement->QuestionId == 0) continue;
      // An earlier question of the same ID, in this form or one before it.
      for (UINTN Earlier = 0; Earlier <= Form; Earlier++) {
        const BROWSER_FORM *Other = &FormSet->Forms[Earlier];
        // In the question's own form the search stops just before it, so that it is not matched
        // with itself.
        UINTN Before = Earlier == Form ? Index : Other->StatementCount;
        for (UINTN Previous = 0; Previous < Before; Previous++) {
          if (Other->Statements[Previous].QuestionId == Statement->QuestionId) {
            return Malformed(Decoder, "two questions with one ID");
          }
        }
      }
      if (Statement->VarStoreId == 0 || Statement->Width == 0) continue;
      const BROWSER_VARSTORE *Store = BufferStore(FormSet, Statement->VarStoreId);
      if (Store == NULL) {
        if (!IsOtherStore(FormSet, Statement->VarStoreId))
          return Malformed(Decoder, "question on an undeclared varstore");
        continue;
      }
      // Width is tested first so that the subtraction cannot wrap. In a 16-byte store a 4-byte
      // answer fits at offset 12 but not at 13.
      if (Statement->Width > Store->Size || Statement->Offset > Store->Size - Statement->Width) {
        return Malformed(Decoder, "question beyond the end of its varstore");
      }
    }
  }
  return EFI_SUCCESS;
}

static EFI_STATUS DecodeOpcodes(DECODER *Decoder, const UINT8 *Package, UINTN Length) {
  // Opcodes start behind the 4-byte package header.
  for (UINTN Offset = 4; Offset < Length;) {
    if (Length - Offset < sizeof(EFI_IFR_OP_HEADER)) return Malformed(Decoder, "truncated opcode");
    const UINT8 *Op = Package + Offset;
    // The second byte holds the length in its low seven bits and the scope flag in the top one:
    // 0x8E is an opcode of 14 bytes that opens a scope.
    UINTN OpLength = Op[1] & 0x7F;
    BOOLEAN Scope = (Op[1] & 0x80) != 0;
    // A length of 0 would leave Offset in place and the loop would not end; one past the package
    // would let the decoders read beyond it.
    if (OpLength < sizeof(EFI_IFR_OP_HEADER) || OpLength > Length - Offset) {
      return Malformed(Decoder, "opcode length out of range");
    }
    // Decoding comes before the push below, so an END pops a scope opened by an earlier opcode.
    EFI_STATUS Status = DecodeOpcode(Decoder, Op, OpLength, Scope);
    if (EFI_ERROR(Status)) return Status;
    // Only an opcode that opens a scope owns the END that closes it; a scopeless one-of has no options.
    if (Scope) {
      if (!BrowserGrow(Decoder->BootServices, (VOID **)&Decoder->Scopes, &Decoder->ScopeCapacity, Decoder->ScopeCount,
                       sizeof(UINT8))) {
        return EFI_OUT_OF_RESOURCES;
      }
      Decoder->Scopes[Decoder->ScopeCount++] = Op[0];
    } else if (Op[0] == EFI_IFR_ONE_OF_OP) {
      Decoder->OneOf = NO_INDEX;
    } else if (Op[0] == EFI_IFR_FORM_OP) {
      Decoder->Form = NO_INDEX;
    } else if (Op[0] == EFI_IFR_FORM_SET_OP) {
      Decoder->FormSet = NULL;
    }
    Offset += OpLength;
  }
  if (Decoder->ScopeCount != 0) return Malformed(Decoder, "unbalanced scopes");
  for (const BROWSER_FORM_SET *FormSet = Decoder->First; FormSet != NULL; FormSet = FormSet->Next) {
    EFI_STATUS Status = CheckStorage(Decoder, FormSet);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// On success the caller owns the list and frees it with BrowserCoreFreeFormSets. A package of
// nothing but its header succeeds with a NULL list, so go by the status and not by FormSets.
EFI_STATUS BrowserCoreDecodeFormsPackage(EFI_BOOT_SERVICES *BootServices, const UINT8 *Package, UINTN Size,
                                         BROWSER_FORM_SET **FormSets, const CHAR8 **Reason) {
  *FormSets = NULL;
  DECODER Decoder;
  FoundationFill(&Decoder, sizeof(Decoder), 0);
  Decoder.BootServices = BootServices;
  Decoder.Form = NO_INDEX;
  Decoder.OneOf = NO_INDEX;
  EFI_STATUS Status;
  if (Size < 4) {
    Status = Malformed(&Decoder, "forms package too short");
  } else {
    UINT32 Header = (UINT32)Package[0] | (UINT32)Package[1] << 8 | (UINT32)Package[2] << 16 | (UINT32)Package[3] << 24;
    UINTN Length = Header & 0x00FFFFFF;
    // The header's low 24 bits are the length and the top 8 the type: 0x02000020 is a forms
    // package of 32 bytes. The length must equal Size exactly, so trailing bytes are refused too.
    if (Length != Size || (Header >> 24) != EFI_HII_PACKAGE_FORMS) {
      Status = Malformed(&Decoder, "not a forms package");
    } else {
      Status = DecodeOpcodes(&Decoder, Package, Length);
    }
  }
  BrowserFree(BootServices, Decoder.Scopes);
  if (Reason != NULL) *Reason = Decoder.Reason;
  if (EFI_ERROR(Status)) {
    BrowserCoreFreeFormSets(BootServices, Decoder.First);
    return Status;
  }
  *FormSets = Decoder.First;
  return EFI_SUCCESS;
}
