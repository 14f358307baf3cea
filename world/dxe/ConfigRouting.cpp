// BlockToConfig and ConfigToBlock: the configuration-string syntax (ConfigHdr, OFFSET, WIDTH, VALUE) over blocks.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "dxe/HiiDatabase.h"

namespace hearth {

namespace {

int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The largest block a UINTN size can describe.
constexpr uint64_t kLargestBlock = std::numeric_limits<UINTN>::max();

char16_t lowerHex(unsigned value) { return static_cast<char16_t>(value < 10 ? u'0' + value : u'a' + value - 10); }

bool startsWith(const CHAR16 *at, const char16_t *literal) {
  for (; *literal != 0; ++literal, ++at) {
    if (*at != *literal) return false;
  }
  return true;
}

size_t literalLength(const char16_t *literal) { return std::char_traits<char16_t>::length(literal); }

// A run of hex digits; its length must satisfy the multiple (and be at least one digit when required).
std::optional<size_t> hexRun(const CHAR16 *at, size_t multiple, bool required) {
  size_t count = 0;
  while (hexDigit(at[count]) >= 0) ++count;
  if ((required && count == 0) || count % multiple != 0) return std::nullopt;
  return count;
}

std::optional<uint64_t> hexNumber(const CHAR16 **at) {
  uint64_t value = 0;
  size_t count = 0;
  for (; hexDigit(**at) >= 0; ++*at, ++count) {
    if (value >> 60 != 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(hexDigit(**at));
  }
  if (count == 0) return std::nullopt;
  return value;
}

// GUID=<32 hex>&NAME=<4n hex>&PATH=<2n hex>; returns the position after it, or nothing when malformed.
const CHAR16 *parseConfigHeader(const CHAR16 *text) {
  struct Field {
    const char16_t *prefix;
    size_t multiple;
  };
  const Field fields[] = {{u"GUID=", 32}, {u"&NAME=", 4}, {u"&PATH=", 2}};
  const CHAR16 *at = text;
  for (const Field &field : fields) {
    if (!startsWith(at, field.prefix)) return nullptr;
    at += literalLength(field.prefix);
    auto run = hexRun(at, field.multiple, field.multiple != 4);
    if (!run || (field.multiple == 32 && *run != 32)) return nullptr;
    at += *run;
  }
  return at;
}

// &OFFSET=<n>&WIDTH=<n>; on success *at moves past it.
bool parseBlockName(const CHAR16 **at, uint64_t *offset, uint64_t *width) {
  const CHAR16 *cursor = *at;
  if (!startsWith(cursor, u"&OFFSET=")) return false;
  cursor += literalLength(u"&OFFSET=");
  auto first = hexNumber(&cursor);
  if (!first || !startsWith(cursor, u"&WIDTH=")) return false;
  cursor += literalLength(u"&WIDTH=");
  auto second = hexNumber(&cursor);
  if (!second || *second == 0) return false;
  *offset = *first;
  *width = *second;
  *at = cursor;
  return true;
}

std::u16string hexOf(uint64_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), lowerHex(value & 0xF));
    value >>= 4;
  } while (value != 0);
  return digits;
}

}  // namespace

