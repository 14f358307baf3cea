// The storage rule of the inspector: the bytes a token's value is written to (its plain slot, its string buffer,
// the default a variable-backed token refreshes in place) share nothing with the header, the tables, another
// token's slot or another token's value, and a SKU record patches none of the header, the tables or a slot. The
// module writes where the image says; an image that breaks the rule lets one write rewrite what the module later
// follows as an offset.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Inspector.h"

namespace hearth::pcd {

namespace {

struct Range {
  uint64_t at = 0, length = 0;
  std::string what;
  bool overlaps(const Range &other) const {
    return length > 0 && other.length > 0 && at < other.at + other.length && other.at < at + length;
  }
};

uint64_t load(std::span<const uint8_t> bytes, uint64_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void checkStorage(std::span<const uint8_t> bytes, Listing &listing) {
  if (!listing.problems.empty()) return;  // the ranges below are only meaningful once everything else holds
  auto field = [&](size_t at) { return load(bytes, at, 4); };
  uint64_t pointers = std::count_if(listing.tokens.begin(), listing.tokens.end(), [](const TokenListing &t) { return t.type == "POINTER"; });
  std::vector<Range> fixed = {
      {0, kGuidCountAt + 2, "the header"},
      {field(kTokenWordTableAt), 4ull * listing.localTokenCount, "TokenWordTable"},
      {field(kGuidTokenMapAt), kGuidMapEntrySize * listing.guidTokenCount, "GuidTokenMap"},
      {field(kGuidListAt), 16ull * listing.guidCount, "GuidList"},
      {field(kSizePairTableAt), 4 * pointers, "SizePairTable"},
      {field(kSkuIdListAt), 8 + 8 * load(bytes, field(kSkuIdListAt), 8), "SkuIdList"},
  };
  if (listing.hasNames) fixed.push_back({field(kTokenNameTableAt), kNameEntrySize * listing.localTokenCount, "TokenNameTable"});
  std::vector<Range> values;
  uint64_t pool = field(kStringPoolAt);
  for (const TokenListing &token : listing.tokens) {
    std::string name = "token " + std::to_string(token.localNumber);
    uint64_t width = token.type == "POINTER" ? token.maxSize : token.size;
    if (token.kind == "plain") {
      values.push_back({token.slot, width, name + "'s value"});
    } else if (token.kind == "string") {
      fixed.push_back({token.slot, 4, name + "'s slot"});
      values.push_back({pool + load(bytes, token.slot, 4), width, name + "'s value"});
    } else if (token.kind == "vpd") {
      fixed.push_back({token.slot, 4, name + "'s slot"});
    } else {
      fixed.push_back({token.slot, kVariableBindingSize, name + "'s variable binding"});
      uint64_t at = load(bytes, token.slot + 4, 4);
      if (token.kind != "variable") at = pool + load(bytes, at, 4);
      values.push_back({at, width, name + "'s default"});
    }
  }
  auto problem = [&](const Range &a, const Range &b) {
    if (listing.problems.size() < 16) {
      listing.problems.push_back(a.what + " at " + hex(a.at) + " shares bytes with " + b.what + " at " + hex(b.at));
    }
  };
  for (size_t i = 0; i < values.size(); ++i) {
    for (const Range &other : fixed) {
      if (values[i].overlaps(other)) problem(values[i], other);
    }
    for (size_t j = i + 1; j < values.size(); ++j) {
      if (values[i].overlaps(values[j])) problem(values[i], values[j]);
    }
  }
  for (const SkuRecordListing &record : listing.records) {
    for (const auto &[offset, byte] : record.patches) {
      Range patched{offset, 1, "a patch of the SKU record at " + hex(record.offset)};
      for (const Range &other : fixed) {
        if (patched.overlaps(other)) problem(patched, other);
      }
    }
  }
}

}  // namespace hearth::pcd
