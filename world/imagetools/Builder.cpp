// The image builder: validates a Description and lays out header, tables, values, string pool and SKU records.
#include "Builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "common/ByteOrder.h"
namespace hearth::pcd {

namespace {

constexpr uint32_t kCoreDefaultStoreId = 0x30004;
constexpr uint32_t kCoreDefaultStoreBuffer = 0x30005;
constexpr uint32_t kCoreVpdBase = 0x30006;

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t align(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Grows out to hold [at, at + width): counted in 64 bits, so an end past what a size_t holds is refused, not
// wrapped to a short vector that the copy then runs past.
void reach(std::vector<uint8_t> &out, uint64_t at, uint64_t width) {
  uint64_t end = at + width;
  if (end > out.max_size()) throw std::length_error("image bytes beyond " + hex(out.max_size()));
  if (out.size() < end) out.resize(static_cast<size_t>(end), 0);
}

void put(std::vector<uint8_t> &out, uint64_t at, uint64_t value, size_t width) {
  reach(out, at, width);
  storeLe(&out[static_cast<size_t>(at)], value, width);
}

void putBytes(std::vector<uint8_t> &out, uint64_t at, const std::vector<uint8_t> &bytes) {
  reach(out, at, bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

uint32_t datumBits(Datum datum) {
  switch (datum) {
    case Datum::Pointer:
      return 0;
    case Datum::Uint8:
      return 1u << kDatumShift;
    case Datum::Boolean:
      return (1u << kDatumShift) | kBooleanBit;
    case Datum::Uint16:
      return 2u << kDatumShift;
    case Datum::Uint32:
      return 4u << kDatumShift;
    case Datum::Uint64:
      return 8u << kDatumShift;
  }
  return 0;
}

struct Token {
  TokenDescription d;
  uint32_t local = 0;
  uint32_t maxSize = 0;  // pointer capacity
  uint32_t size = 0;     // bytes a slot or value area holds
  uint32_t slot = 0;
  uint32_t value = 0;
  uint32_t defaultPoolOffset = 0;  // variable tokens with a string default
  uint32_t nameOffset = 0, spaceNameOffset = 0, variableNameOffset = 0, stringOffset = 0;
  uint16_t guidIndex = 0, variableGuidIndex = 0;
};

[[noreturn]] void refuse(const SourceRef &where, const std::string &token, const std::string &message) {
  throw DescriptionError(where, token, message);
}

std::vector<uint8_t> defaultStoreBuffer(const DefaultStoreDescription &store, bool checkPatches) {
  // The store holds its prefix, and as a token's value it lives in the database HOB.
  if (store.storeSize < kStorePrefixSize || store.storeSize > kMaxLiveDatabase) {
    refuse(store.source, "",
           "a store of " + std::to_string(store.storeSize) + " bytes cannot hold its " +
               std::to_string(kStorePrefixSize) + "-byte prefix or does not fit a HOB");
  }
  if (store.contents.size() > store.storeSize - kStorePrefixSize) {
    refuse(store.source, "",
           "store contents of " + std::to_string(store.contents.size()) + " bytes do not fit a store of " +
               std::to_string(store.storeSize) + " bytes");
  }
  std::vector<uint8_t> buffer(kDefaultStoreHeaderSize, 0);
  auto keyList = [&](const std::vector<StoreKey> &keys) {
    for (const StoreKey &key : keys) {
      size_t at = buffer.size();
      put(buffer, at, key.sku, 8);
      put(buffer, at + 8, key.store, 2);
      put(buffer, at + 10, 0, 6);
    }
  };
  size_t first = buffer.size();
  put(buffer, first, 8 + kDefaultStoreKeySize * store.keys.size() + store.storeSize, 4);
  put(buffer, first + 4, 4 + kDefaultStoreKeySize * store.keys.size(), 4);
  keyList(store.keys);
  size_t image = buffer.size();
  putBytes(buffer, image, std::vector<uint8_t>(store.storeGuid.begin(), store.storeGuid.end()));
  put(buffer, image + 16, store.storeSize, 4);
  putBytes(buffer, image + kStorePrefixSize, store.contents);
  buffer.resize(image + store.storeSize, 0);
  for (const DefaultStoreBlockDescription &block : store.blocks) {
    buffer.resize(align(buffer.size(), 8), 0);
    size_t at = buffer.size();
    put(buffer, at, 8 + kDefaultStoreKeySize * block.keys.size() + 4 * block.patches.size(), 4);
    put(buffer, at + 4, 4 + kDefaultStoreKeySize * block.keys.size(), 4);
    keyList(block.keys);
    for (const StorePatch &patch : block.patches) {
      if (patch.offset > 0xFFFFFF || (checkPatches && patch.offset >= store.storeSize)) {
        refuse(block.source, "",
               "store patch at " + hex(patch.offset) + " lies outside the store of " + std::to_string(store.storeSize) +
                   " bytes");
      }
      put(buffer, buffer.size(), patch.offset | (static_cast<uint32_t>(patch.value) << 24), 4);
    }
  }
  if (store.endMarker) {
    buffer.resize(align(buffer.size(), 8), 0);
    put(buffer, buffer.size(), kBlockEnd, 4);
  }
  put(buffer, 4, buffer.size(), 4);
  return buffer;
}

}  // namespace

const TokenLayout &BuiltImage::token(const std::string &name) const {
  for (const TokenLayout &layout : tokens) {
    if (layout.name == name) return layout;
  }
  throw std::out_of_range("no token " + name);
}

std::vector<uint8_t> BuiltImage::liveDatabase() const {
  std::vector<uint8_t> live(image.begin(), image.begin() + imageLength);
  live.resize(imageLength + zeroAreaSize, 0);
  return live;
}

BuiltImage buildImage(const Description &description, const BuildOptions &options) {
  SourceRef top{description.file, 1};
  std::map<std::string, size_t> spaceIndex;
  std::set<Guid> spaceGuids;
  for (const SpaceDescription &space : description.spaces) {
    if (!spaceIndex.emplace(space.name, spaceIndex.size()).second)
      refuse(space.source, "", "space " + space.name + " is declared twice");
    if (!spaceGuids.insert(space.guid).second)
      refuse(space.source, "", "space " + space.name + " repeats the GUID of another space");
  }

  std::vector<Token> plain, qualified;
  std::set<std::string> names;
  for (const TokenDescription &d : description.tokens) {
    Token token{d};
    if (!names.insert(d.name).second) refuse(d.source, d.name, "the name is used twice");
    if (!d.space.empty() && !spaceIndex.count(d.space))
      refuse(d.source, d.name, "space " + d.space + " is not declared");
    if (d.storage == Storage::String && d.datum != Datum::Pointer)
      refuse(d.source, d.name, "string storage holds POINTER tokens only");
    if (d.stringDefault && (d.storage != Storage::Variable || d.datum != Datum::Pointer)) {
      refuse(d.source, d.name, "a string default belongs to a variable-backed POINTER token");
    }
    if (d.storage == Storage::Variable && d.variableName.empty())
      refuse(d.source, d.name, "a variable-backed token names its variable");
    if (d.zeroArea) {
      if (d.storage != Storage::Plain) refuse(d.source, d.name, "only plain tokens live in the zero area");
      if (std::any_of(d.value.begin(), d.value.end(), [](uint8_t b) { return b != 0; })) {
        refuse(d.source, d.name, "a token in the zero area starts as 0 and cannot have a default");
      }
    }
    if (d.datum == Datum::Pointer) {
      // MaxSize is a UINT16 of the size pair table; VPD values would otherwise outgrow it unnoticed.
      size_t maxSize = d.maxSize ? *d.maxSize : d.value.size();
      if (maxSize > 0xFFFF) {
        refuse(d.source, d.name, "a POINTER of " + std::to_string(maxSize) + " bytes does not fit the 16-bit MaxSize");
      }
      token.maxSize = static_cast<uint32_t>(maxSize);
      if (d.value.size() > token.maxSize) {
        refuse(d.source, d.name,
               "the default of " + std::to_string(d.value.size()) + " bytes is larger than its max-size " +
                   std::to_string(token.maxSize));
      }
      token.size = token.maxSize;
    } else {
      token.size = static_cast<uint32_t>(datumSize(d.datum));
    }
    (d.qualified ? qualified : plain).push_back(std::move(token));
  }

  // The default-store buffer is the value of its core token.
  const Guid coreGuid = parseGuid(kCoreSpaceGuidText);
  auto coreToken = [&](uint32_t number) -> Token * {
    for (Token &token : qualified) {
      if (token.d.number == number && description.spaces[spaceIndex.at(token.d.space)].guid == coreGuid) return &token;
    }
    return nullptr;
  };
  if (description.defaultStore) {
    Token *buffer = coreToken(kCoreDefaultStoreBuffer);
    if (buffer == nullptr || buffer->d.datum != Datum::Pointer || buffer->d.storage != Storage::Plain) {
      refuse(description.defaultStore->source, "",
             "a default store needs the plain POINTER token 0x30005 of the core space");
    }
    buffer->d.value = defaultStoreBuffer(*description.defaultStore, options.checkPatches);
    if (buffer->d.maxSize && *buffer->d.maxSize < buffer->d.value.size()) {
      refuse(
          buffer->d.source, buffer->d.name,
          "max-size is smaller than the default-store buffer of " + std::to_string(buffer->d.value.size()) + " bytes");
    }
    if (buffer->d.value.size() > 0xFFFF) {
      refuse(buffer->d.source, buffer->d.name,
             "the default-store buffer of " + std::to_string(buffer->d.value.size()) +
                 " bytes does not fit the 16-bit MaxSize");
    }
    buffer->maxSize = std::max<uint32_t>(buffer->d.maxSize.value_or(0), static_cast<uint32_t>(buffer->d.value.size()));
    buffer->size = buffer->maxSize;
  }
  if (options.requireCoreTokens) {
    struct Needed {
      uint32_t number;
      Datum datum;
      const char *why;
    };
    const Needed needed[] = {
        {kCoreDefaultStoreId, Datum::Uint16,
         "start-up registers the default-store callback on it and halts without it"},
        {kCoreDefaultStoreBuffer, Datum::Pointer, "it holds the default-store buffer that callback reads"},
        {kCoreVpdBase, Datum::Uint64, "it holds the VPD base address that every VPD read uses"}};
    for (const Needed &need : needed) {
      Token *token = coreToken(need.number);
      if (token == nullptr || token->d.datum != need.datum) {
        refuse(top, "",
               "the core space " + std::string(kCoreSpaceGuidText) + " must hold token " + hex(need.number) +
                   " of type " + datumName(need.datum) + ": " + need.why);
      }
    }
  }

  // Plain tokens are numbered 1..N without a gap; GUID-qualified tokens follow in the order written.
  std::sort(plain.begin(), plain.end(), [](const Token &a, const Token &b) { return a.d.number < b.d.number; });
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && plain[i].d.number == plain[i - 1].d.number) {
      refuse(plain[i].d.source, plain[i].d.name,
             "token number " + std::to_string(plain[i].d.number) + " is already " + plain[i - 1].d.name);
    }
    if (plain[i].d.number != i + 1) {
      refuse(plain[i].d.source, plain[i].d.name,
             "plain tokens are numbered 1.." + std::to_string(plain.size()) + " without gaps; number " +
                 std::to_string(i + 1) + " is missing");
    }
  }
  std::set<std::pair<std::string, uint32_t>> spaceNumbers;
  for (const Token &token : qualified) {
    if (!spaceNumbers.insert({token.d.space, token.d.number}).second) {
      refuse(token.d.source, token.d.name, "space " + token.d.space + " already holds number " + hex(token.d.number));
    }
  }
  std::vector<Token> tokens = std::move(plain);
  size_t plainCount = tokens.size();
  for (Token &token : qualified) tokens.push_back(std::move(token));
  if (tokens.size() > 0xFFFF) refuse(top, "", "too many tokens");
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i].local = static_cast<uint32_t>(i + 1);

