// A platform's configuration database as written by hand: token spaces, tokens, SKUs and default stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Format.h"

namespace hearth::pcd {

struct SourceRef {
  std::string file;
  int line = 0;
  int column = 0;  // 0 when only the line is known
};

struct SpaceDescription {
  std::string name;
  Guid guid{};
  SourceRef source;
};

struct TokenDescription {
  std::string name;
  std::string space;       // the space whose name the token carries, and for a qualified token the one it lives in
  bool qualified = false;  // GUID-qualified: number is its number within the space
  uint32_t number = 0;     // the local number of a plain token
  Datum datum = Datum::Uint8;
  Storage storage = Storage::Plain;
  std::vector<uint8_t> value;       // default bytes; integers little-endian at the datum's width
  std::optional<uint32_t> maxSize;  // pointer tokens: capacity; defaults to the value's length
  bool zeroArea = false;            // plain tokens whose slot lies in the zero area after the image
  uint32_t vpdOffset = 0;
  std::u16string variableName;
  Guid variableGuid{};
  uint16_t valueOffset = 0;
  bool stringDefault = false;  // a variable-backed pointer whose default lives in the string pool
  SourceRef source;
};

// A patch of the default image: a token's value (by name) or, for raw records, bytes at a database offset.
struct PatchDescription {
  std::string token;
  std::optional<uint32_t> offset;
  std::optional<uint64_t> integer;  // a token's new value, stored at the token's width
  std::vector<uint8_t> bytes;
  SourceRef source;
};

struct SkuRecordDescription {
  uint64_t id = 0;
  uint64_t secondaryId = 0;
  std::vector<PatchDescription> patches;
  SourceRef source;
};

struct StoreKey {
  uint64_t sku = 0;
  uint16_t store = 0;
};

struct StorePatch {
  uint32_t offset = 0;
  uint8_t value = 0;
};

struct DefaultStoreBlockDescription {
  std::vector<StoreKey> keys;
  std::vector<StorePatch> patches;
  SourceRef source;
};

// The value of the core default-store buffer token: the full store for its keys, then patch blocks.
struct DefaultStoreDescription {
  Guid storeGuid{};
  uint32_t storeSize = kStorePrefixSize;
  std::vector<uint8_t> contents;  // the store image after its 20-byte prefix, zero-padded to storeSize
  std::vector<StoreKey> keys;
  std::vector<DefaultStoreBlockDescription> blocks;
  bool endMarker = true;  // close the block list with a 0xFFFFFFFF length
  SourceRef source;
};

struct Description {
  std::string file;
  bool names = true;    // carry the token name table
  bool packed = false;  // pack values without alignment (slots at any offset)
  std::vector<SpaceDescription> spaces;
  std::vector<TokenDescription> tokens;
  std::vector<uint64_t> skus;
  std::vector<SkuRecordDescription> skuRecords;
  std::optional<DefaultStoreDescription> defaultStore;
};

// Names the file, the line and column and the token (when there is one) of what cannot make a valid image.
class DescriptionError : public std::runtime_error {
 public:
  DescriptionError(const SourceRef &source, const std::string &token, const std::string &message);
  const SourceRef source;
  const std::string token;
};

Description parseDescription(std::string_view text, const std::string &file);
Description loadDescription(const std::filesystem::path &path);

}  // namespace hearth::pcd
