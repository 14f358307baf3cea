// The setup browser for host programs: the browser core (firmware/Foundation/BrowserCore) behind a C++ interface. The
// core finds the platform-setup form sets, decodes them, holds the questions' state and talks to the drivers; this
// keeps a copy of the open form set in standard containers for callers, and the record of what the core exchanged with
// them.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi/UefiSystemTable.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Foundation/BrowserCore.h>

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
  // Throws std::runtime_error when the HII database, string or routing protocol is missing.
  explicit SetupBrowser(EFI_SYSTEM_TABLE *systemTable);
  ~SetupBrowser();
  SetupBrowser(const SetupBrowser &) = delete;
  SetupBrowser &operator=(const SetupBrowser &) = delete;

  // Form sets of the platform-setup class, as the HII database holds them now; throws std::invalid_argument when a
  // package list or forms package is malformed.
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

  // The core itself, for a front end that drives it directly (the setup screen); follow() after each step.
  BROWSER_CORE *core() { return &core_; }
  // The copy of the open form set follows the core's: made when a form set opens, its values brought up to date
  // after every step, dropped when the core leaves the form set.
  void follow();

 private:
  static void noteRequest(VOID *context, const CHAR16 *request);
  static void noteConfiguration(VOID *context, const CHAR16 *configuration);
  static void noteCallback(VOID *context, const BROWSER_CALLBACK_RECORD *record);

  BROWSER_CORE core_{};
  BROWSER_CORE_OBSERVER observer_{};
  std::optional<BrowserFormSet> open_;
  size_t form_ = 0;  // the open form, an index into the open form set's forms
  std::vector<std::u16string> requests_;
  std::vector<std::u16string> configurations_;
  std::vector<BrowserCallback> callbacks_;
};

}  // namespace hearth
