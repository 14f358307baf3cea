// The boot request's JSON form, the command line's names for machine choices, and text helpers.
#include "Protocol.h"

#include "Trace.h"
#include "common/ByteOrder.h"
#include "common/Text.h"
#include "image/Format.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace hearth::cli {

namespace {

// Translates between what a user types, what the program holds and what goes into JSON. Most
// helpers come in pairs that must stay each other's inverse: toJson and bootRequestFromJson, hex
// and unhex, dumpReport and decodeReport, and the TPM and boot mode names. A change to one side
// needs the same change on the other. Malformed text is refused with an exception, and the tables
// here serve the command line names.
const std::map<std::string, uint32_t> kBootModes = {
    {"full", 0x00},   {"minimal", 0x01}, {"no-changes", 0x02}, {"diagnostics", 0x03},
    {"defaults", 0x04}, {"s4", 0x05},    {"s5", 0x06},         {"manufacturing", 0x07},
    {"s2", 0x10},     {"s3", 0x11},      {"flash-update", 0x12}, {"recovery", 0x20},
};

// The name none means a hypervisor without SEV; running without a hypervisor is bare-metal.
const std::map<std::string, SevState> kSevStates = {
    {"bare-metal", SevState::NoHypervisor}, {"none", SevState::Hypervisor}, {"sev", SevState::Sev}, {"sev-es", SevState::SevEs}};

}  // namespace

std::vector<uint8_t> readFile(const std::string &path, const FileKind &kind) { return readBoundedFile(path, kind); }

std::vector<uint8_t> readOptionalFile(const std::string &path, const FileKind &kind) {
  // Passing an error code keeps exists from throwing; a path it answers false for gives an empty
  // result.
  std::error_code error;
  // A dangling link is absent; a link to something that is not a file is read, and refused.
  if (!std::filesystem::exists(path, error)) return {};
  return readBoundedFile(path, kind);
}

std::string hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // High digit first, in lower case: the byte 0x3F becomes "3f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::vector<uint8_t> unhex(const std::string &text) {
  // Two digits make a byte, so an odd length cannot be a whole number of bytes. Empty text is
  // valid and gives no bytes.
  if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  auto digit = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<uint8_t> bytes(text.size() / 2);
  // Either case is accepted: "3F" gives 3 << 4 | 15 = 63.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  return bytes;
}

std::string hexString(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t hexValue(const Json &value) {
  // Negative numbers and fractions are refused. So is a Json made in code from a signed integer,
  // even a positive one, since the library keeps its type.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    // Length 18 is the prefix and 16 digits, the most that fit 64 bits, so stoull cannot overflow.
    // Checking every character matters because stoull stops quietly at the first bad one and would
    // read "0x12zz" as 18.
    if (text.size() > 2 && text.size() <= 18 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
      return std::stoull(text.substr(2), nullptr, 16);
    }
  }
  throw std::invalid_argument("not a 64-bit value: " + value.dump());
}

std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    // Spaces are kept as part of an item: "a,,b" gives a and b, while "a, b" gives a and " b".
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string utf8(const std::u16string &text) { return text::utf8(text); }

std::u16string utf16(const std::string &text) { return text::utf16(text); }

Json textJson(const std::u16string &units) {
  if (text::isUtf16(units)) return text::utf8(units);
  std::vector<uint8_t> bytes;
  // A lone 0xD800 is stored as the bytes 00 d8 and so written as {"utf16": "00d8"}; nameFromJson
  // reads this form back.
  for (char16_t unit : units) appendLe16(bytes, unit);
  return Json{{"utf16", hex(bytes)}};
}

namespace {

void encodeStrings(Json &json) {
  if (json.is_string()) {
    const std::string &bytes = json.get_ref<const std::string &>();
    // The replacement is built completely before it is assigned, which matters because bytes
    // refers into the value being replaced. A string holding the single byte 0xFF becomes {"hex":
    // "ff"}.
    if (!text::isUtf8(bytes)) json = Json{{"hex", hex(std::vector<uint8_t>(bytes.begin(), bytes.end()))}};
  } else if (json.is_structured()) {
    // The loop visits the values of an object, not its keys, so keys have to be UTF-8 already.
    for (Json &item : json) encodeStrings(item);
  }
}

}  // namespace

