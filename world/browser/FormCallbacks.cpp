// The browser's side of a driver's callbacks: a form opens (FORM_OPEN, then RETRIEVE for the values shown), a
// question changes (CHANGING before, CHANGED once accepted), the form closes (FORM_CLOSE); only questions with
// the callback flag are reported, and the driver's answers decide what happens next.
#include <Protocol/HiiConfigAccess.h>

#include <algorithm>
#include <cstring>

#include "browser/SetupBrowser.h"

namespace hearth {

namespace {

bool hasCallback(const BrowserStatement &question) {
  return question.questionId != 0 && (question.flags & EFI_IFR_FLAG_CALLBACK) != 0;
}

uint64_t widthMask(size_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

bool carriesString(uint8_t type) { return type == EFI_IFR_TYPE_STRING || type == EFI_IFR_TYPE_ACTION; }

}  // namespace

EFI_HII_CONFIG_ACCESS_PROTOCOL *SetupBrowser::configAccess() const {
  EFI_HANDLE driver = nullptr;
  if (!open_ || EFI_ERROR(database_->GetPackageListHandle(database_, open_->hiiHandle, &driver))) return nullptr;
  void *interface = nullptr;
  EFI_GUID guid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
  if (EFI_ERROR(bs_->HandleProtocol(driver, &guid, &interface))) return nullptr;
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(interface);
}

uint8_t SetupBrowser::callbackType(const BrowserStatement &question) const {
  switch (question.opcode) {
    case EFI_IFR_ACTION_OP:
      return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_STRING_OP:
      return EFI_IFR_TYPE_STRING;
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    default:
      break;
  }
  switch (question.width) {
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

// A string question's value travels as a string of the form set's package list, made once and then reused.
EFI_IFR_TYPE_VALUE SetupBrowser::callbackValue(const BrowserStatement &question) {
  EFI_IFR_TYPE_VALUE value{};
  switch (callbackType(question)) {
    case EFI_IFR_TYPE_ACTION:
      value.string = question.questionConfig;
      break;
    case EFI_IFR_TYPE_STRING: {
      std::u16string text = question.valueText;
      auto key = std::make_pair(open_->hiiHandle, question.questionId);
      auto known = valueStrings_.find(key);
      if (known != valueStrings_.end() &&
          !EFI_ERROR(strings_->SetString(strings_, open_->hiiHandle, known->second, open_->language.c_str(),
                                         text.data(), nullptr))) {
        value.string = known->second;
        break;
      }
      EFI_STRING_ID id = 0;
      if (!EFI_ERROR(strings_->NewString(strings_, open_->hiiHandle, &id, open_->language.c_str(), nullptr, text.data(),
                                         nullptr))) {
        valueStrings_[key] = id;
        value.string = id;
      }
      break;
    }
    default:
      value.u64 = question.value & widthMask(question.width);
      break;
  }
  return value;
}

// What a driver hands back through RETRIEVE or CHANGING becomes the question's value in the edit buffer.
void SetupBrowser::takeCallbackValue(BrowserStatement &question, const EFI_IFR_TYPE_VALUE &value) {
  switch (callbackType(question)) {
    case EFI_IFR_TYPE_ACTION:
      break;
    case EFI_IFR_TYPE_STRING:
      storeText(question, stringOf(open_->hiiHandle, open_->language, value.string));
      break;
    default:
      storeValue(question, value.u64);
      break;
  }
}

void SetupBrowser::storeValue(BrowserStatement &question, uint64_t value) {
  question.value = value & widthMask(question.width);
  BrowserVarStore *store = varStore(question.varStoreId);
  if (store == nullptr || question.width > sizeof(value) || question.offset > store->buffer.size() ||
      question.width > store->buffer.size() - question.offset) {
    return;
  }
  std::memcpy(store->buffer.data() + question.offset, &question.value, question.width);
}

// UCS-2 into the question's field, cut to fit and zero-filled behind.
void SetupBrowser::storeText(BrowserStatement &question, const std::u16string &text) {
  BrowserVarStore *store = varStore(question.varStoreId);
  if (store == nullptr || question.offset > store->buffer.size() ||
      question.width > store->buffer.size() - question.offset) {
    question.valueText = text.substr(0, question.width / sizeof(char16_t));
    return;
  }
  uint8_t *field = store->buffer.data() + question.offset;
  std::memset(field, 0, question.width);
  std::memcpy(field, text.data(), std::min(text.size() * sizeof(char16_t), question.width));
}

EFI_STATUS SetupBrowser::callback(EFI_BROWSER_ACTION action, BrowserStatement &question, EFI_IFR_TYPE_VALUE *value,
                                  EFI_BROWSER_ACTION_REQUEST *request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = configAccess();
  // A driver without configuration access takes part in nothing, as if it answered EFI_UNSUPPORTED to all.
  if (access == nullptr || access->Callback == nullptr) return EFI_UNSUPPORTED;
  uint8_t type = callbackType(question);
  uint64_t handed = carriesString(type) ? value->string : value->u64;
  EFI_STATUS status = access->Callback(access, action, question.questionId, type, value, request);
  callbacks_.push_back({action, question.questionId, type, handed, status, *request});
  return status;
}

// FORM_OPEN, RETRIEVE or FORM_CLOSE for each question of the open form that has the callback flag, in form order.
EFI_STATUS SetupBrowser::formCallbacks(EFI_BROWSER_ACTION action) {
  if (form_ >= open_->forms.size()) return EFI_SUCCESS;
  for (BrowserStatement &question : open_->forms[form_].statements) {
    if (!hasCallback(question)) continue;
    EFI_IFR_TYPE_VALUE value = callbackValue(question);
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS status = callback(action, question, &value, &request);
    if (action == EFI_BROWSER_ACTION_RETRIEVE && status == EFI_SUCCESS) takeCallbackValue(question, value);
    // A driver that cannot open its form keeps the browser out of it; retrieving and closing cannot fail so.
    if (action == EFI_BROWSER_ACTION_FORM_OPEN && EFI_ERROR(status) && status != EFI_UNSUPPORTED) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetupBrowser::open(const EFI_GUID &formSetGuid) {
  close();
  for (BrowserFormSet &set : platformFormSets()) {
    if (std::memcmp(&set.guid, &formSetGuid, sizeof(EFI_GUID)) == 0) {
      open_ = std::move(set);
      break;
    }
  }
  if (!open_) return EFI_NOT_FOUND;
  form_ = 0;
  for (BrowserVarStore &store : open_->varStores) {
    EFI_STATUS status = readVarStore(store);
    if (EFI_ERROR(status)) {
      open_.reset();
      return status;
    }
  }
  refreshValues();
  EFI_STATUS status = formCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  if (EFI_ERROR(status)) {
    open_.reset();
    return status;
  }
  formCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
  refreshValues();
  return EFI_SUCCESS;
}

void SetupBrowser::close() {
  if (!open_) return;
  formCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  open_.reset();
}

EFI_STATUS SetupBrowser::selectOption(EFI_QUESTION_ID questionId, uint64_t value) {
  BrowserStatement *question = find(questionId);
  if (question == nullptr || question->opcode != EFI_IFR_ONE_OF_OP || !inOpenForm(*question)) return EFI_NOT_FOUND;
  if ((question->flags & EFI_IFR_FLAG_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
  bool offered = std::any_of(question->options.begin(), question->options.end(),
                             [&](const BrowserOption &option) { return option.value == value; });
  if (!offered) return EFI_INVALID_PARAMETER;
  if (question->varStoreId != 0 && varStore(question->varStoreId) == nullptr) return EFI_NOT_FOUND;

  EFI_BROWSER_ACTION_REQUEST request;
  if (hasCallback(*question)) {
    EFI_IFR_TYPE_VALUE proposed{};
    proposed.u64 = value;
    EFI_STATUS status = callback(EFI_BROWSER_ACTION_CHANGING, *question, &proposed, &request);
    // EFI_UNSUPPORTED lets the change go on as proposed; success may settle on another value; an error refuses it.
    if (status == EFI_SUCCESS) {
      value = proposed.u64;
    } else if (status != EFI_UNSUPPORTED) {
      return status;
    }
  }
  storeValue(*question, value);
  refreshValues();
  if (!hasCallback(*question)) return EFI_SUCCESS;

  EFI_IFR_TYPE_VALUE accepted = callbackValue(*question);
  EFI_STATUS status = callback(EFI_BROWSER_ACTION_CHANGED, *question, &accepted, &request);
  if (status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  ActionOutcome outcome;
  actOnRequest(request, questionId, outcome);
  return outcome.submitStatus && EFI_ERROR(*outcome.submitStatus) ? *outcome.submitStatus : EFI_SUCCESS;
}

ActionOutcome SetupBrowser::pressAction(EFI_QUESTION_ID questionId) {
  ActionOutcome outcome;
  BrowserStatement *question = find(questionId);
  if (question == nullptr || question->opcode != EFI_IFR_ACTION_OP || !inOpenForm(*question)) {
    outcome.callbackStatus = EFI_NOT_FOUND;
    return outcome;
  }
  EFI_BROWSER_ACTION_REQUEST request;
  if (hasCallback(*question)) {
    EFI_IFR_TYPE_VALUE value = callbackValue(*question);
    EFI_STATUS status = callback(EFI_BROWSER_ACTION_CHANGING, *question, &value, &request);
    if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
      outcome.callbackStatus = status;
      return outcome;
    }
  }
  // The action's own configuration string is what pressing it changes.
  if (question->questionConfig != 0) {
    std::u16string configuration = stringOf(open_->hiiHandle, open_->language, question->questionConfig);
    EFI_STRING progress = nullptr;
    outcome.configStatus =
        configuration.empty() ? EFI_NOT_FOUND : routing_->RouteConfig(routing_, configuration.data(), &progress);
    if (!configuration.empty()) configurations_.push_back(configuration);
    if (EFI_ERROR(*outcome.configStatus)) return outcome;
  }
  if (!hasCallback(*question)) return outcome;

  EFI_IFR_TYPE_VALUE value = callbackValue(*question);
  outcome.callbackStatus = callback(EFI_BROWSER_ACTION_CHANGED, *question, &value, &request);
  // Only a handled callback asks for anything; EFI_UNSUPPORTED and errors leave the form as it is.
  if (outcome.callbackStatus != EFI_SUCCESS) return outcome;
  outcome.request = request;
  actOnRequest(request, questionId, outcome);
  return outcome;
}

void SetupBrowser::actOnRequest(EFI_BROWSER_ACTION_REQUEST request, EFI_QUESTION_ID questionId,
                                ActionOutcome &outcome) {
  auto all = [](const BrowserStatement &) { return true; };
  auto thisForm = [this](const BrowserStatement &question) { return inOpenForm(question); };
  auto thisQuestion = [questionId](const BrowserStatement &question) { return question.questionId == questionId; };
  auto leave = [&]() {
    close();
    outcome.exited = true;
  };
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      // The platform resets once the browser is left; nothing pending is kept for it.
      outcome.resetRequired = true;
      discardWhere(all);
      leave();
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      outcome.submitStatus = submitWhere(all);
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      discardWhere(all);
      leave();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      outcome.submitStatus = submitWhere(thisForm);
      if (!EFI_ERROR(*outcome.submitStatus)) leave();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      discardWhere(thisForm);
      leave();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
      outcome.submitStatus = submitWhere(thisForm);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      discardWhere(thisForm);
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // The driver is reconnected when the browser leaves the form set; the form stays open until then.
      outcome.reconnectRequired = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      outcome.submitStatus = submitWhere(thisQuestion);
      break;
    default:
      break;
  }
}

}  // namespace hearth