  std::vector<Guid> guidList;
  for (const SpaceDescription &space : description.spaces) guidList.push_back(space.guid);
  auto guidIndexOf = [&](const Guid &guid) {
    auto it = std::find(guidList.begin(), guidList.end(), guid);
    if (it != guidList.end()) return static_cast<uint16_t>(it - guidList.begin());
    guidList.push_back(guid);
    return static_cast<uint16_t>(guidList.size() - 1);
  };
  for (Token &token : tokens) {
    if (!token.d.space.empty()) token.guidIndex = static_cast<uint16_t>(spaceIndex.at(token.d.space));
    if (token.d.storage == Storage::Variable) token.variableGuidIndex = guidIndexOf(token.d.variableGuid);
  }

  // Tables first, then the values, then the string pool.
  // The layout is counted in 64 bits and checked against the HOB before anything is sized by it: 0xFFFF tokens
  // of 0xFFFF bytes reach past 2^32 and would wrap a 32-bit size_t back to a small image.
  auto tooLarge = [&](uint64_t size) {
    refuse(top, "", "the live database of " + std::to_string(size) + " bytes does not fit one HOB (at most 65504)");
  };
  uint64_t pointerCount =
      std::count_if(tokens.begin(), tokens.end(), [](const Token &t) { return t.d.datum == Datum::Pointer; });
  uint64_t guidTokenCount = tokens.size() - plainCount;
  uint64_t at = kHeaderSize;
  uint64_t wordsAt = at;
  at += 4 * tokens.size();
  uint64_t mapAt = at;
  at += kGuidMapEntrySize * guidTokenCount;
  at = align(at, 8);
  uint64_t guidListAt = at;
  at += 16 * static_cast<uint64_t>(guidList.size());
  uint64_t sizePairsAt = at;
  at += 4 * pointerCount;
  at = align(at, 8);
  uint64_t skuListAt = at;
  at += 8 + 8 * static_cast<uint64_t>(description.skus.size());
  uint64_t nameTableAt = description.names ? at : 0;
  if (description.names) at += kNameEntrySize * tokens.size();
  auto place = [&](uint64_t &cursor, uint64_t size, uint64_t alignment) {
    cursor = description.packed ? cursor : align(cursor, std::max<uint64_t>(alignment, 1));
    uint64_t slot = cursor;
    cursor += size;
    return static_cast<uint32_t>(slot);
  };
  for (Token &token : tokens) {
    if (token.d.zeroArea) continue;
    size_t natural = token.d.datum == Datum::Pointer ? 8 : datumSize(token.d.datum);
    switch (token.d.storage) {
      case Storage::Plain:
        token.slot = token.value = place(at, token.size, natural);
        break;
      case Storage::String:
      case Storage::Vpd:
        token.slot = place(at, 4, 4);
        break;
      case Storage::Variable:
        token.slot = place(at, kVariableBindingSize, 4);
        token.value = token.d.stringDefault ? place(at, 4, 4) : place(at, token.size, natural);
        break;
    }
  }
  if (at > kMaxLiveDatabase) tooLarge(at);
  uint64_t poolAt = at;
  std::vector<uint8_t> pool;
  auto addAscii = [&](const std::string &text) {
    uint32_t offset = static_cast<uint32_t>(pool.size());
    pool.insert(pool.end(), text.begin(), text.end());
    pool.push_back(0);
    return offset;
  };
  std::map<std::string, uint32_t> spaceNameOffsets;
  if (description.names) {
    for (Token &token : tokens) {
      auto known = spaceNameOffsets.find(token.d.space);
      token.spaceNameOffset =
          known != spaceNameOffsets.end() ? known->second : (spaceNameOffsets[token.d.space] = addAscii(token.d.space));
      token.nameOffset = addAscii(token.d.name);
    }
  }
  for (Token &token : tokens) {
    if (token.d.storage == Storage::Variable) {
      pool.resize(align(pool.size(), 2), 0);
      token.variableNameOffset = static_cast<uint32_t>(pool.size());
      for (char16_t c : token.d.variableName) appendLe16(pool, c);
      pool.insert(pool.end(), {0, 0});
    }
    if (poolAt + pool.size() > kMaxLiveDatabase) tooLarge(poolAt + pool.size());
    if (token.d.storage == Storage::String || token.d.stringDefault) {
      pool.resize(align(pool.size(), 8), 0);
      token.stringOffset = static_cast<uint32_t>(pool.size());
      pool.resize(pool.size() + token.maxSize, 0);
      std::copy(token.d.value.begin(), token.d.value.end(), pool.begin() + token.stringOffset);
    }
  }
  uint64_t imageLength = poolAt + pool.size();
  uint64_t zeroCursor = imageLength;
  for (Token &token : tokens) {
    if (!token.d.zeroArea) continue;
    token.slot = token.value =
        place(zeroCursor, token.size, token.d.datum == Datum::Pointer ? 8 : datumSize(token.d.datum));
  }
  uint64_t zeroAreaSize = zeroCursor - imageLength;
  if (imageLength + zeroAreaSize > kMaxLiveDatabase) tooLarge(imageLength + zeroAreaSize);