std::string dumpReport(const Json &json, int indent) {
  // Works on a copy, so the caller's document keeps its raw strings. Encoding has to come before
  // dump, which throws on a string that is not UTF-8.
  Json encoded = json;
  encodeStrings(encoded);
  return encoded.dump(indent);
}

Json decodeReport(Json json) {
  // Exactly one member named hex marks an encoded string, so a report must not use an object of
  // that shape for anything else. The contains test comes first because the index operator would
  // add a missing key.
  if (json.is_object() && json.size() == 1 && json.contains("hex") && json["hex"].is_string()) {
    std::vector<uint8_t> bytes = unhex(json["hex"].get<std::string>());
    return std::string(bytes.begin(), bytes.end());
  }
  if (json.is_structured()) {
    for (Json &item : json) item = decodeReport(std::move(item));
  }
  return json;
}

Json variablesToJson(const VariableStore &store) {
  Json list = Json::array();
  for (const Variable &v : store.all()) {
    list.push_back({{"name", textJson(v.name)}, {"guid", pcd::formatGuid(v.vendor)}, {"attributes", v.attributes}, {"data", hex(v.data)}});
  }
  return list;
}

namespace {

std::u16string nameFromJson(const Json &name) {
  if (name.is_string()) return utf16(name.get<std::string>());
  std::vector<uint8_t> bytes = unhex(name.at("utf16").get<std::string>());
  std::u16string units;
  // Takes the bytes in pairs, low byte first: 00 d8 gives the unit 0xD800.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(loadLe16(&bytes[i]));
  return units;
}

}  // namespace

VariableStore variablesFromJson(const Json &json) {
  VariableStore store;
  for (const Json &v : json) {
    // A missing field throws from at(), so a damaged list gives an error and not a partly filled
    // store.
    store.set(nameFromJson(v.at("name")), pcd::parseGuid(v.at("guid").get<std::string>()),
              v.at("attributes").get<uint32_t>(), unhex(v.at("data").get<std::string>()));
  }
  return store;
}

Json toJson(const BootRequest &request) {
  const MachineConfig &m = request.machine;
  Json json = {{"machine",
                {{"type", machineTypeName(m.type)},
                 {"memoryBytes", m.memoryBytes},
                 {"tpm", tpmOptionName(m.tpm, m.tpmGrant)},
                 {"tpmGrantAfterPolls", m.tpmGrant.afterPolls},
                 {"debugConsole", m.debugConsole},
                 {"sev", static_cast<int>(m.sev)},
                 {"bootMode", m.bootMode},
                 {"peiModules", m.peiModules ? Json(*m.peiModules) : Json(nullptr)}}},
               {"platformFile", request.platformFile},
               {"pcdImageFile", request.pcdImageFile},
               {"variableImage", hex(request.variableImage)}};
  // Unset choices are written as null and not left out, since the reader expects the keys and
  // takes null to mean that no choice was made.
  json["sku"] = request.sku ? Json(*request.sku) : Json(nullptr);
  json["defaultStore"] = request.defaultStore ? Json(*request.defaultStore) : Json(nullptr);
  json["trace"] = request.trace ? traceFilterJson(*request.trace) : Json(nullptr);
  return json;
}

