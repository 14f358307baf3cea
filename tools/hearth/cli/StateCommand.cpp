/*
 * Turns the variables of a state directory into a text listing (showState) or a JSON document
 * (stateJson). Both load the store on each call and rest on decoded(), which gives a JSON value
 * for contents it recognises and null for the rest. The JSON form carries that value beside the
 * raw bytes, while the text form picks its layout from the value's JSON type. A change to what
 * decoded() returns therefore also changes what contentLines() prints.
 */
#include "StateCommand.h"

#include <Library/BootOptionLib.h>

#include <cstdio>
#include <sstream>

#include "common/Text.h"
#include "hearth/format/DevicePathText.h"
#include "hearth/format/HexText.h"
#include "hearth/report/ReportJson.h"
#include "imagetools/Format.h"

namespace hearth::cli {

namespace {

// Names are matched together with their vendor: a BootOrder under another GUID is not decoded and
// shows as hex.
const pcd::Guid kGlobalVariable = pcd::parseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const pcd::Guid kPlatformConfigVendor = pcd::parseGuid("7235C51C-0C80-4CAB-87AC-3B084A6304B1");
const pcd::Guid kWriteCounterVendor = pcd::parseGuid("4B3D0C8E-7F21-4E55-9A6B-1C2D3E4F5A6B");

bool isGlobal(const Variable &v) { return pcd::Guid(v.vendor) == kGlobalVariable; }

// Each known bit is cleared once named, so what remains at the end is the unknown bits, added as
// one hex number: 0x87 gives "NV,BS,RT,0x80", and 0 gives "none".
std::string attributeNames(uint32_t attributes) {
  static const std::pair<uint32_t, const char *> names[] = {{0x1, "NV"},  {0x2, "BS"},  {0x4, "RT"}, {0x8, "HR"},
                                                            {0x10, "AW"}, {0x20, "TA"}, {0x40, "AP"}};
  std::string out;
  for (const auto &[bit, name] : names) {
    if ((attributes & bit) == 0) continue;
    out += (out.empty() ? "" : ",") + std::string(name);
    attributes &= ~bit;
  }
  if (attributes != 0) out += (out.empty() ? "" : ",") + hexString(attributes);
  return out.empty() ? "none" : out;
}

// "Boot" or "Driver" and four hex digits: a load option's name.
bool isLoadOptionName(const std::u16string &name) {
  for (const std::u16string prefix : {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"}) {
    // The exact length keeps out BootOrder and BootCurrent. BootNext has the right length but
    // fails the digit test, as does a name with lower-case hex digits.
    if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool digits = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      digits = digits && ((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'A' && name[i] <= u'F'));
    if (digits) return true;
  }
  return false;
}

// Reads a little-endian number of at most 4 bytes, so {0x34, 0x12} gives 0x1234. There is no
// bounds check: the caller must know that at + bytes lies within the data.
uint32_t le(const std::vector<uint8_t> &data, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
  return value;
}

std::string optionNumber(uint32_t number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", number);
  return text;
}

// What Hearth knows of the variable's contents, as JSON (an object, a string or a number), or null when it does not
// know the variable or its bytes are not what that variable holds.
Json decoded(const Variable &v) {
  // Sizes are checked before any bytes are read. A known name with a wrong size falls through the
  // later tests to null, so its bytes still appear as hex.
  const std::vector<uint8_t> &data = v.data;
  if (pcd::Guid(v.vendor) == kPlatformConfigVendor && v.name == u"PlatformConfig" && data.size() == 8)
    return *platformConfigText(data);
  if (pcd::Guid(v.vendor) == kWriteCounterVendor && v.name == u"HearthWriteCount" && data.size() == 8)
    return le(data, 0, 4) | static_cast<uint64_t>(le(data, 4, 4)) << 32;
  if (!isGlobal(v)) return nullptr;
  // Empty data passes the parity test and gives an empty array, which the listing shows as
  // "(empty)" and not as unknown contents.
  if ((v.name == u"BootOrder" || v.name == u"DriverOrder") && data.size() % 2 == 0) {
    Json order = Json::array();
    for (size_t at = 0; at < data.size(); at += 2) order.push_back(optionNumber(le(data, at, 2)));
    return order;
  }
  // The JSON type matters to contentLines(): Timeout is a number, the two option references are
  // strings of four hex digits.
  if ((v.name == u"BootNext" || v.name == u"BootCurrent" || v.name == u"Timeout") && data.size() == 2)
    return v.name == u"Timeout" ? Json(le(data, 0, 2)) : Json(optionNumber(le(data, 0, 2)));
  if (isLoadOptionName(v.name)) {
    LOAD_OPTION option;
    if (EFI_ERROR(LoadOptionParse(data.data(), data.size(), &option))) return nullptr;
    // DescriptionLength counts 16-bit units here, while the path and optional data lengths below
    // count bytes.
    std::u16string description(reinterpret_cast<const char16_t *>(option.Description), option.DescriptionLength);
    const uint8_t *path = reinterpret_cast<const uint8_t *>(option.FilePath);
    const uint8_t *optional = static_cast<const uint8_t *>(option.OptionalData);
    // Every inner pair starts with a string, which makes the JSON library build an object from
    // this list and not an array. contentLines() reads description, active, path and optionalData
    // by these names.
    return {{"attributes", hexString(option.Attributes)},
            {"active", (option.Attributes & LOAD_OPTION_ACTIVE) != 0},
            {"description", text::displayText(description)},
            {"path", devicePathText({path, path + option.FilePathListLength})},
            {"optionalData", hex({optional, optional + option.OptionalDataSize})}};
  }
  return nullptr;
}

Json variableJson(const Variable &v) {
  return {{"vendor", pcd::formatGuid(v.vendor)},
          {"name", text::displayText(v.name)},
          {"attributes", hexString(v.attributes)},
          {"attributeNames", attributeNames(v.attributes)},
          {"bytes", v.data.size()},
          {"data", hex(v.data)},
          {"decoded", decoded(v)}};
}

// One line of the decoded contents, or lines of 16 bytes in hex.
void contentLines(std::ostringstream &out, const Variable &v) {
  const char *indent = "                    ";
  Json known = decoded(v);
  // Only load options decode to an object, so the keys read here are present whenever this branch
  // is taken.
  if (known.is_object()) {
    out << indent << "\"" << known["description"].get<std::string>() << "\""
        << (known["active"].get<bool>() ? "" : " (inactive)") << ", " << known["path"].get<std::string>();
    if (!known["optionalData"].get<std::string>().empty())
      out << ", optional data " << known["optionalData"].get<std::string>();
    out << "\n";
    return;
  }
  if (known.is_array()) {
    out << indent;
    for (size_t i = 0; i < known.size(); ++i) out << (i == 0 ? "" : " ") << "Boot" << known[i].get<std::string>();
    out << (known.empty() ? "(empty)" : "") << "\n";
    return;
  }
  if (known.is_string()) {
    out << indent << (v.name == u"PlatformConfig" ? "" : "Boot") << known.get<std::string>() << "\n";
    return;
  }
  // Timeout and the write counter are the numbers that reach this point; only the first has a
  // unit.
  if (known.is_number()) {
    out << indent << known.get<uint64_t>() << (v.name == u"Timeout" ? " seconds" : "") << "\n";
    return;
  }
  // Null contents end up here. 20 bytes give a line of 16 and a line of 4; a variable without data
  // gives no line.
  for (size_t at = 0; at < v.data.size(); at += 16) {
    out << indent;
    for (size_t i = at; i < v.data.size() && i < at + 16; ++i) {
      // Exactly enough for a space, two digits and the terminating NUL.
      char byte[4];
      std::snprintf(byte, sizeof byte, "%s%02X", i == at ? "" : " ", v.data[i]);
      out << byte;
    }
    out << "\n";
  }
}

void listVariables(std::ostringstream &out, const char *file, const VariableStore &store, const char *none) {
  size_t count = store.all().size();
  // Pads the file name to a 16-character column. The name must not be longer than that, since the
  // subtraction is unsigned and would wrap to a huge count.
  out << "  " << file << std::string(16 - std::string(file).size(), ' ');
  if (count == 0) {
    out << none << "\n";
    return;
  }
  out << count << (count == 1 ? " variable\n" : " variables\n");
  for (const Variable &v : store.all()) {
    // std::hex stays in force on the stream until changed, so std::dec has to come back before the
    // byte count is written.
    out << "                  " << text::displayText(v.name) << "  " << pcd::formatGuid(v.vendor) << "  attributes 0x"
        << std::hex << v.attributes << std::dec << " (" << attributeNames(v.attributes) << "), " << v.data.size()
        << " bytes\n";
    contentLines(out, v);
  }
}

// A store file at either the current or the legacy path counts as present.
bool storePresent(const StateDirectory &state) {
  return std::filesystem::exists(state.storePath()) || std::filesystem::exists(state.legacyStorePath());
}

}  // namespace

std::string showState(const StateDirectory &state) {
  std::ostringstream out;
  out << "state " << state.directory().string() << "\n";
  // The last argument is printed only when the store has no variables, and tells a file that
  // yielded none from a file that does not exist.
  listVariables(out, "VARS.fd", state.load(),
                storePresent(state) ? "no variables (no valid bank)" : "absent: no variables yet");
  return out.str();
}

Json stateJson(const StateDirectory &state) {
  Json variables = Json::array();
  // Held in a local so that the store outlives the loop over its variables.
  VariableStore store = state.load();
  for (const Variable &v : store.all()) variables.push_back(variableJson(v));
  // With an empty variables list, "present" makes the distinction that the text listing makes in
  // words.
  return {{"state", state.directory().string()},
          {"store", state.storePath().string()},
          {"present", storePresent(state)},
          {"variables", variables}};
}

}  // namespace hearth::cli
