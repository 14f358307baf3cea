// Fixture images for TokenVault's tests, described in C++ and laid out by the image builder.
#pragma once

#include <Base.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imagetools/Builder.h"

namespace hearth::test {

inline const pcd::Guid kCoreSpace = pcd::parseGuid(pcd::kCoreSpaceGuidText);
inline const pcd::Guid kSpaceA = pcd::parseGuid("AAAAAAAA-0000-4000-8000-00000000000A");
inline const pcd::Guid kSpaceB = pcd::parseGuid("BBBBBBBB-0000-4000-8000-00000000000B");
inline const pcd::Guid kSpaceC = pcd::parseGuid("CCCCCCCC-0000-4000-8000-00000000000C");
inline const pcd::Guid kVendor = pcd::parseGuid("DDDDDDDD-0000-4000-8000-00000000000D");

inline EFI_GUID efiGuid(const pcd::Guid &guid) {
  EFI_GUID result;
  std::memcpy(&result, guid.data(), sizeof result);
  return result;
}

inline std::vector<uint8_t> littleEndian(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// A plain token by local number.
inline pcd::TokenDescription token(uint32_t number, pcd::Datum datum, uint64_t value = 0,
                                   const std::string &name = "") {
  pcd::TokenDescription t;
  t.number = number;
  t.name = name.empty() ? "T" + std::to_string(number) : name;
  t.datum = datum;
  t.value = littleEndian(value, pcd::datumSize(datum));
  return t;
}

inline pcd::TokenDescription pointer(uint32_t number, std::vector<uint8_t> value, uint32_t maxSize,
                                     const std::string &name = "") {
  pcd::TokenDescription t = token(number, pcd::Datum::Pointer, 0, name);
  t.value = std::move(value);
  t.maxSize = maxSize;
  return t;
}

// The same token, GUID-qualified: number is its number within the space.
inline pcd::TokenDescription inSpace(const std::string &space, pcd::TokenDescription t) {
  t.space = space;
  t.qualified = true;
  if (t.name == "T" + std::to_string(t.number)) t.name = space + "_" + std::to_string(t.number);
  return t;
}

inline pcd::TokenDescription variable(pcd::TokenDescription t, const std::u16string &name, uint16_t valueOffset) {
  t.storage = pcd::Storage::Variable;
  t.variableName = name;
  t.variableGuid = kVendor;
  t.valueOffset = valueOffset;
  return t;
}

inline pcd::Description description(std::vector<pcd::TokenDescription> tokens) {
  pcd::Description d;
  d.file = "fixture";
  d.tokens = std::move(tokens);
  return d;
}

inline void addSpace(pcd::Description &d, const std::string &name, const pcd::Guid &guid) {
  d.spaces.push_back({name, guid, {}});
}

// A packed image with a token of every storage kind but variables: each fixed width, a pointer, a VPD pointer at
// VPD offset 0x10, a string, a token in the zero area, and token 7 of space A.
inline pcd::Description everyKindDescription() {
  pcd::Description d =
      description({token(1, pcd::Datum::Uint8, 0x5A), token(2, pcd::Datum::Uint32, 0x11223344),
                   token(3, pcd::Datum::Boolean, 1), pointer(4, {1, 2, 3, 4, 5}, 16),
                   token(5, pcd::Datum::Uint64, 0x0102030405060708ULL), token(6, pcd::Datum::Uint16, 0xBEEF)});
  d.packed = true;
  pcd::TokenDescription vpd = pointer(7, {0xC0, 0xFF, 0xEE}, 8);
  vpd.storage = pcd::Storage::Vpd;
  vpd.vpdOffset = 0x10;
  d.tokens.push_back(vpd);
  pcd::TokenDescription text = pointer(8, {'h', 'i', 0}, 12);
  text.storage = pcd::Storage::String;
  d.tokens.push_back(text);
  pcd::TokenDescription zero = token(9, pcd::Datum::Uint32);
  zero.zeroArea = true;
  d.tokens.push_back(zero);
  addSpace(d, "A", kSpaceA);
  d.tokens.push_back(inSpace("A", token(7, pcd::Datum::Uint16, 0x7777)));
  return d;
}

// The three tokens TokenVault itself uses, which every image the builder makes carries.
inline pcd::Description withCore(pcd::Description d, uint32_t bufferSize = 0) {
  addSpace(d, "Core", kCoreSpace);
  d.tokens.push_back(inSpace("Core", token(0x30004, pcd::Datum::Uint16, 0, "TOKEN_DEFAULT_STORE_ID")));
  pcd::TokenDescription buffer =
      inSpace("Core", pointer(0x30005, std::vector<uint8_t>(bufferSize, 0), bufferSize, "TOKEN_DEFAULT_STORE_BUFFER"));
  if (bufferSize == 0) buffer.maxSize.reset();
  d.tokens.push_back(buffer);
  d.tokens.push_back(inSpace("Core", token(0x30006, pcd::Datum::Uint64, 0, "TOKEN_VPD_BASE_ADDRESS")));
  return d;
}

}  // namespace hearth::test
