// The HII string protocol, working on the string blocks of the string packages themselves.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "dxe/HiiDatabase.h"

namespace hearth {

namespace {

// Reads string packages into tables of ID to text and writes tables back as fresh blocks, so that
// no call edits a block in place. A lookup decodes the package of the wanted language; a change
// decodes, alters the table and encodes the package again. The load helpers check each read
// against the package's end and throw std::invalid_argument. Adding a string touches every string
// package of the list, so all the new packages are built before the first is swapped in.
constexpr size_t kLanguageOffset = 46;  // Language within EFI_HII_STRING_PACKAGE_HDR

uint32_t load32(const Package &package, size_t offset) {
  if (offset + 4 > package.size()) throw std::invalid_argument("string package truncated");
  uint32_t value;
  std::memcpy(&value, package.data() + offset, 4);
  return value;
}

uint16_t load16(const Package &package, size_t offset) {
  if (offset + 2 > package.size()) throw std::invalid_argument("string package truncated");
  return static_cast<uint16_t>(package[offset] | (package[offset + 1] << 8));
}

uint8_t load8(const Package &package, size_t offset) {
  if (offset >= package.size()) throw std::invalid_argument("string package truncated");
  return package[offset];
}

// Leaves the offset behind the terminating NUL, where the next string or block begins. A text
// without a NUL runs into the end of the package, and load16 throws.
std::u16string readUcs2(const Package &package, size_t *offset) {
  std::u16string text;
  for (;;) {
    char16_t c = static_cast<char16_t>(load16(package, *offset));
    *offset += 2;
    if (c == 0) return text;
    text.push_back(c);
  }
}

// SCSU text in the single-byte ASCII range is the characters themselves; nothing here writes SCSU.
std::u16string readScsu(const Package &package, size_t *offset) {
  std::u16string text;
  for (;;) {
    uint8_t c = load8(package, (*offset)++);
    if (c == 0) return text;
    text.push_back(c);
  }
}

// IDs are counted past 0xFFFF so that a block running out of them is seen, not wrapped back to the first ones.
constexpr uint32_t kIdLimit = 0x10000;
// A package's length field has 24 bits.
constexpr size_t kLargestPackage = 0xFFFFFF;

// Gives the text the next free ID and moves the counter on. ID 0xFFFF is still accepted and leaves
// the counter at 0x10000, so that only a further string throws.
void defineString(StringTable &table, uint32_t *id, std::u16string text) {
  if (*id >= kIdLimit) throw std::invalid_argument("string ID beyond 0xFFFF");
  table.strings[static_cast<uint16_t>(*id)] = std::move(text);
  table.lastId = static_cast<uint16_t>(*id);
  ++*id;
}

// Skipped IDs get no table entry but count as used in lastId: with the counter at 5, a skip of 3
// moves it to 8 and sets lastId to 7.
void skipIds(StringTable &table, uint32_t *id, uint32_t count) {
  *id += count;
  if (*id > kIdLimit) throw std::invalid_argument("string IDs skipped beyond 0xFFFF");
  table.lastId = static_cast<uint16_t>(*id - 1);
}

// An extended block states its whole length, header included; one shorter than its header or running past
// the package would walk backwards or off the end.
size_t extendedBlockEnd(const Package &package, size_t start, size_t length, size_t headerSize) {
  // Compared with the room left rather than by adding to start, so a huge 32-bit length cannot
  // overflow the sum.
  if (length < headerSize || length > package.size() - start)
    throw std::invalid_argument("extended string block length");
  return start + length;
}

// Tags match whole and without regard to case: en-us finds en-US, but en does not.
bool sameLanguage(const std::string &a, const CHAR8 *b) { return strcasecmp(a.c_str(), b) == 0; }

// A rewrite copies the header by its own size: it must hold the fixed part and lie inside the package.
uint32_t stringPackageHeaderSize(const Package &package) {
  uint32_t headerSize = load32(package, 4);
  if (headerSize < kLanguageOffset || headerSize > package.size())
    throw std::invalid_argument("string package header size");
  return headerSize;
}

// The blocks start behind the header and inside the package, which is as long as its length field says.
void checkStringPackageHeader(const Package &package) {
  uint32_t length = load32(package, 0) & 0x00FFFFFF;
  if (length != package.size()) throw std::invalid_argument("string package length");
  uint32_t headerSize = stringPackageHeaderSize(package);
  uint32_t blocks = load32(package, 8);
  if (blocks < headerSize || blocks >= package.size()) throw std::invalid_argument("string package block offset");
}

}  // namespace

std::string stringPackageLanguage(const Package &package) {
  std::string language;
  uint32_t headerSize = load32(package, 4);
  // Stops at the NUL, the end of the header or the end of the package, whichever comes first, so a
  // tag without a NUL does not run on into the blocks.
  for (size_t offset = kLanguageOffset; offset < headerSize && offset < package.size() && package[offset] != 0;
       ++offset) {
    language.push_back(static_cast<char>(package[offset]));
  }
  return language;
}

// Walks the blocks up to the end block, the only way out without a throw. IDs are not stored but
// follow from position, starting at 1: a text, a SKIP1 of 2 and another text define IDs 1 and 4.
StringTable decodeStringPackage(const Package &package) {
  checkStringPackageHeader(package);
  size_t offset = load32(package, 8);
  StringTable table;
  uint32_t id = 1;
  for (;;) {
    size_t start = offset;
    uint8_t type = load8(package, offset++);
    switch (type) {
      case EFI_HII_SIBT_END:
        return table;
      case EFI_HII_SIBT_STRING_SCSU:
        defineString(table, &id, readScsu(package, &offset));
        break;
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        offset += 1;
        defineString(table, &id, readScsu(package, &offset));
        break;
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        if (type == EFI_HII_SIBT_STRINGS_SCSU_FONT) offset += 1;
        uint16_t count = load16(package, offset);
        offset += 2;
        for (uint16_t n = 0; n < count; ++n) defineString(table, &id, readScsu(package, &offset));
        break;
      }
      case EFI_HII_SIBT_STRING_UCS2:
        defineString(table, &id, readUcs2(package, &offset));
        break;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        offset += 1;
        defineString(table, &id, readUcs2(package, &offset));
        break;
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        if (type == EFI_HII_SIBT_STRINGS_UCS2_FONT) offset += 1;
        uint16_t count = load16(package, offset);
        offset += 2;
        for (uint16_t n = 0; n < count; ++n) defineString(table, &id, readUcs2(package, &offset));
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        uint16_t original = load16(package, offset);
        offset += 2;
        // Only an ID defined earlier in the walk can be found. The text is copied, so a rewrite
        // turns the duplicate into a full string; an unknown ID yields an empty one, which keeps
        // the later IDs in step.
        auto it = table.strings.find(original);
        defineString(table, &id, it == table.strings.end() ? std::u16string() : it->second);
        break;
      }
      case EFI_HII_SIBT_SKIP2:
        skipIds(table, &id, load16(package, offset));
        offset += 2;
        break;
      case EFI_HII_SIBT_SKIP1:
        skipIds(table, &id, load8(package, offset));
        offset += 1;
        break;
      // Extended blocks (fonts among them) carry their own length and define no string: block type, its
      // subtype, then a length of 1, 2 or 4 bytes.
      case EFI_HII_SIBT_EXT1:
        // The last argument is the smallest valid length, type and subtype plus the length field
        // itself: 3, 4 or 6 bytes for the three forms. It also makes sure that the walk moves
        // forward.
        offset = extendedBlockEnd(package, start, load8(package, start + 2), 3);
        break;
      case EFI_HII_SIBT_EXT2:
        offset = extendedBlockEnd(package, start, load16(package, start + 2), 4);
        break;
      case EFI_HII_SIBT_EXT4:
        offset = extendedBlockEnd(package, start, load32(package, start + 2), 6);
        break;
      default:
        throw std::invalid_argument("unknown string block type");
    }
  }
}