  BuiltImage built;
  std::vector<uint8_t> &image = built.image;
  image.assign(imageLength, 0);
  Guid signature = parseGuid(kSignatureGuidText);
  putBytes(image, kSignatureAt, {signature.begin(), signature.end()});
  put(image, kFormatVersionAt, kFormatVersion, 4);
  put(image, kImageLengthAt, imageLength, 4);
  put(image, kZeroAreaSizeAt, zeroAreaSize, 4);
  put(image, kTokenWordTableAt, wordsAt, 4);
  put(image, kGuidTokenMapAt, mapAt, 4);
  put(image, kGuidListAt, guidListAt, 4);
  put(image, kStringPoolAt, poolAt, 4);
  put(image, kSizePairTableAt, sizePairsAt, 4);
  put(image, kSkuIdListAt, skuListAt, 4);
  put(image, kTokenNameTableAt, nameTableAt, 4);
  put(image, kLocalTokenCountAt, tokens.size(), 2);
  put(image, kGuidTokenCountAt, guidTokenCount, 2);
  put(image, kGuidCountAt, guidList.size(), 2);
  for (size_t i = 0; i < guidList.size(); ++i)
    putBytes(image, guidListAt + 16 * i, {guidList[i].begin(), guidList[i].end()});
  put(image, skuListAt, description.skus.size(), 8);
  for (size_t i = 0; i < description.skus.size(); ++i) put(image, skuListAt + 8 + 8 * i, description.skus[i], 8);
  putBytes(image, poolAt, pool);

