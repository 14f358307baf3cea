// What the hearth command and its PEI runner say to each other: the boot request, and hex and GUID text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/BoundedFile.h"
#include "machine/AccessTrace.h"
#include "machine/MachineConfig.h"
#include "machine/VariableStore.h"

namespace hearth::cli {

using Json = nlohmann::ordered_json;

// The version of the reports' format, first in every report and error document of `hearth boot` and `hearth qemu`:
// 2 writes addresses, memory sizes and 64-bit values as "0x" strings and carries the boot's configuration.
constexpr int kReportFormatVersion = 2;

// Everything the PEI phase needs to know; the x64 command builds it, the IA32 runner boots it.
struct BootRequest {
  MachineConfig machine;
  std::string platformFile;  // a platform description, or
  std::string pcdImageFile;  // a ready database image (raw section); neither: the shipped description
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  std::vector<uint8_t> variableImage;  // flash unit 1 as the state's VARS.fd holds it; empty: an erased unit
  std::optional<TraceFilter> trace;    // keep the accesses that pass it
};

Json toJson(const BootRequest &request);
BootRequest bootRequestFromJson(const Json &json);

Json variablesToJson(const VariableStore &store);
VariableStore variablesFromJson(const Json &json);

// Throws std::runtime_error naming the file when it cannot be read, is not a regular file or is larger than its
// kind allows (world/common/BoundedFile.h).
std::vector<uint8_t> readFile(const std::string &path, const FileKind &kind);
// A file that may be absent, such as an image's VPD region beside it: empty when there is none.
std::vector<uint8_t> readOptionalFile(const std::string &path, const FileKind &kind);

std::string hex(const std::vector<uint8_t> &bytes);
// Addresses, memory sizes and 64-bit values in reports: "0x" and upper-case hex digits, since a JSON number loses
// them past 2^53. hexValue reads one back (a plain number too); throws std::invalid_argument for anything else.
std::string hexString(uint64_t value);
uint64_t hexValue(const Json &value);
std::vector<uint8_t> unhex(const std::string &text);
// The items of a comma list, empty ones dropped.
std::vector<std::string> splitList(const std::string &text);
std::string utf8(const std::u16string &text);
std::u16string utf16(const std::string &text);

// Reports are UTF-8 JSON, whatever their strings hold. A string whose bytes are not valid UTF-8 (a name read from an
// image, a console's bytes, a path) is written as {"hex": "<its bytes>"}, and a UTF-16 name with a lone surrogate as
// {"utf16": "<its code units, little-endian, in hex>"}; text reports use text::displayText (world/common/Text.h).
Json textJson(const std::u16string &units);
// The document with every string that is not UTF-8 in its {"hex": ...} form, as text; never throws for a string.
std::string dumpReport(const Json &json, int indent = -1);
// A document dumpReport wrote, with each {"hex": ...} the string of its bytes again.
Json decodeReport(Json json);

// Names the command line uses for the machine's choices.
TpmModel tpmModelFromName(const std::string &name, TpmGrant *grant);
std::string tpmOptionName(TpmModel model, const TpmGrant &grant);
SevState sevStateFromName(const std::string &name);
uint32_t bootModeFromName(const std::string &name);
std::string bootModeName(uint32_t mode);

}  // namespace hearth::cli
