// The machine's non-volatile variable store: UEFI variables named by (UTF-16 name, vendor GUID).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

class VariableStore {
 public:
  static constexpr uint32_t kNonVolatile = 0x1;
  static constexpr uint32_t kBootServiceAccess = 0x2;
  static constexpr uint32_t kRuntimeAccess = 0x4;

  const Variable *find(const std::u16string &name, const GuidBytes &vendor) const {
    auto it = locate(name, vendor);
    return it == variables_.end() ? nullptr : &*it;
  }

  // Replaces the variable, keeping its place in enumeration order; empty data deletes it.
  void set(const std::u16string &name, const GuidBytes &vendor, uint32_t attributes, std::vector<uint8_t> data) {
    auto it = locate(name, vendor);
    if (data.empty()) {
      if (it != variables_.end()) variables_.erase(it);
      return;
    }
    if (it != variables_.end()) {
      it->attributes = attributes;
      it->data = std::move(data);
      return;
    }
    variables_.push_back({name, vendor, attributes, std::move(data)});
  }

  bool erase(const std::u16string &name, const GuidBytes &vendor) {
    auto it = locate(name, vendor);
    if (it == variables_.end()) return false;
    variables_.erase(it);
    return true;
  }

  // Enumeration order is creation order.
  const std::vector<Variable> &all() const { return variables_; }
  void clear() { variables_.clear(); }

 private:
  std::vector<Variable>::const_iterator locate(const std::u16string &name, const GuidBytes &vendor) const {
    return std::find_if(variables_.begin(), variables_.end(),
                        [&](const Variable &v) { return v.name == name && v.vendor == vendor; });
  }
  std::vector<Variable>::iterator locate(const std::u16string &name, const GuidBytes &vendor) {
    return std::find_if(variables_.begin(), variables_.end(),
                        [&](const Variable &v) { return v.name == name && v.vendor == vendor; });
  }

  std::vector<Variable> variables_;
};

}  // namespace hearth
