// Text that reaches a report, from wherever it came: names read from images and stores, consoles, paths.
//
// The lossless forms. UTF-16 turns into UTF-8 with pairs joined; a lone surrogate becomes its own three-byte
// sequence (the generalized UTF-8 that keeps every UTF-16 string), so utf16(utf8(s)) == s for any s. Valid UTF-8 is
// text as it is; anything else is bytes. A text report shows each byte of an invalid sequence as \xHH, a lone
// surrogate of a UTF-16 name as \uHHHH, a control character as \xHH and a backslash as \\, so every other character
// stands for itself and the bytes can be told back from the line. (The JSON form is in
// tools/hearth/format/ReportEncoding.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hearth::text {

bool isUtf8(std::string_view bytes);
// No lone surrogate.
bool isUtf16(std::u16string_view units);

std::string utf8(std::u16string_view units);
// The inverse of utf8; a byte that starts no sequence utf8 makes is kept as a unit of its own value.
std::u16string utf16(std::string_view bytes);

// Appends one code point (up to 0x10FFFF) in UTF-8.
void appendUtf8(std::string &out, uint32_t code);

std::string displayText(std::string_view bytes);
std::string displayText(std::u16string_view units);

}  // namespace hearth::text
