// Reads a platform description written in TOML into a Description, naming file and line of every mistake.
#include "Description.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "common/BoundedFile.h"

namespace hearth::pcd {

DescriptionError::DescriptionError(const SourceRef &where, const std::string &tokenName, const std::string &message)
    : std::runtime_error(where.file + ":" + std::to_string(where.line) + ": " +
                         (tokenName.empty() ? "" : "token " + tokenName + ": ") + message),
      source(where),
      token(tokenName) {}

namespace {

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  SourceRef at(const toml::node &node) const { return {file_, static_cast<int>(node.source().begin.line)}; }

  [[noreturn]] void fail(const toml::node &node, const std::string &token, const std::string &message) const {
    throw DescriptionError(at(node), token, message);
  }

  // A misspelt key would silently fall back to a default; refuse it instead.
  void onlyKeys(const toml::table &table, std::initializer_list<std::string_view> allowed, const std::string &token) const {
    for (auto &&[key, value] : table) {
      bool known = false;
      for (std::string_view name : allowed) known = known || key.str() == name;
      if (!known) fail(value, token, "unknown key \"" + std::string(key.str()) + "\"");
    }
  }

  uint64_t integer(const toml::node &node, const std::string &token, const std::string &what) const {
    if (auto value = node.is_integer() ? node.value<int64_t>() : std::nullopt) {
      if (*value < 0) fail(node, token, what + " must not be negative");
      return static_cast<uint64_t>(*value);
    }
    // TOML integers stop at 2^63 - 1; larger UINT64 values are written as strings of hex digits after 0x, the form
    // `hearth boot --json` writes 64-bit values in. Nothing else is read as a number: a string of bare digits is
    // ambiguous between hex and decimal, and a sign would wrap.
    if (auto text = node.is_string() ? node.value<std::string>() : std::nullopt) {
      bool hex = text->size() > 2 && text->size() <= 18 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X') &&
                 text->find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
      if (hex) return std::stoull(text->substr(2), nullptr, 16);
      fail(node, token, what + " \"" + *text + "\" is not a number: write an integer, or a string of 0x and up to 16 hex digits");
    }
    fail(node, token, what + " must be an integer");
  }

  Guid guid(const toml::node &node, const std::string &token) const {
    auto text = node.value<std::string>();
    if (!text) fail(node, token, "a GUID must be a string");
    try {
      return parseGuid(*text);
    } catch (const std::invalid_argument &error) {
      fail(node, token, error.what());
    }
  }

  std::vector<uint8_t> bytes(const toml::node &node, const std::string &token) const {
    const toml::array *array = node.as_array();
    if (array == nullptr) fail(node, token, "expected an array of bytes");
    std::vector<uint8_t> result;
    for (const toml::node &element : *array) {
      uint64_t value = integer(element, token, "a byte");
      if (value > 0xFF) fail(element, token, "byte " + std::to_string(value) + " does not fit in 8 bits");
      result.push_back(static_cast<uint8_t>(value));
    }
    return result;
  }

  std::vector<StoreKey> keys(const toml::node &node) const {
    const toml::array *array = node.as_array();
    if (array == nullptr) fail(node, "", "keys must be an array of [sku, store] pairs");
    std::vector<StoreKey> result;
    for (const toml::node &element : *array) {
      const toml::array *pair = element.as_array();
      if (pair == nullptr || pair->size() != 2) fail(element, "", "a key is a [sku, store] pair");
      uint64_t store = integer(*pair->get(1), "", "a default store id");
      if (store > 0xFFFF) fail(element, "", "a default store id fits in 16 bits");
      result.push_back({integer(*pair->get(0), "", "a SKU id"), static_cast<uint16_t>(store)});
    }
    return result;
  }

