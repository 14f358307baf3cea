// The inspector: every read is checked against the bytes at hand, so a truncated or corrupted image yields a
// listing of what could be read and a list of what is wrong.
#include "Inspector.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/ByteOrder.h"
#include "common/Text.h"

namespace hearth::pcd {

namespace {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  bool has(uint64_t at, uint64_t length) const { return at <= bytes_.size() && length <= bytes_.size() - at; }
  std::optional<uint64_t> read(uint64_t at, size_t width) const {
    if (!has(at, width)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes_[at + i]) << (8 * i);
    return value;
  }
  std::optional<std::vector<uint8_t>> slice(uint64_t at, uint64_t length) const {
    if (!has(at, length)) return std::nullopt;
    return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  std::optional<std::string> ascii(uint64_t at, size_t limit = 256) const {
    std::string text;
    for (uint64_t i = at; i < bytes_.size() && text.size() < limit; ++i) {
      if (bytes_[i] == 0) return text;
      text.push_back(static_cast<char>(bytes_[i]));
    }
    return std::nullopt;
  }
  std::optional<std::string> utf16(uint64_t at, size_t limit = 256) const {
    std::string text;
    for (uint64_t i = at; i + 1 < bytes_.size() && text.size() < limit; i += 2) {
      uint16_t c = loadLe16(&bytes_[i]);
      if (c == 0) return text;
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> bytes_;
};

const char *typeName(uint32_t word) {
  switch ((word & kDatumMask) >> kDatumShift) {
    case 0:
      return "POINTER";
    case 1:
      return (word & kBooleanBit) ? "BOOLEAN" : "UINT8";
    case 2:
      return "UINT16";
    case 4:
      return "UINT32";
    case 8:
      return "UINT64";
    default:
      return nullptr;
  }
}

}  // namespace

Listing inspect(std::span<const uint8_t> input, const InspectOptions &options) {
  Listing listing;
  Bytes bytes(input);
  Bytes vpd(options.vpd);
  auto problem = [&](const std::string &text) { listing.problems.push_back(text); };
  if (!bytes.has(0, kGuidCountAt + 2)) {
    problem("only " + std::to_string(bytes.size()) + " bytes: the header alone is " + std::to_string(kGuidCountAt + 2));
    return listing;
  }
  Guid signature{};
  for (size_t i = 0; i < 16; ++i) signature[i] = input[i];
  if (signature != parseGuid(kSignatureGuidText))
    problem("signature is " + formatGuid(signature) + ", not the database signature");
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(*bytes.read(at, 4)); };
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(*bytes.read(at, 2)); };
  listing.formatVersion = u32(kFormatVersionAt);
  if (listing.formatVersion != kFormatVersion)
    problem("format version " + std::to_string(listing.formatVersion) + ", not 7");
  listing.imageLength = u32(kImageLengthAt);
  listing.currentSkuId = *bytes.read(kCurrentSkuAt, 8);
  listing.allSkuImageLength = u32(kAllSkuLengthAt);
  listing.zeroAreaSize = u32(kZeroAreaSizeAt);
  listing.localTokenCount = u16(kLocalTokenCountAt);
  listing.guidTokenCount = u16(kGuidTokenCountAt);
  listing.guidCount = u16(kGuidCountAt);
  uint32_t wordsAt = u32(kTokenWordTableAt), mapAt = u32(kGuidTokenMapAt), guidsAt = u32(kGuidListAt);
  uint32_t poolAt = u32(kStringPoolAt), pairsAt = u32(kSizePairTableAt), skusAt = u32(kSkuIdListAt);
  uint32_t namesAt = u32(kTokenNameTableAt);
  listing.hasNames = namesAt != 0;
  uint64_t live = static_cast<uint64_t>(listing.imageLength) + listing.zeroAreaSize;
  listing.liveDatabase = !options.section && bytes.size() == live && listing.allSkuImageLength != live;
  // The module works on its HOB copy, which holds `live` bytes and is followed by the rest of the foundation's
  // memory: whatever it reads or writes through the image's offsets must lie inside that copy.
  auto insideLive = [&](const std::string &what, uint64_t at, uint64_t length) {
    if (at <= live && length <= live - at) return;
    problem(what + " at " + hex(at) + " (" + std::to_string(length) + " bytes) lies past the live database (" +
            hex(live) + " bytes: ImageLength and the zero area), on the memory that follows it");
  };

