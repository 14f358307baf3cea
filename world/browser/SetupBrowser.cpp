// The host's setup browser over the browser core: the core's form sets copied into standard containers, its
// refusals turned into exceptions, and its exchanges with the drivers recorded.
#include "browser/SetupBrowser.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace hearth {

namespace {

// Calls go to the core first; follow() then brings open_, the copy callers read, into line with
// whatever the core still holds open. Listing and decoding take another path: the core builds a
// linked list in pool, and takeFormSets copies it and frees it. While a call runs, the core
// reports requests, configurations and callbacks through observer_, and the static note functions
// append them to the object's logs. An operation that skipped follow() would leave open_
// describing an earlier state.
std::u16string text(const CHAR16 *chars) { return chars == nullptr ? std::u16string() : std::u16string(chars); }

BrowserStatement copyStatement(const BROWSER_STATEMENT &from) {
  BrowserStatement to;
  to.opcode = from.Opcode;
  to.questionId = from.QuestionId;
  to.promptId = from.PromptId;
  to.helpId = from.HelpId;
  to.prompt = text(from.Prompt);
  to.help = text(from.Help);
  to.varStoreId = from.VarStoreId;
  to.offset = from.Offset;
  to.flags = from.Flags;
  to.width = from.Width;
  to.questionConfig = from.QuestionConfig;
  for (UINTN index = 0; index < from.OptionCount; ++index) {
    to.options.push_back({from.Options[index].TextId, text(from.Options[index].Text), from.Options[index].Value});
  }
  to.value = from.Value;
  to.valueText = text(from.ValueText);
  to.changed = from.Changed != FALSE;
  return to;
}

std::vector<uint8_t> bytes(const UINT8 *from, size_t size) {
  // A varstore's buffers are NULL until its form set is open, while its size may already be set,
  // so the pointer decides here and not the size.
  return from == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(from, from + size);
}

BrowserFormSet copyFormSet(const BROWSER_FORM_SET &from) {
  BrowserFormSet to;
  to.hiiHandle = from.HiiHandle;
  to.language = from.Language == nullptr ? std::string() : std::string(from.Language);
  to.guid = from.Guid;
  to.titleId = from.TitleId;
  to.helpId = from.HelpId;
  to.title = text(from.Title);
  to.help = text(from.Help);
  to.classGuids.assign(from.ClassGuids, from.ClassGuids + from.ClassGuidCount);
  to.defaultStores.assign(from.DefaultStores, from.DefaultStores + from.DefaultStoreCount);
  for (UINTN index = 0; index < from.VarStoreCount; ++index) {
    const BROWSER_VARSTORE &store = from.VarStores[index];
    to.varStores.push_back({store.Id, store.Guid, store.Size, std::string(store.Name), bytes(store.Buffer, store.Size),
                            bytes(store.Original, store.Size)});
  }
  for (UINTN index = 0; index < from.FormCount; ++index) {
    const BROWSER_FORM &form = from.Forms[index];
    BrowserForm copy{form.Id, form.TitleId, text(form.Title), {}};
    for (UINTN statement = 0; statement < form.StatementCount; ++statement) {
      copy.statements.push_back(copyStatement(form.Statements[statement]));
    }
    to.forms.push_back(std::move(copy));
  }
  return to;
}

std::vector<BrowserFormSet> takeFormSets(EFI_BOOT_SERVICES *bs, BROWSER_FORM_SET *sets) {
  std::vector<BrowserFormSet> result;
  for (BROWSER_FORM_SET *set = sets; set != nullptr; set = set->Next) result.push_back(copyFormSet(*set));
  // The list is freed only after the copying, through the same boot services whose pool it came
  // from; the caller's pointer is dead afterwards.
  BrowserCoreFreeFormSets(bs, sets);
  return result;
}

void throwOnRefusal(EFI_STATUS status, const CHAR8 *reason) {
  // The malformed and out-of-resources statuses are errors too, so they must be tested before the
  // general EFI_ERROR check. The fallback text is there because an exception cannot be built from
  // a null pointer.
  if (status == BROWSER_CORE_MALFORMED) throw std::invalid_argument(reason != nullptr ? reason : "malformed package");
  if (status == EFI_OUT_OF_RESOURCES) throw std::bad_alloc();
  if (EFI_ERROR(status)) throw std::runtime_error("the browser core cannot list the form sets");
}

// Decoding alone needs pool and nothing else of a foundation: the host's own heap serves it.
EFI_STATUS EFIAPI hostAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI hostFreePool(VOID *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

}  // namespace

std::vector<BrowserFormSet> decodeFormsPackage(const std::vector<uint8_t> &package) {
  // Every service but the two pool ones stays null, so decoding must not call another. The table
  // may live on the stack because takeFormSets frees the list before this function returns.
  EFI_BOOT_SERVICES pool{};
  pool.AllocatePool = hostAllocatePool;
  pool.FreePool = hostFreePool;
  BROWSER_FORM_SET *sets = nullptr;
  const CHAR8 *reason = nullptr;
  throwOnRefusal(BrowserCoreDecodeFormsPackage(&pool, package.data(), package.size(), &sets, &reason), reason);
  return takeFormSets(&pool, sets);
}

SetupBrowser::SetupBrowser(EFI_SYSTEM_TABLE *systemTable) {
  // The core is given the address of observer_, which itself holds this, so the object must not
  // move; the deleted copy operations ensure that.
  observer_ = {this, noteRequest, noteConfiguration, noteCallback};
  if (EFI_ERROR(BrowserCoreInitialize(&core_, systemTable, &observer_))) {
    throw std::runtime_error("the setup browser needs the HII database, string and routing protocols");
  }
}

// An open form set is dropped here without FORM_CLOSE; call close() first when the driver should
// hear of it.
SetupBrowser::~SetupBrowser() { BrowserCoreRelease(&core_); }

void SetupBrowser::noteRequest(VOID *context, const CHAR16 *request) {
  static_cast<SetupBrowser *>(context)->requests_.push_back(text(request));
}

void SetupBrowser::noteConfiguration(VOID *context, const CHAR16 *configuration) {
  static_cast<SetupBrowser *>(context)->configurations_.push_back(text(configuration));
}

void SetupBrowser::noteCallback(VOID *context, const BROWSER_CALLBACK_RECORD *record) {
  static_cast<SetupBrowser *>(context)->callbacks_.push_back(
      {record->Action, record->QuestionId, record->Type, record->Value, record->Status, record->Request});
}

std::vector<BrowserFormSet> SetupBrowser::platformFormSets() {
  BROWSER_FORM_SET *sets = nullptr;
  throwOnRefusal(BrowserCorePlatformFormSets(&core_, &sets), core_.Malformed);
  return takeFormSets(core_.BootServices, sets);
}

void SetupBrowser::follow() {
  if (core_.Open == nullptr) {
    open_.reset();
    return;
  }
  // The full copy is made only when none is held, and only then is form_ read from the core.
  if (!open_) {
    open_ = copyFormSet(*core_.Open);
    form_ = core_.Form;
    return;
  }
  // The shape of an open form set never changes: only values, texts shown and change marks do.
  for (size_t form = 0; form < open_->forms.size(); ++form) {
    for (size_t index = 0; index < open_->forms[form].statements.size(); ++index) {
      const BROWSER_STATEMENT &from = core_.Open->Forms[form].Statements[index];
      BrowserStatement &to = open_->forms[form].statements[index];
      // Values are assigned in place and the vectors of forms and statements keep their size, so
      // pointers from statement() and statements() stay valid until the copy is dropped.
      to.value = from.Value;
      to.valueText = text(from.ValueText);
      to.changed = from.Changed != FALSE;
    }
  }
  for (size_t index = 0; index < open_->varStores.size(); ++index) {
    const BROWSER_VARSTORE &store = core_.Open->VarStores[index];
    // Unlike the statements, the bytes arrive in a new vector each time, so pointers to them must
    // not be kept across a step.
    open_->varStores[index].buffer = bytes(store.Buffer, store.Size);
    open_->varStores[index].original = bytes(store.Original, store.Size);
  }
}

EFI_STATUS SetupBrowser::open(const EFI_GUID &formSetGuid) {
  // BrowserCoreOpen closes the previous form set before it looks for the new one. Without this
  // reset follow() would take its refresh path and index the new set by the old one's shape.
  open_.reset();
  EFI_STATUS status = BrowserCoreOpen(&core_, &formSetGuid);
  follow();
  // A malformed package list is refused while listing, before any driver is asked anything.
  if (status == BROWSER_CORE_MALFORMED && core_.Malformed != nullptr) throw std::invalid_argument(core_.Malformed);
  return status;
}

const BrowserStatement *SetupBrowser::statement(EFI_QUESTION_ID questionId) const {
  // Statements that are not questions carry ID 0, so looking it up would find the first of them.
  // The search covers every form, whereas statements() lists the open one alone.
  if (!open_ || questionId == 0) return nullptr;
  for (const BrowserForm &form : open_->forms) {
    for (const BrowserStatement &statement : form.statements) {
      if (statement.questionId == questionId) return &statement;
    }
  }
  return nullptr;
}

std::vector<const BrowserStatement *> SetupBrowser::statements() const {
  std::vector<const BrowserStatement *> result;
  if (!open_ || form_ >= open_->forms.size()) return result;
  for (const BrowserStatement &statement : open_->forms[form_].statements) result.push_back(&statement);
  return result;
}

EFI_STATUS SetupBrowser::selectOption(EFI_QUESTION_ID questionId, uint64_t value) {
  EFI_STATUS status = BrowserCoreSelectOption(&core_, questionId, value);
  // The driver's answer to the change may close the form set; follow() then drops the copy, and
  // earlier statement pointers die with it.
  follow();
  return status;
}

ActionOutcome SetupBrowser::pressAction(EFI_QUESTION_ID questionId) {
  BROWSER_ACTION_OUTCOME made;
  BrowserCorePressAction(&core_, questionId, &made);
  follow();
  ActionOutcome outcome;
  outcome.callbackStatus = made.CallbackStatus;
  outcome.request = made.Request;
  // A status means something only when its flag is set; otherwise the optional stays empty, so a
  // zeroed status is not taken for a success.
  if (made.ConfigRouted) outcome.configStatus = made.ConfigStatus;
  if (made.Submitted) outcome.submitStatus = made.SubmitStatus;
  outcome.exited = made.Exited != FALSE;
  outcome.resetRequired = made.ResetRequired != FALSE;
  outcome.reconnectRequired = made.ReconnectRequired != FALSE;
  return outcome;
}

EFI_STATUS SetupBrowser::submit() {
  EFI_STATUS status = BrowserCoreSubmit(&core_);
  follow();
  return status;
}

void SetupBrowser::discard() {
  BrowserCoreDiscard(&core_);
  follow();
}

void SetupBrowser::close() {
  BrowserCoreClose(&core_);
  follow();
}

}  // namespace hearth
