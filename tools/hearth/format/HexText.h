// Hex and text helpers of the hearth command's reports and command lines: bytes and 64-bit values as hex, comma
// lists, and UTF-8 / UTF-16 conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Json.h"

namespace hearth::cli {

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

}  // namespace hearth::cli
