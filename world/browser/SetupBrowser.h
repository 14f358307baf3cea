// The setup browser: finds platform-setup form sets in the HII database, reads and writes their storage through
// configuration routing, tells the drivers about their questions through their callbacks, and submits or
// discards the changes.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi/UefiSystemTable.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hearth {

struct BrowserOption {
  EFI_STRING_ID textId = 0;
  std::u16string text;
  uint64_t value = 0;
};

struct BrowserStatement {
  uint8_t opcode = 0;
  EFI_QUESTION_ID questionId = 0;  // 0 for statements that are not questions
  EFI_STRING_ID promptId = 0;
  EFI_STRING_ID helpId = 0;
  std::u16string prompt;
  std::u16string help;
  EFI_VARSTORE_ID varStoreId = 0;
  uint16_t offset = 0;
  uint8_t flags = 0;
  size_t width = 0;                  // bytes of storage
  EFI_STRING_ID questionConfig = 0;  // an action's configuration string, sent when it is pressed
  std::vector<BrowserOption> options;
  // The current value: the number of a one-of, and the text shown for it.
  uint64_t value = 0;
  std::u16string valueText;
  bool changed = false;
};

struct BrowserVarStore {
  EFI_VARSTORE_ID id = 0;
  EFI_GUID guid{};
  uint16_t size = 0;
  std::string name;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> original;
};

struct BrowserForm {
  EFI_FORM_ID id = 0;
  EFI_STRING_ID titleId = 0;
  std::u16string title;
  std::vector<BrowserStatement> statements;
};

struct BrowserFormSet {
  EFI_HII_HANDLE hiiHandle = nullptr;
  std::string language;  // the language its texts are shown in
  EFI_GUID guid{};
  EFI_STRING_ID titleId = 0;
  EFI_STRING_ID helpId = 0;
  std::u16string title;
  std::u16string help;
  std::vector<EFI_GUID> classGuids;
  std::vector<EFI_DEFAULT_ID> defaultStores;
  std::vector<BrowserVarStore> varStores;
  std::vector<BrowserForm> forms;
};

// Decodes the IFR of one forms package into its form sets, texts not yet resolved; throws std::invalid_argument
// when it is malformed, including a question that reaches outside its varstore.
std::vector<BrowserFormSet> decodeFormsPackage(const std::vector<uint8_t> &package);

struct ActionOutcome {
  EFI_STATUS callbackStatus = EFI_SUCCESS;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::optional<EFI_STATUS> configStatus;  // set when the action's configuration string was routed
  std::optional<EFI_STATUS> submitStatus;  // set when the request submitted the changes
  bool exited = false;
  bool resetRequired = false;
  bool reconnectRequired = false;
};

// One call of a driver's Callback as the browser made it, and the driver's answer.
struct BrowserCallback {
  EFI_BROWSER_ACTION action = 0;
  EFI_QUESTION_ID questionId = 0;
  uint8_t type = 0;
  uint64_t value = 0;  // a number, or the string ID of a string or an action
  EFI_STATUS status = EFI_SUCCESS;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
};

class SetupBrowser {
 public:
  explicit SetupBrowser(EFI_SYSTEM_TABLE *systemTable);

  // Form sets of the platform-setup class, as the HII database holds them now.
  std::vector<BrowserFormSet> platformFormSets();

  // Opens a form set at its first form: reads every varstore through configuration routing, then reports the
  // opened form (FORM_OPEN) and the values retrieved for display (RETRIEVE) to the driver.
  EFI_STATUS open(const EFI_GUID &formSetGuid);
  bool isOpen() const { return open_.has_value(); }
  const BrowserFormSet &formSet() const { return *open_; }
  const BrowserStatement *statement(EFI_QUESTION_ID questionId) const;
  // The statements of the open form, in form order.
  std::vector<const BrowserStatement *> statements() const;

  // Changes a one-of question to one of its options' values (in the edit buffer only).
  EFI_STATUS selectOption(EFI_QUESTION_ID questionId, uint64_t value);
  // Reports a press of an action question to the driver and acts on the request that comes back.
  ActionOutcome pressAction(EFI_QUESTION_ID questionId);
  // Sends the changed questions through RouteConfig; the edit buffer becomes the stored state on success.
  EFI_STATUS submit();
  void discard();
  // Leaves the form (FORM_CLOSE to the driver) and drops whatever was not submitted.
  void close();

  // The configuration strings exchanged through routing, in order: requests and submitted configurations.
  const std::vector<std::u16string> &requests() const { return requests_; }
  const std::vector<std::u16string> &configurations() const { return configurations_; }
  // Every callback made, in order.
  const std::vector<BrowserCallback> &callbacks() const { return callbacks_; }

 private:
  using QuestionFilter = std::function<bool(const BrowserStatement &)>;

  std::u16string stringOf(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id) const;
  void resolveTexts(BrowserFormSet &set) const;
  std::optional<std::u16string> configHeader(const BrowserVarStore &store) const;
  EFI_STATUS readVarStore(BrowserVarStore &store);
  void refreshValues();
  EFI_STATUS submitWhere(const QuestionFilter &filter);
  void discardWhere(const QuestionFilter &filter);
  bool inOpenForm(const BrowserStatement &question) const;

  // Callbacks (FormCallbacks.cpp).
  EFI_HII_CONFIG_ACCESS_PROTOCOL *configAccess() const;
  uint8_t callbackType(const BrowserStatement &question) const;
  EFI_IFR_TYPE_VALUE callbackValue(const BrowserStatement &question);
  void takeCallbackValue(BrowserStatement &question, const EFI_IFR_TYPE_VALUE &value);
  EFI_STATUS callback(EFI_BROWSER_ACTION action, BrowserStatement &question, EFI_IFR_TYPE_VALUE *value,
                      EFI_BROWSER_ACTION_REQUEST *request);
  EFI_STATUS formCallbacks(EFI_BROWSER_ACTION action);
  void storeValue(BrowserStatement &question, uint64_t value);
  void storeText(BrowserStatement &question, const std::u16string &text);
  void actOnRequest(EFI_BROWSER_ACTION_REQUEST request, EFI_QUESTION_ID questionId, ActionOutcome &outcome);

  BrowserStatement *find(EFI_QUESTION_ID questionId);
  BrowserVarStore *varStore(EFI_VARSTORE_ID id);

  EFI_BOOT_SERVICES *bs_;
  EFI_HII_DATABASE_PROTOCOL *database_ = nullptr;
  EFI_HII_STRING_PROTOCOL *strings_ = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing_ = nullptr;
  std::optional<BrowserFormSet> open_;
  size_t form_ = 0;  // the open form, an index into the open form set's forms
  // Strings made in a package list to hand a string question's value to its callbacks, reused per question.
  std::map<std::pair<EFI_HII_HANDLE, EFI_QUESTION_ID>, EFI_STRING_ID> valueStrings_;
  std::vector<std::u16string> requests_;
  std::vector<std::u16string> configurations_;
  std::vector<BrowserCallback> callbacks_;
};

}  // namespace hearth