EFI_STATUS HiiDatabase::blockToConfig(const CHAR16 *request, const UINT8 *block, UINTN blockSize, EFI_STRING *config,
                                      EFI_STRING *progress, const void *caller) {
  *progress = const_cast<EFI_STRING>(request);
  if (request == nullptr || block == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::BlockToConfig, &injected)) return injected;
  const CHAR16 *at = parseConfigHeader(request);
  if (at == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string result(request, at);

  auto appendValue = [&](uint64_t offset, uint64_t width) {
    result += u"&VALUE=";
    // The field as one number: its last byte is the most significant.
    for (uint64_t index = width; index-- > 0;) {
      uint8_t byte = block[offset + index];
      result.push_back(lowerHex(byte >> 4));
      result.push_back(lowerHex(byte & 0xF));
    }
  };

  if (*at == 0) {
    // A header alone asks for the whole block.
    result += u"&OFFSET=0&WIDTH=" + hexOf(blockSize);
    appendValue(0, blockSize);
  }
  while (*at != 0) {
    const CHAR16 *element = at;
    uint64_t offset = 0;
    uint64_t width = 0;
    if (!parseBlockName(&at, &offset, &width)) {
      *progress = const_cast<EFI_STRING>(element);
      return EFI_INVALID_PARAMETER;
    }
    if (offset > blockSize || width > blockSize - offset) {
      *progress = const_cast<EFI_STRING>(element);
      return EFI_DEVICE_ERROR;
    }
    result.append(element, at);
    appendValue(offset, width);
    if (*at != 0 && *at != u'&') {
      *progress = const_cast<EFI_STRING>(at);
      return EFI_INVALID_PARAMETER;
    }
  }

  void *buffer = nullptr;
  size_t bytes = (result.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(foundation_.allocatePool(EfiBootServicesData, bytes, &buffer, caller))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buffer, result.c_str(), bytes);
  *config = static_cast<EFI_STRING>(buffer);
  *progress = const_cast<EFI_STRING>(at);
  return EFI_SUCCESS;
}

// A ConfigResp is checked whole before the block is touched: on any error nothing is written, and Progress
// names the '&' that begins the first element that could not be taken (the start of the string for the header).
EFI_STATUS HiiDatabase::configToBlock(const CHAR16 *response, UINT8 *block, UINTN *blockSize, EFI_STRING *progress) {
  *progress = const_cast<EFI_STRING>(response);
  if (response == nullptr || (block == nullptr && *blockSize != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::ConfigToBlock, &injected)) return injected;
  const CHAR16 *at = parseConfigHeader(response);
  if (at == nullptr) return EFI_INVALID_PARAMETER;

  struct Element {
    uint64_t offset;
    uint64_t width;
    const CHAR16 *value;
    size_t digits;
  };
  std::vector<Element> elements;
  uint64_t needed = 0;
  while (*at != 0) {
    const CHAR16 *start = at;
    auto refuse = [&] {
      *progress = const_cast<EFI_STRING>(start);
      return EFI_INVALID_PARAMETER;
    };
    Element element{};
    if (!parseBlockName(&at, &element.offset, &element.width) || !startsWith(at, u"&VALUE=")) return refuse();
    at += literalLength(u"&VALUE=");
    auto digits = hexRun(at, 1, true);
    // Two digits per byte; counted as bytes so that a huge WIDTH cannot wrap the comparison.
    if (!digits || (*digits + 1) / 2 > element.width) return refuse();
    element.value = at;
    element.digits = *digits;
    at += *digits;
    if (*at != 0 && *at != u'&') return refuse();
    // A field whose end lies beyond the largest block there can be names no bytes of any block: taken modulo
    // 2^64 it would land before the caller's block.
    if (element.offset > kLargestBlock || element.width > kLargestBlock - element.offset) return refuse();
    needed = std::max<uint64_t>(needed, element.offset + element.width);
    elements.push_back(element);
  }
  if (needed > *blockSize) {
    *blockSize = static_cast<UINTN>(needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  for (const Element &element : elements) {
    // Digits fill the field from its least significant (first) byte, read from the right; the rest is zero.
    for (uint64_t index = 0; index < element.width; ++index) {
      unsigned byte = 0;
      uint64_t low = 2 * index;
      if (low < element.digits) byte = static_cast<unsigned>(hexDigit(element.value[element.digits - 1 - low]));
      if (low + 1 < element.digits)
        byte |= static_cast<unsigned>(hexDigit(element.value[element.digits - 2 - low])) << 4;
      block[element.offset + index] = static_cast<UINT8>(byte);
    }
  }
  // On success the size output is the largest index of a modified byte.
  if (!elements.empty()) *blockSize = static_cast<UINTN>(needed - 1);
  *progress = const_cast<EFI_STRING>(at);
  return EFI_SUCCESS;
}

}  // namespace hearth