// Builds the new package beside the old one and moves it in last, so a throw leaves the caller's
// package unchanged.
void encodeStringPackage(Package &package, const StringTable &table) {
  uint32_t headerSize = stringPackageHeaderSize(package);
  Package rebuilt(package.begin(), package.begin() + headerSize);
  // String blocks start right behind the header.
  std::memcpy(rebuilt.data() + 8, &headerSize, 4);
  // The ID the next text would get without a skip. The map hands out IDs in ascending order, so
  // the gap below is never negative as long as they start at 1.
  uint16_t next = 1;
  for (const auto &[id, text] : table.strings) {
    // With ID 1 written and 300 next, the gap is 300 - 2 = 298, too big for SKIP1, so a SKIP2 with
    // the bytes 2A 01 goes in.
    uint32_t gap = id - next;
    while (gap > 0) {
      uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(gap, 0xFFFF));
      if (step <= 0xFF) {
        rebuilt.push_back(EFI_HII_SIBT_SKIP1);
        rebuilt.push_back(static_cast<uint8_t>(step));
      } else {
        rebuilt.push_back(EFI_HII_SIBT_SKIP2);
        rebuilt.push_back(static_cast<uint8_t>(step));
        rebuilt.push_back(static_cast<uint8_t>(step >> 8));
      }
      gap -= step;
    }
    rebuilt.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) {
      rebuilt.push_back(static_cast<uint8_t>(c));
      rebuilt.push_back(static_cast<uint8_t>(c >> 8));
    }
    rebuilt.push_back(0);
    rebuilt.push_back(0);
    next = static_cast<uint16_t>(id + 1);
  }
  rebuilt.push_back(EFI_HII_SIBT_END);
  // Tested before the size is merged into the header word, where a larger one would spill into the
  // type byte.
  if (rebuilt.size() > kLargestPackage) throw std::length_error("string package beyond 24 bits of length");
  uint32_t header = (static_cast<uint32_t>(EFI_HII_PACKAGE_STRINGS) << 24) | static_cast<uint32_t>(rebuilt.size());
  std::memcpy(rebuilt.data(), &header, 4);
  package = std::move(rebuilt);
}

