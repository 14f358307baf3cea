// Reads a platform description written in TOML into a Description, naming file, line and column of every mistake.
#include "Description.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "TomlReader.h"

#include "common/BoundedFile.h"

namespace hearth::pcd {

namespace {
std::string placeText(const SourceRef &where) {
  return where.file + ":" + std::to_string(where.line) + (where.column > 0 ? ":" + std::to_string(where.column) : "");
}
}  // namespace

DescriptionError::DescriptionError(const SourceRef &where, const std::string &tokenName, const std::string &message)
    : std::runtime_error(placeText(where) + ": " + (tokenName.empty() ? "" : "token " + tokenName + ": ") + message),
      source(where),
      token(tokenName) {}

namespace {

using Node = TomlValue;

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  SourceRef at(TomlPlace place) const { return {file_, place.line, place.column}; }
  SourceRef at(const Node &node) const { return at(node.place()); }

  [[noreturn]] void fail(const Node &node, const std::string &token, const std::string &message) const {
    throw DescriptionError(at(node), token, message);
  }

  // A misspelt key would silently fall back to a default; refuse it instead.
  void onlyKeys(const Node &table, std::initializer_list<std::string_view> allowed, const std::string &token) const {
    for (const Node::Member &member : table.members()) {
      bool known = false;
      for (std::string_view name : allowed) known = known || member.key == name;
      if (!known) throw DescriptionError(at(member.keyPlace), token, "unknown key \"" + member.key + "\"");
    }
  }

  uint64_t integer(const Node &node, const std::string &token, const std::string &what) const {
    if (node.isInteger()) {
      if (node.integer() < 0) fail(node, token, what + " must not be negative");
      return static_cast<uint64_t>(node.integer());
    }
    // TOML integers stop at 2^63 - 1; larger UINT64 values are written as strings of hex digits after 0x, the form
    // `hearth boot --json` writes 64-bit values in. Nothing else is read as a number: a string of bare digits is
    // ambiguous between hex and decimal, and a sign would wrap.
    if (node.isString()) {
      const std::string &text = node.text();
      bool hex = text.size() > 2 && text.size() <= 18 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                 text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
      if (hex) return std::stoull(text.substr(2), nullptr, 16);
      fail(node, token,
           what + " \"" + text + "\" is not a number: write an integer, or a string of 0x and up to 16 hex digits");
    }
    fail(node, token, what + " must be an integer");
  }

  const std::string &text(const Node &node, const std::string &token, const std::string &what) const {
    if (!node.isString()) fail(node, token, what + " must be a string, not " + node.kindName());
    return node.text();
  }

  std::optional<std::string> optionalText(const Node &table, std::string_view key, const std::string &token) const {
    const Node *node = table.get(key);
    if (node == nullptr) return std::nullopt;
    return text(*node, token, std::string(key));
  }

  bool flag(const Node &table, std::string_view key, bool otherwise, const std::string &token) const {
    const Node *node = table.get(key);
    if (node == nullptr) return otherwise;
    if (!node->isBoolean()) fail(*node, token, std::string(key) + " must be true or false, not " + node->kindName());
    return node->boolean();
  }

  // The tables of an array of tables, written [[name]].
  std::vector<const Node *> tables(const Node &parent, std::string_view key, const std::string &what) const {
    std::vector<const Node *> result;
    const Node *node = parent.get(key);
    if (node == nullptr) return result;
    if (!node->isArray())
      fail(*node, "", "write [[" + std::string(key) + "]]: " + what + " is one of a list of tables");
    for (const auto &element : node->items()) {
      if (!element->isTable()) fail(*element, "", what + " is a table");
      result.push_back(element.get());
    }
    return result;
  }

  const Node *table(const Node &parent, std::string_view key) const {
    const Node *node = parent.get(key);
    if (node != nullptr && !node->isTable())
      fail(*node, "", "[" + std::string(key) + "] is a table, not " + node->kindName());
    return node;
  }

  Guid guid(const Node &node, const std::string &token) const {
    if (!node.isString()) fail(node, token, "a GUID must be a string");
    try {
      return parseGuid(node.text());
    } catch (const std::invalid_argument &error) {
      fail(node, token, error.what());
    }
  }

