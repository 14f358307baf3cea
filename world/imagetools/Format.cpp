// GUID text and datum names of the image format.
#include "Format.h"

#include <cstdio>
#include <stdexcept>

#include "common/ByteOrder.h"
namespace hearth::pcd {

Guid parseGuid(std::string_view text) {
  auto hex = [&](size_t at, size_t digits) {
    uint64_t value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      char c = text[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) throw std::invalid_argument("not a GUID: \"" + std::string(text) + "\"");
      value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
  };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw std::invalid_argument("not a GUID: \"" + std::string(text) + "\"");
  }
  Guid guid{};
  uint64_t data1 = hex(0, 8), data2 = hex(9, 4), data3 = hex(14, 4);
  storeLe(&guid[0], data1, 4);
  storeLe(&guid[4], data2, 2);
  storeLe(&guid[6], data3, 2);
  guid[8] = static_cast<uint8_t>(hex(19, 2));
  guid[9] = static_cast<uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i) guid[10 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return guid;
}

std::string formatGuid(const Guid &g) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

const char *datumName(Datum datum) {
  switch (datum) {
    case Datum::Pointer:
      return "POINTER";
    case Datum::Uint8:
      return "UINT8";
    case Datum::Uint16:
      return "UINT16";
    case Datum::Uint32:
      return "UINT32";
    case Datum::Uint64:
      return "UINT64";
    case Datum::Boolean:
      return "BOOLEAN";
  }
  return "?";
}

size_t datumSize(Datum datum) {
  switch (datum) {
    case Datum::Pointer:
      return 0;
    case Datum::Uint8:
    case Datum::Boolean:
      return 1;
    case Datum::Uint16:
      return 2;
    case Datum::Uint32:
      return 4;
    case Datum::Uint64:
      return 8;
  }
  return 0;
}

}  // namespace hearth::pcd
