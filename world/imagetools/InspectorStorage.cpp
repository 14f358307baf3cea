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
  uint64_t pointers = std::count_if(listing.tokens.begin(), listing.tokens.end(),
                                    [](const TokenListing &t) { return t.type == "POINTER"; });
  std::vector<Range> fixed = {
      {0, kGuidCountAt + 2, "the header"},
      {field(kTokenWordTableAt), 4ull * listing.localTokenCount, "TokenWordTable"},
      {field(kGuidTokenMapAt), kGuidMapEntrySize * listing.guidTokenCount, "GuidTokenMap"},
      {field(kGuidListAt), 16ull * listing.guidCount, "GuidList"},
      {field(kSizePairTableAt), 4 * pointers, "SizePairTable"},
      {field(kSkuIdListAt), 8 + 8 * load(bytes, field(kSkuIdListAt), 8), "SkuIdList"},
  };
  if (listing.hasNames)
    fixed.push_back({field(kTokenNameTableAt), kNameEntrySize * listing.localTokenCount, "TokenNameTable"});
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
  // One sweep in order of start: a range that begins before the furthest-reaching earlier range ends overlaps it,
  // and a value is checked against every earlier range, a fixed range against the earlier values.
  struct Entry {
    const Range *range;
    bool value;
  };
  std::vector<Entry> order;
  for (const Range &range : fixed) {
    if (range.length > 0) order.push_back({&range, false});
  }
  for (const Range &range : values) {
    if (range.length > 0) order.push_back({&range, true});
  }
  std::sort(order.begin(), order.end(), [](const Entry &a, const Entry &b) { return a.range->at < b.range->at; });
  const Range *furthest = nullptr, *furthestValue = nullptr;
  for (const Entry &entry : order) {
    const Range *against = entry.value ? furthest : furthestValue;
    if (against != nullptr && entry.range->overlaps(*against)) problem(*entry.range, *against);
    auto end = [](const Range *r) { return r->at + r->length; };
    if (furthest == nullptr || end(entry.range) > end(furthest)) furthest = entry.range;
    if (entry.value && (furthestValue == nullptr || end(entry.range) > end(furthestValue))) furthestValue = entry.range;
  }
  // The fixed ranges as disjoint spans, for the SKU records' patches.
  std::vector<const Range *> spans;
  for (const Entry &entry : order) {
    if (!entry.value) spans.push_back(entry.range);
  }
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const Range *range : spans) {
    if (!merged.empty() && range->at <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range->at + range->length);
    } else {
      merged.emplace_back(range->at, range->at + range->length);
    }
  }
  for (const SkuRecordListing &record : listing.records) {
    for (const auto &patch : record.patches) {
      uint64_t offset = patch.first;
      auto it =
          std::upper_bound(merged.begin(), merged.end(), offset,
                           [](uint64_t at, const std::pair<uint64_t, uint64_t> &span) { return at < span.first; });
      if (it != merged.begin() && offset < std::prev(it)->second && listing.problems.size() < 16) {
        listing.problems.push_back("a patch of the SKU record at " + hex(record.offset) + " writes " + hex(offset) +
                                   ", inside the header, a table or a slot");
      }
    }
  }
}

}  // namespace hearth::pcd