BootRequest bootRequestFromJson(const Json &json) {
  BootRequest request;
  const Json &m = json.at("machine");
  request.machine.type = m.at("type").get<std::string>() == machineTypeName(MachineType::Pc) ? MachineType::Pc : MachineType::Q35;
  request.machine.memoryBytes = m.at("memoryBytes").get<uint64_t>();
  // This call resets the grant's poll count to 0 or to never, so the count from the document must
  // be read after it, as the next line does.
  request.machine.tpm = tpmModelFromName(m.at("tpm").get<std::string>(), &request.machine.tpmGrant);
  request.machine.tpmGrant.afterPolls = m.at("tpmGrantAfterPolls").get<uint32_t>();
  request.machine.debugConsole = m.at("debugConsole").get<bool>();
  request.machine.sev = static_cast<SevState>(m.at("sev").get<int>());
  request.machine.bootMode = m.at("bootMode").get<uint32_t>();
  // Null leaves the list unset, which is different from a list without modules.
  if (!m.at("peiModules").is_null()) request.machine.peiModules = m.at("peiModules").get<std::vector<std::string>>();
  request.platformFile = json.at("platformFile").get<std::string>();
  request.pcdImageFile = json.at("pcdImageFile").get<std::string>();
  if (!json.at("sku").is_null()) request.sku = json.at("sku").get<uint64_t>();
  if (!json.at("defaultStore").is_null()) request.defaultStore = json.at("defaultStore").get<uint16_t>();
  request.variableImage = unhex(json.at("variableImage").get<std::string>());
  // The one key that may be absent; the others are read with at() and throw when missing.
  if (json.contains("trace") && !json["trace"].is_null()) request.trace = traceFilterFromJson(json["trace"]);
  return request;
}

TpmModel tpmModelFromName(const std::string &name, TpmGrant *grant) {
  // Written before the name is looked at, so grant must point to an object and a count from an
  // earlier call does not survive.
  grant->afterPolls = 0;
  if (name == "none") return TpmModel::None;
  if (name == "floating") return TpmModel::Floating;
  if (name == "tis") return TpmModel::Tis13;
  if (name == "fifo") return TpmModel::Fifo;
  if (name == "crb") return TpmModel::Crb;
  if (name == "crb-idle-bypass") return TpmModel::CrbIdleBypass;
  if (name == "no-grant") {
    // no-grant is not a model of its own but a FIFO TPM whose grant never comes; tpmOptionName
    // turns the pair back into this name.
    grant->afterPolls = TpmGrant::kNever;
    return TpmModel::Fifo;
  }
  throw std::invalid_argument("unknown TPM model '" + name + "' (none, floating, tis, fifo, crb, crb-idle-bypass, no-grant)");
}

std::string tpmOptionName(TpmModel model, const TpmGrant &grant) {
  switch (model) {
    case TpmModel::None: return "none";
    case TpmModel::Floating: return "floating";
    case TpmModel::Tis13: return "tis";
    // A finite count is lost in the name: FIFO with 3 polls is just fifo. That is why toJson
    // writes the count as a separate member.
    case TpmModel::Fifo: return grant.afterPolls == TpmGrant::kNever ? "no-grant" : "fifo";
    case TpmModel::Crb: return "crb";
    case TpmModel::CrbIdleBypass: return "crb-idle-bypass";
  }
  return "none";
}

SevState sevStateFromName(const std::string &name) {
  auto it = kSevStates.find(name);
  if (it == kSevStates.end()) throw std::invalid_argument("unknown SEV state '" + name + "' (none, sev, sev-es, bare-metal)");
  return it->second;
}

uint32_t bootModeFromName(const std::string &name) {
  auto it = kBootModes.find(name);
  if (it != kBootModes.end()) return it->second;
  try {
    size_t used = 0;
    // Base 0 lets the prefix decide: "0x11" is 17, "11" is 11 and "010" is 8.
    unsigned long value = std::stoul(name, &used, 0);
    // Comparing the length refuses trailing text such as "3x", which stoul alone would read as 3.
    // What stoul throws is swallowed, so every bad name ends in the same message below.
    if (used == name.size() && value <= 0xFF) return static_cast<uint32_t>(value);
  } catch (const std::exception &) {
  }
  throw std::invalid_argument("unknown boot mode '" + name + "' (full, minimal, no-changes, diagnostics, defaults, s4, s5, "
                              "manufacturing, s2, s3, flash-update, recovery, or a number)");
}

std::string bootModeName(uint32_t mode) {
  for (const auto &[name, value] : kBootModes) {
    // The table's values are all different, so at most one name matches.
    if (value == mode) return name;
  }
  char text[8];
  // A mode without a name comes out as a number that bootModeFromName accepts again: 0x13 gives
  // "0x13".
  std::snprintf(text, sizeof text, "0x%02X", mode);
  return text;
}

}  // namespace hearth::cli
