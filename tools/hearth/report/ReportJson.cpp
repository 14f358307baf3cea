// Builds the PEI report's machine-state fields from a decoded report, the same whichever world wrote it.
#include "ReportJson.h"

#include <Guid/SmramReservedPageHob.h>
#include <Library/PrintLib.h>
#include <Platform/ChipsetRegisters.h>
#include <Guid/TokenDatabase.h>
#include <Guid/TpmInstance.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/HearthQ35Platform.h>
#include <Ppi/MmAccess.h>
#include <Ppi/PcdAccess.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/TpmNotice.h>

#include <cstdio>
#include <map>

#include "hearth/format/HexText.h"
#include "imagetools/Format.h"
#include "imagetools/Inspector.h"
#include "common/ByteOrder.h"

namespace hearth::cli {

namespace {

// Built on the first call by the lambda and shared by every later one. The key is the GUID's byte
// form, the same form the decoded reports hold, so guidName can look a GUID up without converting
// it. Adding a GUID twice would keep the later name.
const std::map<GuidBytes, std::string> &knownGuids() {
  static const std::map<GuidBytes, std::string> names = [] {
    std::map<GuidBytes, std::string> m;
    auto add = [&m](EFI_GUID guid, const char *name) { m[guidBytes(&guid)] = name; };
    add(PCD_ACCESS_PPI_GUID, "PCD_ACCESS_PPI");
    add(EFI_PEI_PCD_PPI_GUID, "EFI_PEI_PCD_PPI");
    add(PCD_INFO_ACCESS_PPI_GUID, "PCD_INFO_ACCESS_PPI");
    add(EFI_GET_PCD_INFO_PPI_GUID, "EFI_GET_PCD_INFO_PPI");
    add(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, "EFI_PEI_READ_ONLY_VARIABLE2_PPI");
    add(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, "EFI_PEI_END_OF_PEI_PHASE_PPI");
    add(EFI_PEI_MM_ACCESS_PPI_GUID, "EFI_PEI_MM_ACCESS_PPI");
    add(TPM_SELECTION_NOTICE_PPI_GUID, "TPM_SELECTION_NOTICE_PPI");
    add(TPM_SETUP_FINISHED_PPI_GUID, "TPM_SETUP_FINISHED_PPI");
    add(HEARTH_Q35_PLATFORM_PPI_GUID, "HEARTH_Q35_PLATFORM_PPI");
    add(TOKEN_DATABASE_HOB_GUID, "TOKEN_DATABASE_HOB");
    add(TOKEN_VAULT_FILE_GUID, "SET_CALLBACK_TABLE");
    add(SMRAM_RESERVED_PAGE_HOB_GUID, "SMRAM_RESERVED_PAGE_HOB");
    add(DISCRETE_TPM2_DEVICE_GUID, "DISCRETE_TPM2_DEVICE");
    return m;
  }();
  return names;
}

// The list as the foundation lays it out; a length that cannot be right ends the walk, as it would a module's.
Json hobsJson(const std::vector<uint8_t> &list) {
  Json hobs = Json::array();
  // Each HOB starts with an 8-byte header, so a tail shorter than that is not read. An empty list
  // gives an empty array.
  for (size_t offset = 0; offset + 8 <= list.size();) {
    uint16_t type = loadLe16(&list[offset]), length = loadLe16(&list[offset + 2]);
    // The length counts the header too. Without the lower bound a length of 0 would leave offset
    // where it is and the loop would never end; the upper bound keeps the copies below inside the
    // list.
    if (length < 8 || offset + length > list.size()) break;
    Json entry = {{"offset", offset}, {"type", hobTypeName(type)}, {"length", length}};
    auto begin = list.begin() + static_cast<std::ptrdiff_t>(offset);
    // A GUID HOB has its 16-byte name right after the header. With length 32 the name is bytes 8
    // to 23 and the data bytes 24 to 31; with length 24 the data is empty. One too short to hold a
    // name falls to the other branch and shows its raw bytes.
    if (type == 0x0004 && length >= 24) {
      GuidBytes name;
      std::copy(begin + 8, begin + 24, name.begin());
      entry["guid"] = pcd::formatGuid(name);
      entry["name"] = guidName(name);
      entry["data"] = hex(std::vector<uint8_t>(begin + 24, begin + length));
    } else {
      entry["data"] = hex(std::vector<uint8_t>(begin + 8, begin + length));
    }
    hobs.push_back(entry);
    // The end marker is itself listed before the walk stops, so bytes behind it never show up as
    // HOBs.
    if (type == 0xFFFF) break;
    offset += length;
  }
  return hobs;
}

// Used for both the live database and the image's defaults, so peiStateJson can compare the two
// results value by value. That works only while equal values get equal JSON here.
Json tokensJson(const pcd::Listing &listing) {
  Json tokens = Json::array();
  for (const pcd::TokenListing &t : listing.tokens) {
    Json token = {{"number", t.localNumber}, {"name", t.name}, {"space", t.spaceName},
                  {"kind", t.kind},          {"type", t.type}, {"size", t.size}};
    // The member is left out, not set to null, when the token has no space number.
    if (t.spaceNumber) token["spaceNumber"] = *t.spaceNumber;
    if (!t.value) {
      token["value"] = nullptr;
    } else if (t.type == "POINTER") {
      token["value"] = hex(*t.value);
    } else {
      // Scalars are little-endian: the bytes 10 00 of a two-byte token become the number 16.
      uint64_t number = loadLe(t.value->data(), t.value->size());
      // A UINT64 is written as a hex string because many JSON readers keep numbers as doubles,
      // which are exact only up to 2^53. Narrower scalars fit and stay numbers.
      token["value"] = t.type == "UINT64" ? Json(hexString(number)) : Json(number);
    }
    tokens.push_back(token);
  }
  return tokens;
}

Json chipsetJson(const PeiReportData &report) {
  const char *machine = report.hostBridgeDeviceId == Q35_HOST_BRIDGE_DEVICE_ID      ? "q35"
                        : report.hostBridgeDeviceId == I440FX_HOST_BRIDGE_DEVICE_ID ? "pc"
                                                                                    : "unknown";
  Json json = {{"machine", machine}};
  Json registers = Json::object();
  // A second copy of the registers keyed by offset, for the lookups below; the JSON object is
  // keyed by the printed name. If an offset comes twice, the later value wins in both.
  std::map<uint8_t, uint32_t> values;
  for (const ReportRegister &reg : report.hostBridge) {
    // An 8-bit offset prints as four characters, such as 0x9D, so the buffer has room to spare.
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", reg.offset);
    registers[name] = reg.value;
    values[reg.offset] = reg.value;
  }
  // The SMRAM controls as the Q35 keeps them; only a Q35's report carries them.
  if (values.count(Q35_REG_SMRAM) && values.count(Q35_REG_ESMRAMC) && values.count(Q35_REG_TSEGMB)) {
    // The condition above has found all three offsets, so these operator[] calls read existing
    // entries and do not insert zeros.
    json["smram"] = {{"open", (values[Q35_REG_SMRAM] & Q35_SMRAM_D_OPEN) != 0},
                     {"locked", (values[Q35_REG_SMRAM] & Q35_SMRAM_D_LCK) != 0},
                     {"tsegEnabled", (values[Q35_REG_ESMRAMC] & Q35_ESMRAMC_T_EN) != 0},
                     {"tsegBase", hexString(values[Q35_REG_TSEGMB])}};
  }
  json["hostBridge"] = registers;
  return json;
}

// A PEI status is 32 bits wide; the error bit is its top bit.
bool isError(uint64_t status) { return (status & 0x8000000000000000ULL) != 0 || (status >> 31) == 1; }

// Three outcomes stay distinct: null when the report has no map, null states plus a status when
// the map holds an error, and states with descriptors otherwise.
Json smramMapJson(const std::optional<ReportSmramMap> &map) {
  if (!map) return nullptr;
  Json json = {{"lockState", map->lockState}, {"openState", map->openState}, {"descriptors", Json::array()}};
  // The PPI could not be asked: its states are unknown, and the status says why.
  if (isError(map->status)) {
    // Replaces the states already stored above; descriptors stays an empty array. For example,
    // 0x8000000E lands here because shifting it right by 31 gives 1.
    json["lockState"] = nullptr;
    json["openState"] = nullptr;
    json["status"] = map->status;
    return json;
  }
  for (const ReportSmramDescriptor &d : map->descriptors) {
    json["descriptors"].push_back({{"physicalStart", hexString(d.physicalStart)},
                                   {"cpuStart", hexString(d.cpuStart)},
                                   {"physicalSize", hexString(d.physicalSize)},
                                   {"regionState", hexString(d.regionState)}});
  }
  return json;
}

// An absent token gives null, while a token that is present with no bytes still goes through hex,
// so the two can be told apart.
Json tpmTokensJson(const std::vector<ReportToken> &tokens) {
  Json json = Json::array();
  for (const ReportToken &token : tokens) {
    json.push_back({{"number", token.number}, {"value", token.value ? Json(hex(*token.value)) : Json(nullptr)}});
  }
  return json;
}

}  // namespace

std::string guidName(const GuidBytes &guid) {
  auto it = knownGuids().find(guid);
  return it == knownGuids().end() ? std::string() : it->second;
}

// Types without a name here are shown in decimal: 0x000B becomes TYPE_11.
std::string hobTypeName(uint16_t type) {
  switch (type) {
    case 0x0001:
      return "HANDOFF";
    case 0x0002:
      return "MEMORY_ALLOCATION";
    case 0x0003:
      return "RESOURCE_DESCRIPTOR";
    case 0x0004:
      return "GUID_EXTENSION";
    case 0x0005:
      return "FV";
    case 0x0006:
      return "CPU";
    case 0x0007:
      return "MEMORY_POOL";
    case 0xFFFE:
      return "UNUSED";
    case 0xFFFF:
      return "END_OF_HOB_LIST";
  }
  return "TYPE_" + std::to_string(type);
}

std::string statusText(uint64_t status, bool from32Bits) {
  // The top bit of EFI_STATUS in this build, whatever its width: bit 63 when it is 8 bytes.
  constexpr EFI_STATUS kErrorBit = static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1);
  EFI_STATUS native = static_cast<EFI_STATUS>(status);
  // With a 64-bit EFI_STATUS, 0x8000000E becomes 0x800000000000000E. Left as it was, its error bit
  // would be an ordinary middle bit and the formatter would not see an error. A status without bit
  // 31 needs no change.
  if (from32Bits && (status & 0x80000000u) != 0) native = kErrorBit | static_cast<EFI_STATUS>(status & 0x7FFFFFFFu);
  CHAR8 text[PRINT_VALUE_BUFFER_CHARS];
  PrintAscii(text, sizeof text, "%r", native);
  return text;
}