  std::vector<uint8_t> bytes(const Node &node, const std::string &token) const {
    if (!node.isArray()) fail(node, token, "expected an array of bytes");
    std::vector<uint8_t> result;
    for (const auto &element : node.items()) {
      uint64_t value = integer(*element, token, "a byte");
      if (value > 0xFF) fail(*element, token, "byte " + std::to_string(value) + " does not fit in 8 bits");
      result.push_back(static_cast<uint8_t>(value));
    }
    return result;
  }

  // [a, b] pairs of integers: the elements, or a failure that says what a pair is.
  std::pair<const Node *, const Node *> pair(const Node &node, const std::string &what) const {
    if (!node.isArray() || node.items().size() != 2) fail(node, "", what);
    return {node.items()[0].get(), node.items()[1].get()};
  }

  std::vector<StoreKey> keys(const Node &node) const {
    if (!node.isArray()) fail(node, "", "keys must be an array of [sku, store] pairs");
    std::vector<StoreKey> result;
    for (const auto &element : node.items()) {
      auto [sku, storeNode] = pair(*element, "a key is a [sku, store] pair");
      uint64_t store = integer(*storeNode, "", "a default store id");
      if (store > 0xFFFF) fail(*element, "", "a default store id fits in 16 bits");
      result.push_back({integer(*sku, "", "a SKU id"), static_cast<uint16_t>(store)});
    }
    return result;
  }