  if (bytes.size() < listing.imageLength) {
    problem("truncated: ImageLength is " + std::to_string(listing.imageLength) + " but only " +
            std::to_string(bytes.size()) + " bytes are present");
  }
  if (listing.allSkuImageLength < listing.imageLength) problem("AllSkuImageLength is smaller than ImageLength");
  if (listing.guidTokenCount > listing.localTokenCount) problem("GuidTokenCount exceeds LocalTokenCount");
  auto table = [&](const char *name, uint64_t at, uint64_t length) {
    if (!bytes.has(at, length)) {
      problem(std::string(name) + " at " + hex(at) + " (" + std::to_string(length) + " bytes) lies outside the bytes");
      return false;
    }
    insideLive(name, at, length);
    return true;
  };
  bool wordsOk = table("TokenWordTable", wordsAt, 4ull * listing.localTokenCount);
  bool mapOk = table("GuidTokenMap", mapAt, 8ull * listing.guidTokenCount);
  bool guidsOk = table("GuidList", guidsAt, 16ull * listing.guidCount);
  if (guidsOk && guidsAt % 4 != 0) problem("GuidList at " + hex(guidsAt) + " is not 4-byte aligned");
  bool namesOk = !listing.hasNames || table("TokenNameTable", namesAt, 8ull * listing.localTokenCount);
  if (auto count = bytes.read(skusAt, 8)) {
    if (*count > bytes.size() / 8) {
      problem("SkuIdList claims " + std::to_string(*count) + " SKUs, more than the bytes can hold");
    } else if (table("SkuIdList", skusAt, 8 + *count * 8)) {
      for (uint64_t i = 0; i < *count; ++i) listing.skus.push_back(*bytes.read(skusAt + 8 + 8 * i, 8));
    }
  } else {
    problem("SkuIdList at " + hex(skusAt) + " lies outside the bytes");
  }

  std::vector<Guid> guids;
  if (guidsOk) {
    for (uint16_t i = 0; i < listing.guidCount; ++i) {
      Guid guid{};
      for (size_t b = 0; b < 16; ++b) guid[b] = input[guidsAt + 16 * i + b];
      guids.push_back(guid);
    }
  }
  // Local number -> (space index, space number), from the map.
  std::vector<std::optional<std::pair<uint16_t, uint32_t>>> qualified(listing.localTokenCount + 1u);
  if (mapOk) {
    for (uint16_t i = 0; i < listing.guidTokenCount; ++i) {
      uint32_t number = u32(mapAt + 8 * i);
      uint16_t local = u16(mapAt + 8 * i + 4), space = u16(mapAt + 8 * i + 6);
      if (local == 0 || local > listing.localTokenCount) {
        problem("GuidTokenMap entry " + std::to_string(i) + " names local token " + std::to_string(local) +
                ", outside 1.." + std::to_string(listing.localTokenCount));
        continue;
      }
      if (space >= guids.size()) {
        problem("GuidTokenMap entry " + std::to_string(i) + " names GUID " + std::to_string(space) + " of " +
                std::to_string(guids.size()));
        continue;
      }
      qualified[local] = std::make_pair(space, number);
      auto it = std::find_if(listing.spaces.begin(), listing.spaces.end(),
                             [&](const SpaceListing &s) { return s.guid == guids[space]; });
      if (it == listing.spaces.end())
        it = listing.spaces.insert(listing.spaces.end(), SpaceListing{guids[space], "", {}});
      it->spaceNumbers.push_back(number);
    }
  }

