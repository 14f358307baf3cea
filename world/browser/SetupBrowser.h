// The setup browser: finds platform-setup form sets in the HII database, shows their questions with current
// values read through each driver's configuration access, and submits or discards the changes.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi/UefiSystemTable.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hearth {

struct BrowserOption {
  std::u16string text;
  uint64_t value = 0;
};

struct BrowserStatement {
  uint8_t opcode = 0;
  EFI_QUESTION_ID questionId = 0;  // 0 for statements that are not questions
  std::u16string prompt;
  std::u16string help;
  EFI_VARSTORE_ID varStoreId = 0;
  uint16_t offset = 0;
  uint8_t flags = 0;
  size_t width = 0;  // bytes of storage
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
  std::u16string title;
  std::vector<BrowserStatement> statements;
};

struct BrowserFormSet {
  EFI_HII_HANDLE hiiHandle = nullptr;
  EFI_GUID guid{};
  std::u16string title;
  std::u16string help;
  std::vector<EFI_GUID> classGuids;
  std::vector<EFI_DEFAULT_ID> defaultStores;
  std::vector<BrowserVarStore> varStores;
  std::vector<BrowserForm> forms;
};

// Decodes the IFR of one forms package into its form sets; throws std::invalid_argument when malformed.
std::vector<BrowserFormSet> decodeFormsPackage(const std::vector<uint8_t> &package);

struct ActionOutcome {
  EFI_STATUS callbackStatus = EFI_SUCCESS;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::optional<EFI_STATUS> submitStatus;  // set when the request submitted the changes
  bool exited = false;
};

class SetupBrowser {
 public:
  explicit SetupBrowser(EFI_SYSTEM_TABLE *systemTable);

  // Form sets of the platform-setup class, as the HII database holds them now.
  std::vector<BrowserFormSet> platformFormSets();

  // Opens a form set: decodes it and reads every varstore through the driver's ExtractConfig.
  EFI_STATUS open(const EFI_GUID &formSetGuid);
  bool isOpen() const { return open_.has_value(); }
  const BrowserFormSet &formSet() const { return *open_; }
  const BrowserStatement *statement(EFI_QUESTION_ID questionId) const;
  // Every statement of every form, in form order.
  std::vector<const BrowserStatement *> statements() const;

  // Changes a one-of question to one of its options' values (in the edit buffer only).
  EFI_STATUS selectOption(EFI_QUESTION_ID questionId, uint64_t value);
  // Reports a press of an action question to the driver and acts on the request that comes back.
  ActionOutcome pressAction(EFI_QUESTION_ID questionId);
  // Sends the changed questions through RouteConfig; the edit buffer becomes the stored state on success.
  EFI_STATUS submit();
  void discard();
  void close() { open_.reset(); }

  // The configuration strings exchanged with drivers, in order: requests and submitted configurations.
  const std::vector<std::u16string> &requests() const { return requests_; }
  const std::vector<std::u16string> &configurations() const { return configurations_; }

 private:
  std::u16string stringOf(EFI_HII_HANDLE handle, EFI_STRING_ID id) const;
  std::u16string configHeader(const BrowserVarStore &store) const;
  EFI_STATUS readVarStore(BrowserVarStore &store);
  void refreshValues();
  EFI_HII_CONFIG_ACCESS_PROTOCOL *configAccess() const;
  BrowserStatement *find(EFI_QUESTION_ID questionId);
  BrowserVarStore *varStore(EFI_VARSTORE_ID id);

  EFI_BOOT_SERVICES *bs_;
  EFI_HII_DATABASE_PROTOCOL *database_ = nullptr;
  EFI_HII_STRING_PROTOCOL *strings_ = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing_ = nullptr;
  std::optional<BrowserFormSet> open_;
  std::string language_;
  std::vector<std::u16string> requests_;
  std::vector<std::u16string> configurations_;
};

}  // namespace hearth