EFI_STATUS HiiDatabase::newString(EFI_HII_HANDLE handle, EFI_STRING_ID *id, const CHAR8 *language,
                                  const CHAR16 *text) {
  if (id == nullptr || language == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *list = find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS injected;
  // Asked only after the arguments and the handle have passed, so a wrong call reports its own
  // error rather than the injected one.
  if (foundation_.takeFailure(DxeService::NewString, &injected)) return injected;

  // The new ID is unique in the list and reserved in every language; only the named language gets the text.
  uint32_t newId = 1;
  std::vector<StringTable> tables;
  for (Package &package : list->packages) {
    if (packageType(package) != EFI_HII_PACKAGE_STRINGS) continue;
    tables.push_back(decodeStringPackage(package));
    // With last IDs 4 and 7 in two packages the new ID is 8 in both; encoding the first then
    // passes over 5 to 7 with a skip.
    newId = std::max<uint32_t>(newId, tables.back().lastId + 1u);
  }
  if (newId > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  // Every package is rewritten aside first: one that would outgrow its length field leaves the list as it was.
  std::vector<std::pair<Package *, Package>> rewritten;
  bool matched = false;
  size_t index = 0;
  try {
    for (Package &package : list->packages) {
      if (packageType(package) != EFI_HII_PACKAGE_STRINGS) continue;
      // tables holds string packages only, so the index moves on just for those, and both loops
      // must visit them in the same order.
      StringTable &table = tables[index++];
      bool mine = sameLanguage(stringPackageLanguage(package), language);
      matched = matched || mine;
      // The other languages get an empty string and not a gap, so that a lookup of the ID there
      // succeeds.
      table.strings[static_cast<uint16_t>(newId)] = mine ? ucs2(text) : std::u16string();
      table.lastId = static_cast<uint16_t>(newId);
      Package copy = package;
      encodeStringPackage(copy, table);
      rewritten.emplace_back(&package, std::move(copy));
    }
    if (!matched) {
      // A language the list does not have yet gets a string package of its own.
      Package package(kLanguageOffset, 0);
      package.insert(package.end(), language, language + std::strlen(language) + 1);
      // Fixed part plus tag and NUL: for en-US 46 + 6 = 52. The encoder needs it at offset 4 to
      // know how much to copy.
      uint32_t headerSize = static_cast<uint32_t>(package.size());
      std::memcpy(package.data() + 4, &headerSize, 4);
      std::memcpy(package.data() + 8, &headerSize, 4);
      StringTable table;
      table.strings[static_cast<uint16_t>(newId)] = ucs2(text);
      table.lastId = static_cast<uint16_t>(newId);
      encodeStringPackage(package, table);
      rewritten.emplace_back(nullptr, std::move(package));
    }
  } catch (const std::length_error &) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The targets point into list->packages, and push_back may move its elements. The entry without
  // a target is the last one, so every pointer has been used by then.
  for (auto &[target, package] : rewritten) {
    if (target != nullptr) {
      *target = std::move(package);
    } else {
      list->packages.push_back(std::move(package));
    }
  }
  *id = static_cast<EFI_STRING_ID>(newId);
  foundation_.note("NewString");
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::getString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING text,
                                  UINTN *size, EFI_FONT_INFO **font) {
  // A null text is allowed with a size of 0, the way to ask for the size needed. Even an empty
  // string needs 2 bytes for its NUL, so such a call never reaches the copy.
  if (language == nullptr || size == nullptr || id == 0 || (text == nullptr && *size > 0)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *list = find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  for (const Package &package : list->packages) {
    if (packageType(package) != EFI_HII_PACKAGE_STRINGS || !sameLanguage(stringPackageLanguage(package), language)) {
      continue;
    }
    StringTable table = decodeStringPackage(package);
    auto it = table.strings.find(id);
    if (it == table.strings.end()) return EFI_NOT_FOUND;
    UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(text, it->second.c_str(), needed);
    *size = needed;
    if (font != nullptr) *font = nullptr;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

// Replaces the text of an ID that already has one in that language and never adds an ID. An
// unknown language gives EFI_NOT_FOUND here, where getString answers EFI_INVALID_LANGUAGE.
EFI_STATUS HiiDatabase::setString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8 *language,
                                  const CHAR16 *text) {
  if (language == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *list = find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::SetString, &injected)) return injected;
  for (Package &package : list->packages) {
    if (packageType(package) != EFI_HII_PACKAGE_STRINGS || !sameLanguage(stringPackageLanguage(package), language)) {
      continue;
    }
    StringTable table = decodeStringPackage(package);
    auto it = table.strings.find(id);
    if (it == table.strings.end()) return EFI_NOT_FOUND;
    it->second = ucs2(text);
    try {
      encodeStringPackage(package, table);
    } catch (const std::length_error &) {
      return EFI_OUT_OF_RESOURCES;  // the package is replaced only once rewritten whole
    }
    foundation_.note("SetString");
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HiiDatabase::getLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) {
  if (handle == nullptr || size == nullptr || (languages == nullptr && *size > 0)) return EFI_INVALID_PARAMETER;
  PackageList *list = find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::GetLanguages, &injected)) return injected;
  std::string joined;
  for (const Package &package : list->packages) {
    if (packageType(package) != EFI_HII_PACKAGE_STRINGS) continue;
    // en-US and fr-FR give en-US;fr-FR, 11 characters and 12 bytes with the NUL. A language with
    // two packages is listed twice.
    if (!joined.empty()) joined += ';';
    joined += stringPackageLanguage(package);
  }
  UINTN needed = joined.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, joined.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

}  // namespace hearth