  if (wordsOk) {
    uint32_t pointers = 0;
    uint32_t plainCount = listing.localTokenCount - std::min(listing.guidTokenCount, listing.localTokenCount);
    // Counted in 32 bits: a 16-bit counter never passes a LocalTokenCount of 0xFFFF and wraps to token 0.
    for (uint32_t n = 1; n <= listing.localTokenCount; ++n) {
      TokenListing token;
      token.localNumber = n;
      token.word = u32(wordsAt + 4 * (n - 1));
      token.slot = token.word & kOffsetMask;
      const char *type = typeName(token.word);
      std::string where = "token " + std::to_string(n);
      if (qualified[n]) {
        token.spaceNumber = qualified[n]->second;
        token.spaceGuid = guids[qualified[n]->first];
      } else if (n > plainCount) {
        problem(where + " is numbered as GUID-qualified but no map entry names it");
      }
      if (namesOk && listing.hasNames) {
        auto space = bytes.ascii(static_cast<uint64_t>(poolAt) + u32(namesAt + 8 * (n - 1)));
        auto name = bytes.ascii(static_cast<uint64_t>(poolAt) + u32(namesAt + 8 * (n - 1) + 4));
        if (space && name) {
          token.spaceName = *space;
          token.name = *name;
        } else {
          problem(where + ": its name lies outside the string pool");
        }
      }
      if (type == nullptr) {
        problem(where + ": datum nibble " + std::to_string((token.word & kDatumMask) >> kDatumShift) + " is no type");
        token.type = "?";
        listing.tokens.push_back(token);
        continue;
      }
      token.type = type;
      bool pointer = (token.word & kDatumMask) == 0;
      if (pointer) {
        insideLive(where + ": its size pair", pairsAt + 4ull * pointers, 4);
        auto max = bytes.read(pairsAt + 4ull * pointers, 2), current = bytes.read(pairsAt + 4ull * pointers + 2, 2);
        ++pointers;
        if (!max || !current) {
          problem(where + ": its size pair lies outside the bytes");
        } else {
          token.maxSize = static_cast<uint32_t>(*max);
          token.size = static_cast<uint32_t>(*current);
          if (token.size > token.maxSize)
            problem(where + ": CurrentSize " + std::to_string(token.size) + " exceeds MaxSize");
        }
      } else {
        token.size = (token.word & kDatumMask) >> kDatumShift;
      }
      // What the module may write there: a pointer token's whole buffer, else the value.
      uint32_t extent = pointer ? std::max(token.maxSize, token.size) : token.size;
      auto valueAt = [&](uint64_t at) -> std::optional<std::vector<uint8_t>> {
        insideLive(where + ": its value", at, extent);
        if (at >= listing.imageLength && at + token.size <= live) {
          // The zero area: beyond the image in a raw section, present in a live database.
          if (bytes.has(at, token.size) && listing.liveDatabase) return bytes.slice(at, token.size);
          return std::vector<uint8_t>(token.size, 0);
        }
        auto value = bytes.slice(at, token.size);
        if (!value) problem(where + ": its value at " + hex(at) + " lies outside the bytes");
        return value;
      };
      switch (token.word & kKindMask) {
        case 0:
          token.kind = "plain";
          if (token.slot >= listing.imageLength) token.note = "zero area";
          token.value = valueAt(token.slot);
          break;
        case kKindString:
          token.kind = "string";
          insideLive(where + ": its slot", token.slot, 4);
          if (auto offset = bytes.read(token.slot, 4)) {
            token.value = valueAt(static_cast<uint64_t>(poolAt) + *offset);
          } else {
            problem(where + ": its slot lies outside the bytes");
          }
          if (!pointer) problem(where + ": a string token must be a POINTER");
          break;
        case kKindVpd:
          token.kind = "vpd";
          if (pointer) token.size = token.maxSize;
          insideLive(where + ": its slot", token.slot, 4);
          if (auto offset = bytes.read(token.slot, 4)) {
            token.note = "VPD offset " + hex(*offset);
            if (options.vpd.size() > 0) {
              token.value = vpd.slice(*offset, token.size);
              if (!token.value) problem(where + ": its VPD value lies outside the VPD region");
            }
          } else {
            problem(where + ": its slot lies outside the bytes");
          }
          break;
        case kKindVariable:
        case kKindVariable | kKindString: {
          bool stringDefault = (token.word & kKindString) != 0;
          token.kind = stringDefault ? "variable (string default)" : "variable";
          insideLive(where + ": its variable binding", token.slot, 12);
          auto nameOffset = bytes.read(token.slot, 4), defaultOffset = bytes.read(token.slot + 4, 4);
          auto guidIndex = bytes.read(token.slot + 8, 2), valueOffset = bytes.read(token.slot + 10, 2);
          if (!nameOffset || !defaultOffset || !guidIndex || !valueOffset) {
            problem(where + ": its variable binding lies outside the bytes");
            break;
          }
          auto variable = bytes.utf16(static_cast<uint64_t>(poolAt) + *nameOffset);
          if (!variable) problem(where + ": its variable name lies outside the string pool");
          if (*guidIndex >= guids.size())
            problem(where + ": its variable GUID index " + std::to_string(*guidIndex) + " is outside GuidList");
          token.note = "variable " + variable.value_or("?") + " " +
                       (*guidIndex < guids.size() ? formatGuid(guids[*guidIndex]) : "?") + " at " +
                       std::to_string(*valueOffset);
          uint64_t at = *defaultOffset;
          if (stringDefault) {
            insideLive(where + ": its string default", at, 4);
            auto poolOffset = bytes.read(at, 4);
            if (!poolOffset) {
              problem(where + ": its string default lies outside the bytes");
              break;
            }
            at = static_cast<uint64_t>(poolAt) + *poolOffset;
          }
          token.value = valueAt(at);
          break;
        }
        default:
          token.kind = "invalid";
          problem(where + ": kind bits " + hex(token.word & kKindMask) + " name no kind");
      }
      listing.tokens.push_back(token);
    }
  }
  for (SpaceListing &space : listing.spaces) {
    for (const TokenListing &token : listing.tokens) {
      if (token.spaceGuid == space.guid && !token.spaceName.empty()) {
        space.name = token.spaceName;
        break;
      }
    }
  }

