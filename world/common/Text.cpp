// UTF-8 and UTF-16 as reports need them: strict checks, lossless conversion, and the escaped display form.
#include "Text.h"

#include <cstdint>
#include <cstdio>

namespace hearth::text {

namespace {

bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence at `at` and its code point, or 0 when it is not one. With `surrogates`, a surrogate
// in three bytes counts as a sequence (what utf8 makes of a lone one).
size_t sequence(std::string_view bytes, size_t at, uint32_t &point, bool surrogates) {
  auto c = static_cast<unsigned char>(bytes[at]);
  size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || bytes.size() - at < length) return 0;
  static const uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  point = c & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[at + i]);
    if (!isContinuation(next)) return 0;
    point = point << 6 | (next & 0x3F);
  }
  if (point < kMinimum[length] || point > 0x10FFFF) return 0;
  if (isSurrogate(point) && !surrogates) return 0;
  return length;
}

void appendEscape(std::string &out, const char *format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

// A valid code point as a report line shows it.
void appendShown(std::string &out, uint32_t c) {
  if (c == '\\') {
    out += "\\\\";
  } else if (c < 0x20 || c == 0x7F) {
    appendEscape(out, "\\x%02X", c);
  } else {
    appendUtf8(out, c);
  }
}

// Calls point(c) for each sequence of the bytes and byte(b) for each byte that starts none.
template <typename Point, typename Byte>
void walkUtf8(std::string_view bytes, bool surrogates, Point point, Byte byte) {
  for (size_t at = 0; at < bytes.size();) {
    uint32_t c = 0;
    size_t length = sequence(bytes, at, c, surrogates);
    if (length == 0) {
      byte(static_cast<unsigned char>(bytes[at++]));
    } else {
      point(c);
      at += length;
    }
  }
}

// Calls point(c) for each character of the units, a pair joined, and lone(u) for each lone surrogate.
template <typename Point, typename Lone>
void walkUtf16(std::u16string_view units, Point point, Lone lone) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (isHigh(c) && i + 1 < units.size() && isLow(units[i + 1])) {
      point(0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (isSurrogate(c)) {
      lone(c);
    } else {
      point(c);
    }
  }
}

}  // namespace

void appendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isUtf8(std::string_view bytes) {
  bool valid = true;
  walkUtf8(
      bytes, false, [](uint32_t) {}, [&](unsigned char) { valid = false; });
  return valid;
}

bool isUtf16(std::u16string_view units) {
  bool valid = true;
  walkUtf16(
      units, [](uint32_t) {}, [&](uint32_t) { valid = false; });
  return valid;
}

std::string utf8(std::u16string_view units) {
  std::string out;
  auto append = [&](uint32_t c) { appendUtf8(out, c); };
  walkUtf16(units, append, append);
  return out;
}

std::u16string utf16(std::string_view bytes) {
  std::u16string out;
  walkUtf8(
      bytes, true,
      [&](uint32_t c) {
        if (c < 0x10000) return out.push_back(static_cast<char16_t>(c));
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      },
      [&](unsigned char b) { out.push_back(b); });
  return out;
}

std::string displayText(std::string_view bytes) {
  std::string out;
  walkUtf8(
      bytes, false, [&](uint32_t c) { appendShown(out, c); },
      [&](unsigned char b) { appendEscape(out, "\\x%02X", b); });
  return out;
}

std::string displayText(std::u16string_view units) {
  std::string out;
  walkUtf16(
      units, [&](uint32_t c) { appendShown(out, c); }, [&](uint32_t c) { appendEscape(out, "\\u%04X", c); });
  return out;
}

}  // namespace hearth::text