 private:
  std::string file_;
};

Datum datumFromName(const Reader &reader, const Node &node, const std::string &token) {
  static const std::pair<const char *, Datum> kNames[] = {{"UINT8", Datum::Uint8},     {"UINT16", Datum::Uint16},
                                                          {"UINT32", Datum::Uint32},   {"UINT64", Datum::Uint64},
                                                          {"BOOLEAN", Datum::Boolean}, {"POINTER", Datum::Pointer}};
  for (auto &[name, datum] : kNames) {
    if (node.isString() && node.text() == name) return datum;
  }
  reader.fail(node, token, "type must be one of UINT8, UINT16, UINT32, UINT64, BOOLEAN, POINTER");
}

Storage storageFromName(const Reader &reader, const Node &node, const std::string &token) {
  static const std::pair<const char *, Storage> kNames[] = {
      {"plain", Storage::Plain}, {"string", Storage::String}, {"vpd", Storage::Vpd}, {"variable", Storage::Variable}};
  for (auto &[name, storage] : kNames) {
    if (node.isString() && node.text() == name) return storage;
  }
  reader.fail(node, token, "storage must be one of plain, string, vpd, variable");
}

std::vector<uint8_t> littleEndian(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// A default value in the form that suits the token's type.
std::vector<uint8_t> tokenValue(const Reader &reader, const Node &table, const TokenDescription &token) {
  if (const Node *guid = table.get("value-guid")) {
    Guid bytes = reader.guid(*guid, token.name);
    return {bytes.begin(), bytes.end()};
  }
  if (const Node *text = table.get("value-utf16")) {
    std::vector<uint8_t> bytes;
    for (char c : reader.text(*text, token.name, "value-utf16"))
      bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
  }
  const Node *node = table.get("value");
  size_t width = datumSize(token.datum);
  if (node == nullptr) return std::vector<uint8_t>(width, 0);
  if (token.datum == Datum::Pointer) {
    if (node->isString()) {
      std::vector<uint8_t> bytes(node->text().begin(), node->text().end());
      bytes.push_back(0);
      return bytes;
    }
    return reader.bytes(*node, token.name);
  }
  if (node->isBoolean()) {
    if (token.datum != Datum::Boolean) reader.fail(*node, token.name, "true and false are BOOLEAN values");
    return {static_cast<uint8_t>(node->boolean() ? 1 : 0)};
  }
  uint64_t value = reader.integer(*node, token.name, "value");
  uint64_t limit = token.datum == Datum::Boolean ? 1 : width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  if (value > limit) {
    reader.fail(*node, token.name, "value " + std::to_string(value) + " does not fit " + datumName(token.datum));
  }
  return littleEndian(value, width);
}

TokenDescription parseToken(const Reader &reader, const Node &table) {
  TokenDescription token;
  token.source = reader.at(table);
  std::optional<std::string> name = reader.optionalText(table, "name", "");
  if (!name) reader.fail(table, "", "a token needs a name");
  token.name = *name;
  reader.onlyKeys(table,
                  {"name", "space", "number", "space-number", "type", "storage", "value", "value-guid", "value-utf16",
                   "max-size", "zero", "vpd-offset", "variable", "variable-guid", "value-offset", "string-default"},
                  token.name);
  if (auto space = reader.optionalText(table, "space", token.name)) token.space = *space;
  const Node *number = table.get("number");
  const Node *spaceNumber = table.get("space-number");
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
  const Node *type = table.get("type");
  if (type == nullptr) reader.fail(table, token.name, "a token needs a type");
  token.datum = datumFromName(reader, *type, token.name);
  if (const Node *storage = table.get("storage")) token.storage = storageFromName(reader, *storage, token.name);
  token.value = tokenValue(reader, table, token);
  if (const Node *max = table.get("max-size")) {
    uint64_t size = reader.integer(*max, token.name, "max-size");
    if (size > 0xFFFF) reader.fail(*max, token.name, "max-size fits in 16 bits");
    token.maxSize = static_cast<uint32_t>(size);
  }
  token.zeroArea = reader.flag(table, "zero", false, token.name);
  if (const Node *offset = table.get("vpd-offset")) {
    uint64_t at = reader.integer(*offset, token.name, "vpd-offset");
    if (at > 0xFFFFFFFF) reader.fail(*offset, token.name, "vpd-offset fits in 32 bits");
    token.vpdOffset = static_cast<uint32_t>(at);
  }
  if (auto variable = reader.optionalText(table, "variable", token.name)) {
    token.variableName.assign(variable->begin(), variable->end());
  }
  if (const Node *guid = table.get("variable-guid")) token.variableGuid = reader.guid(*guid, token.name);
  if (const Node *offset = table.get("value-offset")) {
    uint64_t at = reader.integer(*offset, token.name, "value-offset");
    if (at > 0xFFFF) reader.fail(*offset, token.name, "value-offset fits in 16 bits");
    token.valueOffset = static_cast<uint16_t>(at);
  }
  token.stringDefault = reader.flag(table, "string-default", false, token.name);
  return token;
}

PatchDescription parsePatch(const Reader &reader, const Node &table) {
  reader.onlyKeys(table, {"token", "value", "offset", "bytes"}, "");
  PatchDescription patch;
  patch.source = reader.at(table);
  if (auto token = reader.optionalText(table, "token", "")) {
    patch.token = *token;
    const Node *value = table.get("value");
    if (value == nullptr) reader.fail(table, patch.token, "a token patch needs its value");
    if (value->isArray()) {
      patch.bytes = reader.bytes(*value, patch.token);
    } else if (value->isString() && !value->text().empty() &&
               !std::isdigit(static_cast<unsigned char>(value->text()[0]))) {
      patch.bytes.assign(value->text().begin(), value->text().end());
      patch.bytes.push_back(0);
    } else {
      patch.integer = reader.integer(*value, patch.token, "value");
    }
    return patch;
  }
  const Node *offset = table.get("offset");
  const Node *bytes = table.get("bytes");
  if (offset == nullptr || bytes == nullptr) reader.fail(table, "", "a patch names a token, or gives offset and bytes");
  uint64_t at = reader.integer(*offset, "", "offset");
  if (at > kBytePatchOffsetMask) reader.fail(*offset, "", "a patch offset fits in 24 bits");
  patch.offset = static_cast<uint32_t>(at);
  patch.bytes = reader.bytes(*bytes, "");
  return patch;
}

SkuRecordDescription parseSkuRecord(const Reader &reader, const Node &table) {
  SkuRecordDescription record;
  record.source = reader.at(table);
  reader.onlyKeys(table, {"id", "secondary-id", "patch"}, "");
  const Node *id = table.get("id");
  if (id == nullptr) reader.fail(table, "", "a SKU record needs its id");
  record.id = reader.integer(*id, "", "a SKU id");
  if (const Node *secondary = table.get("secondary-id"))
    record.secondaryId = reader.integer(*secondary, "", "secondary-id");
  for (const Node *patch : reader.tables(table, "patch", "a patch"))
    record.patches.push_back(parsePatch(reader, *patch));
  return record;
}

DefaultStoreBlockDescription parseStoreBlock(const Reader &reader, const Node &table) {
  reader.onlyKeys(table, {"keys", "patches"}, "");
  DefaultStoreBlockDescription block;
  block.source = reader.at(table);
  if (const Node *keys = table.get("keys")) block.keys = reader.keys(*keys);
  const Node *patches = table.get("patches");
  if (patches == nullptr) return block;
  if (!patches->isArray()) reader.fail(*patches, "", "patches must be an array of [offset, byte] pairs");
  for (const auto &element : patches->items()) {
    auto [offset, byte] = reader.pair(*element, "a store patch is an [offset, byte] pair");
    uint64_t value = reader.integer(*byte, "", "a byte");
    if (value > 0xFF) reader.fail(*element, "", "a patched byte fits in 8 bits");
    uint64_t at = reader.integer(*offset, "", "offset");
    if (at > kBytePatchOffsetMask) reader.fail(*element, "", "a store patch offset fits in 24 bits");
    block.patches.push_back({static_cast<uint32_t>(at), static_cast<uint8_t>(value)});
  }
  return block;
}

DefaultStoreDescription parseDefaultStore(const Reader &reader, const Node &table) {
  DefaultStoreDescription store;
  store.source = reader.at(table);
  reader.onlyKeys(table, {"guid", "size", "contents", "keys", "block", "end-marker"}, "");
  const Node *guid = table.get("guid");
  if (guid == nullptr) reader.fail(table, "", "a default store needs its store GUID");
  store.storeGuid = reader.guid(*guid, "");
  if (const Node *size = table.get("size")) {
    uint64_t value = reader.integer(*size, "", "size");
    if (value < kStorePrefixSize || value > 0xFFFF) {
      reader.fail(*size, "", "a store holds at least its 20-byte prefix and fits in a HOB");
    }
    store.storeSize = static_cast<uint32_t>(value);
  }
  if (const Node *contents = table.get("contents")) store.contents = reader.bytes(*contents, "");
  if (const Node *keys = table.get("keys")) store.keys = reader.keys(*keys);
  store.endMarker = reader.flag(table, "end-marker", true, "");
  for (const Node *block : reader.tables(table, "block", "a block"))
    store.blocks.push_back(parseStoreBlock(reader, *block));
  return store;
}

}  // namespace

Description parseDescription(std::string_view text, const std::string &file) {
  std::unique_ptr<TomlValue> document;
  try {
    document = parseToml(text);
  } catch (const TomlError &error) {
    throw DescriptionError({file, error.place.line, error.place.column}, "", error.what());
  }
  const Node &root = *document;
  Reader reader(file);
  reader.onlyKeys(root, {"platform", "space", "token", "sku", "default-store"}, "");
  Description description;
  description.file = file;
  if (const Node *platform = reader.table(root, "platform")) {
    reader.onlyKeys(*platform, {"name", "names", "packed", "skus"}, "");
    description.names = reader.flag(*platform, "names", true, "");
    description.packed = reader.flag(*platform, "packed", false, "");
    if (const Node *skus = platform->get("skus")) {
      if (!skus->isArray()) reader.fail(*skus, "", "skus must be an array of SKU ids");
      for (const auto &sku : skus->items()) description.skus.push_back(reader.integer(*sku, "", "a SKU id"));
    }
  }
  for (const Node *table : reader.tables(root, "space", "a space")) {
    reader.onlyKeys(*table, {"name", "guid"}, "");
    std::optional<std::string> name = reader.optionalText(*table, "name", "");
    const Node *guid = table->get("guid");
    if (!name || guid == nullptr) reader.fail(*table, "", "a space needs a name and a GUID");
    description.spaces.push_back({*name, reader.guid(*guid, ""), reader.at(*table)});
  }
  for (const Node *table : reader.tables(root, "token", "a token"))
    description.tokens.push_back(parseToken(reader, *table));
  for (const Node *table : reader.tables(root, "sku", "a SKU record")) {
    description.skuRecords.push_back(parseSkuRecord(reader, *table));
  }
  if (const Node *store = reader.table(root, "default-store"))
    description.defaultStore = parseDefaultStore(reader, *store);
  return description;
}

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
