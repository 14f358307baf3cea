#include "StateCommand.h"

#include <sstream>

#include "common/Text.h"
#include "imagetools/Format.h"

namespace hearth::cli {

namespace {

void listVariables(std::ostringstream &out, const char *file, const VariableStore &store, const char *none) {
  size_t count = store.all().size();
  out << "  " << file << std::string(16 - std::string(file).size(), ' ');
  if (count == 0) {
    out << none << "\n";
    return;
  }
  out << count << (count == 1 ? " variable\n" : " variables\n");
  for (const Variable &v : store.all()) {
    out << "                  " << text::displayText(v.name) << "  " << pcd::formatGuid(v.vendor) << "  attributes 0x"
        << std::hex << v.attributes << std::dec << ", " << v.data.size() << " bytes\n";
  }
}

}  // namespace

std::string showState(const StateDirectory &state) {
  std::ostringstream out;
  out << "state " << state.directory().string() << "\n";
  bool present = std::filesystem::exists(state.storePath()) || std::filesystem::exists(state.legacyStorePath());
  listVariables(out, "VARS.fd", state.load(), present ? "no variables (no valid bank)" : "absent: no variables yet");
  return out.str();
}

}  // namespace hearth::cli
