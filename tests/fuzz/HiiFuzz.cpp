// Package lists of any bytes (forms, strings and the rest) into the HII database beside SetupPanel's, under
// SetupPanel's driver handle so that routing reaches a driver: then their strings and languages through the
// string protocol, and the setup browser over every platform form set the database holds: opened, each one-of
// set to each of its options, actions pressed, changes submitted and the form set closed. The first byte says
// whether the harness makes the list header's length the input's; it is never more.
#include <cstring>
#include <stdexcept>

#include "FuzzInput.h"
#include "SetupPanelRig.h"
#include "browser/SetupBrowser.h"
#include "dxe/HostReset.h"

namespace {

void readStrings(hearth::DxeFoundation &foundation, EFI_HII_HANDLE handle) {
  EFI_HII_STRING_PROTOCOL *strings = foundation.hii().stringProtocol();
  char languages[64];
  UINTN size = sizeof languages;
  strings->GetLanguages(strings, handle, languages, &size);
  for (EFI_STRING_ID id = 1; id < 24; ++id) {
    CHAR16 text[128];
    UINTN textSize = sizeof text;
    strings->GetString(strings, "en-US", handle, id, text, &textSize, nullptr);
  }
  EFI_HII_DATABASE_PROTOCOL *database = foundation.hii().databaseProtocol();
  UINTN exportSize = 0;
  if (database->ExportPackageLists(database, handle, &exportSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
    std::vector<uint8_t> buffer(exportSize);
    database->ExportPackageLists(database, handle, &exportSize,
                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(buffer.data()));
  }
}

void browse(hearth::DxeFoundation &foundation) {
  hearth::SetupBrowser browser(foundation.systemTable());
  std::vector<hearth::BrowserFormSet> sets;
  try {
    sets = browser.platformFormSets();
  } catch (const std::invalid_argument &) {
    return;  // a malformed list or forms package is refused as a whole
  }
  for (const hearth::BrowserFormSet &set : sets) {
    if (EFI_ERROR(browser.open(set.guid))) continue;
    std::vector<std::pair<EFI_QUESTION_ID, uint64_t>> choices;
    std::vector<EFI_QUESTION_ID> actions;
    for (const hearth::BrowserStatement *statement : browser.statements()) {
      for (const hearth::BrowserOption &option : statement->options)
        choices.emplace_back(statement->questionId, option.value);
      if (statement->opcode == EFI_IFR_ACTION_OP) actions.push_back(statement->questionId);
    }
    for (const auto &[question, value] : choices) {
      browser.selectOption(question, value);
      if (!browser.isOpen()) break;
    }
    if (browser.isOpen()) browser.submit();
    for (EFI_QUESTION_ID question : actions) {
      if (!browser.isOpen()) break;
      browser.pressAction(question);
    }
    if (browser.isOpen()) browser.close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::fuzz::SetupPanelRig rig;
  hearth::fuzz::FuzzInput input(data, size);
  bool fitLength = (input.take<uint8_t>() & 1) != 0;
  std::vector<uint8_t> list = input.rest();
  if (list.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return 0;
  // A caller hands over a list as long as its header says (NewPackageList takes the length from there): a
  // header that claims more than the input has is cut to the input.
  uint32_t claimed;
  std::memcpy(&claimed, list.data() + 16, sizeof claimed);
  if (fitLength || claimed > list.size()) {
    uint32_t length = static_cast<uint32_t>(list.size());
    std::memcpy(list.data() + 16, &length, sizeof length);
  }
  rig.store.clear();
  try {
    if (EFI_ERROR(rig.boot({{640, 480}, {800, 600}}))) return 0;
    hearth::DxeFoundation &foundation = rig.panel->foundation;
    EFI_HII_DATABASE_PROTOCOL *database = foundation.hii().databaseProtocol();
    EFI_HII_HANDLE handle = nullptr;
    if (!EFI_ERROR(database->NewPackageList(
            database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), rig.panel->image, &handle))) {
      readStrings(foundation, handle);
    }
    browse(foundation);
    if (!foundation.overruns().empty() || !foundation.badFrees().empty()) __builtin_trap();
  } catch (const hearth::ModuleHalted &) {
  } catch (const hearth::SystemReset &) {
  }
  return 0;
}
