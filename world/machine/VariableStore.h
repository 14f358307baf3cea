// UEFI variables named by (UTF-16 name, vendor GUID), as values: what the store in flash unit 1 holds when it is
// read (machine/FlashVariableImage.h keeps the store itself), what a test or a boot configuration puts into one,
// what the host's PEI variable service answers with and what a report lists.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hearth {

using GuidBytes = std::array<uint8_t, 16>;

// The GUID as it lies in memory (Data1..Data3 little-endian, then Data4).
inline GuidBytes guidBytes(const void *guid) {
  GuidBytes bytes;
  std::memcpy(bytes.data(), guid, bytes.size());
  return bytes;
}

struct Variable {
  std::u16string name;
  GuidBytes vendor{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// Lookups go through an index, so filling a store of n variables costs n, not n squared.
class VariableStore {
 public:
  static constexpr uint32_t kNonVolatile = 0x1;
  static constexpr uint32_t kBootServiceAccess = 0x2;
  static constexpr uint32_t kRuntimeAccess = 0x4;

  const Variable *find(const std::u16string &name, const GuidBytes &vendor) const {
    auto it = index_.find(Key{name, vendor});
    return it == index_.end() ? nullptr : &variables_[it->second];
  }

  // Replaces the variable, keeping its place in enumeration order; empty data deletes it.
  void set(const std::u16string &name, const GuidBytes &vendor, uint32_t attributes, std::vector<uint8_t> data) {
    if (data.empty()) {
      erase(name, vendor);
      return;
    }
    auto [it, added] = index_.try_emplace(Key{name, vendor}, variables_.size());
    if (!added) {
      Variable &variable = variables_[it->second];
      variable.attributes = attributes;
      variable.data = std::move(data);
      return;
    }
    variables_.push_back({name, vendor, attributes, std::move(data)});
  }

  bool erase(const std::u16string &name, const GuidBytes &vendor) {
    auto it = index_.find(Key{name, vendor});
    if (it == index_.end()) return false;
    size_t at = it->second;
    index_.erase(it);
    variables_.erase(variables_.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t i = at; i < variables_.size(); ++i) index_[Key{variables_[i].name, variables_[i].vendor}] = i;
    return true;
  }

  // Enumeration order is creation order.
  const std::vector<Variable> &all() const { return variables_; }
  void clear() {
    variables_.clear();
    index_.clear();
  }

 private:
  struct Key {
    std::u16string name;
    GuidBytes vendor;
    bool operator==(const Key &other) const { return name == other.name && vendor == other.vendor; }
  };
  struct KeyHash {
    size_t operator()(const Key &key) const {
      size_t hash = std::hash<std::u16string>{}(key.name);
      for (uint8_t byte : key.vendor) hash = hash * 31 + byte;
      return hash;
    }
  };

  std::vector<Variable> variables_;
  std::unordered_map<Key, size_t, KeyHash> index_;
};

}  // namespace hearth