Json peiStateJson(const PeiReportData &report, const std::vector<uint8_t> &image, const std::vector<uint8_t> &vpd) {
  Json ppis = Json::array();
  // A report that did not list its PPIs gives the same empty array as one that listed none.
  for (const GuidBytes &ppi : report.ppis.value_or(std::vector<GuidBytes>{})) {
    ppis.push_back({{"guid", pcd::formatGuid(ppi)}, {"name", guidName(ppi)}});
  }
  std::vector<uint8_t> database = report.database.value_or(std::vector<uint8_t>{});
  pcd::InspectOptions options;
  // The same VPD region goes into both listings, so it cannot be the cause of a difference between
  // them.
  options.vpd = vpd;
  pcd::Listing live = pcd::inspect(database, options);
  Json tokens = tokensJson(live);
  // What the boot changed: the image's own defaults against the live database at the end of PEI.
  Json before = tokensJson(pcd::inspect(image, options));
  Json changed = Json::array();
  // Tokens are paired by number alone, and one found in only one of the listings is not reported.
  // Values are compared as JSON, so going from null to a number counts as a change; a token that
  // went from 16 to 8 is listed with before 16 and after 8.
  for (const Json &token : tokens) {
    for (const Json &original : before) {
      if (original["number"] == token["number"] && original["value"] != token["value"]) {
        changed.push_back({{"number", token["number"]},
                           {"name", token["name"]},
                           {"before", original["value"]},
                           {"after", token["value"]}});
      }
    }
  }
  // An absent database and an empty one look alike here: database is the hex of no bytes and skuId
  // is null.
  return {{"hobs", hobsJson(report.hobList)},
          {"hobList", hex(report.hobList)},
          {"ppis", ppis},
          {"database", hex(database)},
          {"skuId", database.empty() ? Json(nullptr) : Json(hexString(live.currentSkuId))},
          {"tokens", tokens},
          {"changedTokens", changed},
          {"chipset", chipsetJson(report)},
          {"smramMap", smramMapJson(report.smramMap)},
          {"tpmTokens", tpmTokensJson(report.tpmTokens)}};
}

}  // namespace hearth::cli

