// Hex and text helpers.
#include "HexText.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "common/Text.h"

namespace hearth::cli {

// Two lower-case digits per byte, high half first and without a prefix; unhex() reverses it.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// Accepts both cases but no "0x" and no separators. Empty text gives no bytes; "1F" becomes 1 << 4
// | 15, or 0x1F.
std::vector<uint8_t> unhex(const std::string &text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  auto digit = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  return bytes;
}

// Not padded: 0 gives "0x0". The longest result is 18 characters and a NUL.
std::string hexString(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t hexValue(const Json &value) {
  // A negative number is not unsigned and ends at the throw below.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    // At most 16 digits after the prefix means the conversion cannot overflow. The digit test is
    // needed because stoull would stop quietly at the first bad character.
    if (text.size() > 2 && text.size() <= 18 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
      return std::stoull(text.substr(2), nullptr, 16);
    }
  }
  throw std::invalid_argument("not a 64-bit value: " + value.dump());
}

// "a,,b" gives a and b; spaces around an item are kept.
std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Before "::" only namespaces and types are looked up, so the parameter called text does not hide
// the namespace.
std::string utf8(const std::u16string &text) { return text::utf8(text); }

std::u16string utf16(const std::string &text) { return text::utf16(text); }

}  // namespace hearth::cli