 private:
  std::string file_;
};

Datum datumFromName(const Reader &reader, const toml::node &node, const std::string &token) {
  auto text = node.value<std::string>();
  static const std::pair<const char *, Datum> kNames[] = {{"UINT8", Datum::Uint8},     {"UINT16", Datum::Uint16},
                                                          {"UINT32", Datum::Uint32},   {"UINT64", Datum::Uint64},
                                                          {"BOOLEAN", Datum::Boolean}, {"POINTER", Datum::Pointer}};
  for (auto &[name, datum] : kNames) {
    if (text && *text == name) return datum;
  }
  reader.fail(node, token, "type must be one of UINT8, UINT16, UINT32, UINT64, BOOLEAN, POINTER");
}

Storage storageFromName(const Reader &reader, const toml::node &node, const std::string &token) {
  auto text = node.value<std::string>();
  if (text && *text == "plain") return Storage::Plain;
  if (text && *text == "string") return Storage::String;
  if (text && *text == "vpd") return Storage::Vpd;
  if (text && *text == "variable") return Storage::Variable;
  reader.fail(node, token, "storage must be one of plain, string, vpd, variable");
}

// Puts the lowest byte first: 0x1234 at size 2 becomes 34 12. Bits above the size are dropped
// without notice, so the range must be checked first, and size must not exceed 8 because a shift
// by 64 is undefined.
std::vector<uint8_t> littleEndian(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// A default value in the form that suits the token's type.
std::vector<uint8_t> tokenValue(const Reader &reader, const toml::table &table, const TokenDescription &token) {
  if (const toml::node *guid = table.get("value-guid")) {
    Guid bytes = reader.guid(*guid, token.name);
    return {bytes.begin(), bytes.end()};
  }
  if (const toml::node *text = table.get("value-utf16")) {
    auto value = text->value<std::string>();
    if (!value) reader.fail(*text, token.name, "value-utf16 must be a string");
    std::vector<uint8_t> bytes;
    for (char c : *value) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
  }
  const toml::node *node = table.get("value");
  size_t width = datumSize(token.datum);
  if (node == nullptr) return std::vector<uint8_t>(width, 0);
  if (token.datum == Datum::Pointer) {
    if (auto text = node->value<std::string>()) {
      std::vector<uint8_t> bytes(text->begin(), text->end());
      bytes.push_back(0);
      return bytes;
    }
    return reader.bytes(*node, token.name);
  }
  if (auto flag = node->is_boolean() ? node->value<bool>() : std::nullopt) {
    if (token.datum != Datum::Boolean) reader.fail(*node, token.name, "true and false are BOOLEAN values");
    return {static_cast<uint8_t>(*flag ? 1 : 0)};
  }
  uint64_t value = reader.integer(*node, token.name, "value");
  uint64_t limit = token.datum == Datum::Boolean ? 1 : width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  if (value > limit) {
    reader.fail(*node, token.name, "value " + std::to_string(value) + " does not fit " + datumName(token.datum));
  }
  return littleEndian(value, width);
}

TokenDescription parseToken(const Reader &reader, const toml::table &table) {
  TokenDescription token;
  token.source = reader.at(table);
  auto name = table["name"].value<std::string>();
  if (!name) reader.fail(table, "", "a token needs a name");
  token.name = *name;
  reader.onlyKeys(table,
                  {"name", "space", "number", "space-number", "type", "storage", "value", "value-guid", "value-utf16",
                   "max-size", "zero", "vpd-offset", "variable", "variable-guid", "value-offset", "string-default"},
                  token.name);
  if (auto space = table["space"].value<std::string>()) token.space = *space;
  const toml::node *number = table.get("number");
  const toml::node *spaceNumber = table.get("space-number");
  if ((number == nullptr) == (spaceNumber == nullptr)) {
    reader.fail(table, token.name, "give either number (a plain token) or space-number (a token of its space)");
  }
  token.qualified = spaceNumber != nullptr;
  uint64_t value = reader.integer(token.qualified ? *spaceNumber : *number, token.name, "a token number");
  if (value > 0xFFFFFFFF || (!token.qualified && value > 0xFFFF)) {
    reader.fail(table, token.name, "token number " + std::to_string(value) + " is too large");
  }
  token.number = static_cast<uint32_t>(value);
  if (token.qualified && token.space.empty()) reader.fail(table, token.name, "a space-number needs its space");
  const toml::node *type = table.get("type");
  if (type == nullptr) reader.fail(table, token.name, "a token needs a type");
  token.datum = datumFromName(reader, *type, token.name);
  if (const toml::node *storage = table.get("storage")) token.storage = storageFromName(reader, *storage, token.name);
  token.value = tokenValue(reader, table, token);
  if (const toml::node *max = table.get("max-size")) {
    uint64_t size = reader.integer(*max, token.name, "max-size");
    if (size > 0xFFFF) reader.fail(*max, token.name, "max-size fits in 16 bits");
    token.maxSize = static_cast<uint32_t>(size);
  }
  token.zeroArea = table["zero"].value_or(false);
  if (const toml::node *offset = table.get("vpd-offset")) {
    uint64_t at = reader.integer(*offset, token.name, "vpd-offset");
    if (at > 0xFFFFFFFF) reader.fail(*offset, token.name, "vpd-offset fits in 32 bits");
    token.vpdOffset = static_cast<uint32_t>(at);
  }
  if (auto variable = table["variable"].value<std::string>()) token.variableName.assign(variable->begin(), variable->end());
  if (const toml::node *guid = table.get("variable-guid")) token.variableGuid = reader.guid(*guid, token.name);
  if (const toml::node *offset = table.get("value-offset")) {
    uint64_t at = reader.integer(*offset, token.name, "value-offset");
    if (at > 0xFFFF) reader.fail(*offset, token.name, "value-offset fits in 16 bits");
    token.valueOffset = static_cast<uint16_t>(at);
  }
  token.stringDefault = table["string-default"].value_or(false);
  return token;
}

SkuRecordDescription parseSkuRecord(const Reader &reader, const toml::table &table) {
  SkuRecordDescription record;
  record.source = reader.at(table);
  reader.onlyKeys(table, {"id", "secondary-id", "patch"}, "");
  const toml::node *id = table.get("id");
  if (id == nullptr) reader.fail(table, "", "a SKU record needs its id");
  record.id = reader.integer(*id, "", "a SKU id");
  if (const toml::node *secondary = table.get("secondary-id")) record.secondaryId = reader.integer(*secondary, "", "secondary-id");
  if (const toml::array *patches = table["patch"].as_array()) {
    for (const toml::node &node : *patches) {
      const toml::table *patchTable = node.as_table();
      if (patchTable == nullptr) reader.fail(node, "", "a patch is a table");
      reader.onlyKeys(*patchTable, {"token", "value", "offset", "bytes"}, "");
      PatchDescription patch;
      patch.source = reader.at(*patchTable);
      if (auto token = (*patchTable)["token"].value<std::string>()) {
        patch.token = *token;
        const toml::node *value = patchTable->get("value");
        if (value == nullptr) reader.fail(*patchTable, patch.token, "a token patch needs its value");
        if (value->is_array()) {
          patch.bytes = reader.bytes(*value, patch.token);
        } else if (auto text = value->value<std::string>(); text && !text->empty() && !std::isdigit((unsigned char)(*text)[0])) {
          patch.bytes.assign(text->begin(), text->end());
          patch.bytes.push_back(0);
        } else {
          patch.integer = reader.integer(*value, patch.token, "value");
        }
      } else {
        const toml::node *offset = patchTable->get("offset");
        const toml::node *bytes = patchTable->get("bytes");
        if (offset == nullptr || bytes == nullptr) reader.fail(*patchTable, "", "a patch names a token, or gives offset and bytes");
        uint64_t at = reader.integer(*offset, "", "offset");
        if (at > kBytePatchOffsetMask) reader.fail(*offset, "", "a patch offset fits in 24 bits");
        patch.offset = static_cast<uint32_t>(at);
        patch.bytes = reader.bytes(*bytes, "");
      }
      record.patches.push_back(std::move(patch));
    }
  }
  return record;
}

DefaultStoreDescription parseDefaultStore(const Reader &reader, const toml::table &table) {
  DefaultStoreDescription store;
  store.source = reader.at(table);
  reader.onlyKeys(table, {"guid", "size", "contents", "keys", "block", "end-marker"}, "");
  const toml::node *guid = table.get("guid");
  if (guid == nullptr) reader.fail(table, "", "a default store needs its store GUID");
  store.storeGuid = reader.guid(*guid, "");
  if (const toml::node *size = table.get("size")) {
    uint64_t value = reader.integer(*size, "", "size");
    if (value < kStorePrefixSize || value > 0xFFFF) {
      reader.fail(*size, "", "a store holds at least its 20-byte prefix and fits in a HOB");
    }
    store.storeSize = static_cast<uint32_t>(value);
  }
  if (const toml::node *contents = table.get("contents")) store.contents = reader.bytes(*contents, "");
  if (const toml::node *keys = table.get("keys")) store.keys = reader.keys(*keys);
  store.endMarker = table["end-marker"].value_or(true);
  if (const toml::array *blocks = table["block"].as_array()) {
    for (const toml::node &node : *blocks) {
      const toml::table *blockTable = node.as_table();
      if (blockTable == nullptr) reader.fail(node, "", "a block is a table");
      reader.onlyKeys(*blockTable, {"keys", "patches"}, "");
      DefaultStoreBlockDescription block;
      block.source = reader.at(*blockTable);
      if (const toml::node *keys = blockTable->get("keys")) block.keys = reader.keys(*keys);
      if (const toml::array *patches = (*blockTable)["patches"].as_array()) {
        for (const toml::node &element : *patches) {
          const toml::array *pair = element.as_array();
          if (pair == nullptr || pair->size() != 2) reader.fail(element, "", "a store patch is an [offset, byte] pair");
          uint64_t value = reader.integer(*pair->get(1), "", "a byte");
          if (value > 0xFF) reader.fail(element, "", "a patched byte fits in 8 bits");
          uint64_t at = reader.integer(*pair->get(0), "", "offset");
          if (at > kBytePatchOffsetMask) reader.fail(element, "", "a store patch offset fits in 24 bits");
          block.patches.push_back({static_cast<uint32_t>(at), static_cast<uint8_t>(value)});
        }
      }
      store.blocks.push_back(std::move(block));
    }
  }
  return store;
}

}  // namespace

Description parseDescription(std::string_view text, const std::string &file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error &error) {
    throw DescriptionError({file, static_cast<int>(error.source().begin.line)}, "", std::string(error.description()));
  }
  Reader reader(file);
  reader.onlyKeys(root, {"platform", "space", "token", "sku", "default-store"}, "");
  Description description;
  description.file = file;
  if (const toml::table *platform = root["platform"].as_table()) {
    reader.onlyKeys(*platform, {"name", "names", "packed", "skus"}, "");
    description.names = (*platform)["names"].value_or(true);
    description.packed = (*platform)["packed"].value_or(false);
    if (const toml::array *skus = (*platform)["skus"].as_array()) {
      for (const toml::node &sku : *skus) description.skus.push_back(reader.integer(sku, "", "a SKU id"));
    }
  }
  if (const toml::array *spaces = root["space"].as_array()) {
    for (const toml::node &node : *spaces) {
      const toml::table *table = node.as_table();
      if (table == nullptr) reader.fail(node, "", "a space is a table");
      reader.onlyKeys(*table, {"name", "guid"}, "");
      auto name = (*table)["name"].value<std::string>();
      const toml::node *guid = table->get("guid");
      if (!name || guid == nullptr) reader.fail(*table, "", "a space needs a name and a GUID");
      description.spaces.push_back({*name, reader.guid(*guid, ""), reader.at(*table)});
    }
  }
  if (const toml::array *tokens = root["token"].as_array()) {
    for (const toml::node &node : *tokens) {
      const toml::table *table = node.as_table();
      if (table == nullptr) reader.fail(node, "", "a token is a table");
      description.tokens.push_back(parseToken(reader, *table));
    }
  }
  if (const toml::array *records = root["sku"].as_array()) {
    for (const toml::node &node : *records) {
      const toml::table *table = node.as_table();
      if (table == nullptr) reader.fail(node, "", "a SKU record is a table");
      description.skuRecords.push_back(parseSkuRecord(reader, *table));
    }
  }
  if (const toml::table *store = root["default-store"].as_table()) description.defaultStore = parseDefaultStore(reader, *store);
  return description;
}

// Reads the file under the size limit for descriptions and hands the text to parseDescription with
// the path as its name in messages.
Description loadDescription(const std::filesystem::path &path) {
  std::string text;
  try {
    text = readBoundedText(path, file_kind::kDescription);
  } catch (const FileError &error) {
    throw DescriptionError({path.string(), 0}, "", error.what());
  }
  return parseDescription(text, path.string());
}

}  // namespace hearth::pcd