  size_t pointerIndex = 0, mapIndex = 0;
  for (Token &token : tokens) {
    uint32_t kind = token.d.storage == Storage::String ? kKindString
                    : token.d.storage == Storage::Vpd  ? kKindVpd
                    : token.d.storage == Storage::Variable
                        ? (token.d.stringDefault ? kKindVariable | kKindString : kKindVariable)
                        : 0;
    if ((token.slot & ~kOffsetMask) != 0)
      refuse(token.d.source, token.d.name, "slot offset " + hex(token.slot) + " cannot be encoded");
    uint32_t word = kind | datumBits(token.d.datum) | token.slot;
    put(image, wordsAt + 4 * (token.local - 1), word, 4);
    TokenLayout layout{token.d.name, token.d.space, token.d.qualified, token.d.number, token.local,
                       word,         token.slot,    token.value,       token.maxSize,  0};
    if (token.d.datum == Datum::Pointer) {
      layout.sizePair = static_cast<uint32_t>(2 * pointerIndex);
      uint32_t current = token.d.storage == Storage::Vpd ? token.maxSize : static_cast<uint32_t>(token.d.value.size());
      put(image, sizePairsAt + 4 * pointerIndex, token.maxSize, 2);
      put(image, sizePairsAt + 4 * pointerIndex + 2, current, 2);
      ++pointerIndex;
    }
    if (token.d.qualified) {
      size_t entry = mapAt + kGuidMapEntrySize * mapIndex++;
      put(image, entry, token.d.number, 4);
      put(image, entry + 4, token.local, 2);
      put(image, entry + 6, token.guidIndex, 2);
    }
    if (description.names) {
      put(image, nameTableAt + kNameEntrySize * (token.local - 1), token.spaceNameOffset, 4);
      put(image, nameTableAt + kNameEntrySize * (token.local - 1) + 4, token.nameOffset, 4);
    }
    switch (token.d.storage) {
      case Storage::Plain:
        if (!token.d.zeroArea) putBytes(image, token.slot, token.d.value);
        break;
      case Storage::String:
        put(image, token.slot, token.stringOffset, 4);
        layout.value = static_cast<uint32_t>(poolAt + token.stringOffset);
        break;
      case Storage::Vpd: {
        // Every VPD byte has a UINT32 offset: a value reaching past 2^32 would wrap onto the region's start.
        if (static_cast<uint64_t>(token.d.vpdOffset) + token.size > 0x100000000ull) {
          refuse(token.d.source, token.d.name,
                 "its VPD bytes at " + hex(token.d.vpdOffset) + " run past 32 bits of offset");
        }
        put(image, token.slot, token.d.vpdOffset, 4);
        layout.value = token.d.vpdOffset;
        std::vector<uint8_t> value = token.d.value;
        value.resize(token.size, 0);
        for (size_t i = 0; i < value.size(); ++i) {
          if (built.vpd.size() > token.d.vpdOffset + i && built.vpd[token.d.vpdOffset + i] != 0) {
            refuse(token.d.source, token.d.name, "its VPD bytes overlap another VPD token");
          }
        }
        putBytes(built.vpd, token.d.vpdOffset, value);
        break;
      }
      case Storage::Variable:
        put(image, token.slot, token.variableNameOffset, 4);
        put(image, token.slot + 4, token.value, 4);
        put(image, token.slot + 8, token.variableGuidIndex, 2);
        put(image, token.slot + 10, token.d.valueOffset, 2);
        if (token.d.stringDefault) {
          put(image, token.value, token.stringOffset, 4);
          layout.value = static_cast<uint32_t>(poolAt + token.stringOffset);
        } else {
          putBytes(image, token.value, token.d.value);
        }
        break;
    }
    built.tokens.push_back(layout);
  }