namespace hearth::cli {

// Eight bytes are two little-endian 32-bit numbers, width first: 20 03 00 00 58 02 00 00 reads as
// 800x600. Any other size is described by its byte count. Both paths return a text, which
// dxeStateJson relies on.
std::optional<std::string> platformConfigText(const std::vector<uint8_t> &data) {
  if (data.size() != 8) return "present, " + std::to_string(data.size()) + " bytes";
  uint32_t width = loadLe32(&data[0]), height = loadLe32(&data[4]);
  return std::to_string(width) + "x" + std::to_string(height);
}

Json dxeStateJson(const DxeReportData &report) {
  Json tokens = Json::object();
  for (const auto &[number, value] : report.tokens)
    tokens[std::to_string(number)] = value ? Json(*value) : Json(nullptr);
  Json modes = Json::array();
  Json current = nullptr;
  for (const DxeReportMode &mode : report.modes) {
    // A mode whose resolution could not be read is left out of the list. If it is the current
    // mode, currentMode stays null.
    if (!mode.resolution) continue;
    std::string text = std::to_string(mode.resolution->first) + "x" + std::to_string(mode.resolution->second);
    if (report.currentMode == mode.number) current = text;
    modes.push_back(text);
  }
  Json graphics = {{"modes", modes}, {"currentMode", current}};
  // Stands beside modes and currentMode, so a reader can tell an empty list that could not be read
  // from one that is simply empty.
  if (report.graphicsUnreadStatus) graphics["unread"] = *report.graphicsUnreadStatus;
  if (report.display) {
    const DxeReportDisplay &d = *report.display;
    char slot[16];
    // Device 2 prints as 00:02.0; bus and function are fixed at 0.
    std::snprintf(slot, sizeof slot, "00:%02X.0", d.device);
    constexpr uint32_t kEnabled = 0x01;
    graphics["device"] = {{"name", d.kind},
                          {"pci", slot},
                          {"videoMemoryBytes", hexString(d.videoMemoryBytes)},
                          {"framebuffer", d.framebuffer != 0 ? Json(hexString(d.framebuffer)) : Json(nullptr)},
                          {"xres", d.xres},
                          {"yres", d.yres},
                          {"bpp", d.bpp},
                          {"enabled", (d.enable & kEnabled) != 0}};
  }
  Json config = nullptr;
  if (report.platformConfig) {
    // The dereference needs no check because platformConfigText returns a text for every size.
    config = *platformConfigText(*report.platformConfig);
  } else if (report.platformConfigUnreadStatus) {
    // Only the size is known here, so the text has the same form as for a variable that is not 8
    // bytes long; the status is not shown.
    config = "present, " + std::to_string(report.platformConfigUnreadSize) + " bytes";
  }
  Json form = nullptr;
  // A form that was read replaces this value below, so unread survives only when there is no form.
  if (report.formUnreadStatus) form = {{"unread", *report.formUnreadStatus}};
  if (report.form) {
    form = {{"title", utf8(report.form->title)}, {"statements", Json::array()}};
    for (const DxeReportStatement &line : report.form->statements) {
      Json statement = {{"prompt", utf8(line.prompt)},
                        {"value", utf8(line.value)},
                        {"help", utf8(line.help)},
                        {"questionId", line.questionId}};
      Json options = Json::array();
      for (const auto &[value, text] : line.options) options.push_back({{"text", utf8(text)}, {"value", value}});
      // A statement without options has no options member at all, rather than an empty array.
      if (!options.empty()) statement["options"] = options;
      form["statements"].push_back(statement);
    }
  }
  Json smram = nullptr;
  if (report.smram) {
    // The pair is the SMRAM control first, the extended control second, as readSmram stores it;
    // swapping them would test the bits of one register in the other.
    auto [control, extended] = *report.smram;
    smram = {{"smramControl", hexString(control)},
             {"extendedSmramControl", hexString(extended)},
             {"open", (control & Q35_SMRAM_D_OPEN) != 0},
             {"locked", (control & Q35_SMRAM_D_LCK) != 0},
             {"tsegEnabled", (extended & Q35_ESMRAMC_T_EN) != 0}};
  }
  return {{"tokens", tokens}, {"graphics", graphics}, {"platformConfig", config}, {"smram", smram}, {"form", form}};
}

}  // namespace hearth::cli
