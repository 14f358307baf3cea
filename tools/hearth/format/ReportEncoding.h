// How the hearth command's reports are written: the format's version, strings of any bytes in UTF-8 JSON, and the
// variable store's JSON form.
#pragma once

#include <string>

#include "Json.h"
#include "machine/VariableStore.h"

namespace hearth::cli {

// The version of the reports' format, first in every report and error document of `hearth boot` and `hearth qemu`:
// 2 writes addresses, memory sizes and 64-bit values as "0x" strings and carries the boot's configuration.
constexpr int kReportFormatVersion = 2;

// Reports are UTF-8 JSON, whatever their strings hold. A string whose bytes are not valid UTF-8 (a name read from an
// image, a console's bytes, a path) is written as {"hex": "<its bytes>"}, and a UTF-16 name with a lone surrogate as
// {"utf16": "<its code units, little-endian, in hex>"}; text reports use text::displayText (world/common/Text.h).
Json textJson(const std::u16string &units);
// The document with every string that is not UTF-8 in its {"hex": ...} form, as text; never throws for a string.
std::string dumpReport(const Json &json, int indent = -1);
// A document dumpReport wrote, with each {"hex": ...} the string of its bytes again.
Json decodeReport(Json json);

Json variablesToJson(const VariableStore &store);
VariableStore variablesFromJson(const Json &json);

}  // namespace hearth::cli