  // SKU delta records follow the default image at 8-byte boundaries.
  size_t liveSize = imageLength + zeroAreaSize;
  for (const SkuRecordDescription &record : description.skuRecords) {
    std::vector<uint32_t> patches;
    for (const PatchDescription &patch : record.patches) {
      uint32_t target = 0;
      std::vector<uint8_t> bytes = patch.bytes;
      if (!patch.token.empty()) {
        auto it = std::find_if(built.tokens.begin(), built.tokens.end(),
                               [&](const TokenLayout &t) { return t.name == patch.token; });
        if (it == built.tokens.end()) refuse(patch.source, patch.token, "a SKU patch names no token of the image");
        const Token &token = tokens[it->localNumber - 1];
        if (token.d.storage == Storage::Vpd)
          refuse(patch.source, patch.token, "a VPD value lives outside the database");
        size_t width = token.d.datum == Datum::Pointer ? token.maxSize : datumSize(token.d.datum);
        if (patch.integer) {
          if (token.d.datum == Datum::Pointer)
            refuse(patch.source, patch.token, "a POINTER token is patched with bytes");
          if (width < 8 && *patch.integer >> (8 * width) != 0) {
            refuse(patch.source, patch.token,
                   "value " + hex(*patch.integer) + " does not fit " + datumName(token.d.datum));
          }
          bytes.clear();
          for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(*patch.integer >> (8 * i)));
        }
        if (bytes.size() > width) refuse(patch.source, patch.token, "the patch is longer than the token's value");
        target = it->value;
      } else {
        target = *patch.offset;
      }
      for (size_t i = 0; i < bytes.size(); ++i) {
        uint64_t offset = static_cast<uint64_t>(target) + i;
        if (offset > 0xFFFFFF || (options.checkPatches && offset >= liveSize)) {
          refuse(
              patch.source, patch.token,
              "patch at " + hex(offset) + " lies outside the live database of " + std::to_string(liveSize) + " bytes");
        }
        patches.push_back(static_cast<uint32_t>(offset) | (static_cast<uint32_t>(bytes[i]) << 24));
      }
    }
    image.resize(align(image.size(), 8), 0);
    size_t start = image.size();
    built.skuRecordOffsets.push_back(static_cast<uint32_t>(start));
    put(image, start, record.id, 8);
    put(image, start + 8, record.secondaryId, 8);
    put(image, start + 16, kSkuRecordHeaderSize + 4 * patches.size(), 4);
    for (size_t i = 0; i < patches.size(); ++i) put(image, start + kSkuRecordHeaderSize + 4 * i, patches[i], 4);
  }
  put(image, kAllSkuLengthAt, image.size(), 4);
  built.imageLength = static_cast<uint32_t>(imageLength);
  built.zeroAreaSize = static_cast<uint32_t>(zeroAreaSize);
  built.guidList = guidList;
  return built;
}

}  // namespace hearth::pcd