  // SKU delta records exist only in the raw section, never in a live database.
  if (!listing.liveDatabase) {
    uint64_t end = std::min<uint64_t>(listing.allSkuImageLength, bytes.size());
    if (listing.allSkuImageLength > bytes.size())
      problem("truncated: AllSkuImageLength is " + std::to_string(listing.allSkuImageLength));
    for (uint64_t at = (static_cast<uint64_t>(listing.imageLength) + 7) / 8 * 8; at < end;) {
      SkuRecordListing record;
      record.offset = static_cast<uint32_t>(at);
      auto length = bytes.read(at + 16, 4);
      if (!length || at + kSkuRecordHeaderSize > end) {
        problem("SKU record at " + hex(at) + " is cut off");
        break;
      }
      record.skuId = *bytes.read(at, 8);
      record.secondaryId = *bytes.read(at + 8, 8);
      record.length = static_cast<uint32_t>(*length);
      if (record.length < kSkuRecordHeaderSize || (record.length - kSkuRecordHeaderSize) % 4 != 0 ||
          at + record.length > end) {
        problem("SKU record at " + hex(at) + " has RecordLength " + std::to_string(record.length) +
                ", which is shorter than its header, ends inside a patch or runs past the section");
        break;
      }
      for (uint64_t p = at + kSkuRecordHeaderSize; p < at + record.length; p += 4) {
        uint32_t patch = static_cast<uint32_t>(*bytes.read(p, 4));
        record.patches.emplace_back(patch & 0xFFFFFF, static_cast<uint8_t>(patch >> 24));
        if ((patch & 0xFFFFFF) >= live)
          problem("SKU record at " + hex(at) + " patches " + hex(patch & 0xFFFFFF) + ", outside the live database");
      }
      listing.records.push_back(record);
      at = (at + record.length + 7) / 8 * 8;
    }
  }
  checkStorage(input, listing);
  return listing;
}

std::string formatListing(const Listing &listing) {
  std::ostringstream out;
  out << (listing.liveDatabase ? "live database" : "database image") << ": format " << listing.formatVersion
      << ", ImageLength " << hex(listing.imageLength) << ", AllSkuImageLength " << hex(listing.allSkuImageLength)
      << ", ZeroAreaSize " << hex(listing.zeroAreaSize) << ", CurrentSkuId " << hex(listing.currentSkuId) << "\n";
  out << listing.localTokenCount << " tokens (" << listing.guidTokenCount << " GUID-qualified), " << listing.guidCount
      << " GUIDs" << (listing.hasNames ? "" : ", no names") << "\n\ntokens:\n";
  for (const TokenListing &token : listing.tokens) {
    out << "  " << token.localNumber;
    // Names are the image's bytes, whatever they are.
    std::string spaceName = text::displayText(token.spaceName), name = text::displayText(token.name);
    if (token.spaceNumber)
      out << " = " << (spaceName.empty() ? formatGuid(*token.spaceGuid) : spaceName) << "/" << hex(*token.spaceNumber);
    out << "  " << (name.empty() ? "(unnamed)" : (spaceName.empty() ? "" : spaceName + ".") + name) << "  "
        << token.kind << " " << token.type << " size " << token.size;
    if (token.type == "POINTER") out << "/" << token.maxSize;
    out << "  value ";
    if (!token.value) {
      out << "(unavailable)";
    } else if (token.type == "POINTER") {
      for (size_t i = 0; i < token.value->size() && i < token.size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", (*token.value)[i]);
        out << (i ? " " : "") << byte;
      }
    } else {
      uint64_t value = 0;
      for (size_t i = 0; i < token.value->size(); ++i) value |= static_cast<uint64_t>((*token.value)[i]) << (8 * i);
      out << hex(value);
    }
    if (!token.note.empty()) out << "  (" << text::displayText(token.note) << ")";
    out << "\n";
  }
  out << "\nspaces:\n";
  for (const SpaceListing &space : listing.spaces) {
    out << "  " << formatGuid(space.guid) << " " << (space.name.empty() ? "(unnamed)" : text::displayText(space.name))
        << ":";
    for (uint32_t number : space.spaceNumbers) out << " " << hex(number);
    out << "\n";
  }
  out << "\nSKUs:";
  for (uint64_t sku : listing.skus) out << " " << hex(sku);
  out << "\n";
  for (const SkuRecordListing &record : listing.records) {
    out << "  record at " << hex(record.offset) << ": SKU " << hex(record.skuId) << " secondary "
        << hex(record.secondaryId) << ", " << record.patches.size() << " patches:";
    for (auto [offset, value] : record.patches) out << " " << hex(offset) << "=" << hex(value);
    out << "\n";
  }
  if (!listing.problems.empty()) {
    out << "\nproblems:\n";
    for (const std::string &problem : listing.problems) out << "  " << text::displayText(problem) << "\n";
  }
  return out.str();
}

}  // namespace hearth::pcd
