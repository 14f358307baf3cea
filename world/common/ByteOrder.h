// Loads and stores of little-endian values in host byte buffers, the order of every firmware structure and of the
// machine's memory and ports, whatever the host's own; and the big-endian load that PNG headers need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hearth {

// The width (at most 8) bytes at `at`, least significant first.
constexpr uint64_t loadLe(const uint8_t *at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | at[i];
  return value;
}
constexpr uint16_t loadLe16(const uint8_t *at) { return static_cast<uint16_t>(loadLe(at, 2)); }
constexpr uint32_t loadLe32(const uint8_t *at) { return static_cast<uint32_t>(loadLe(at, 4)); }
constexpr uint64_t loadLe64(const uint8_t *at) { return loadLe(at, 8); }

// The low width (at most 8) bytes of value at `at`, least significant first.
inline void storeLe(uint8_t *at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void storeLe16(uint8_t *at, uint16_t value) { storeLe(at, value, 2); }
inline void storeLe32(uint8_t *at, uint32_t value) { storeLe(at, value, 4); }
inline void storeLe64(uint8_t *at, uint64_t value) { storeLe(at, value, 8); }

// The same, appended to a growing buffer.
inline void appendLe(std::vector<uint8_t> &out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void appendLe16(std::vector<uint8_t> &out, uint16_t value) { appendLe(out, value, 2); }
inline void appendLe32(std::vector<uint8_t> &out, uint32_t value) { appendLe(out, value, 4); }

// Four bytes at `at`, most significant first.
constexpr uint32_t loadBe32(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
         at[3];
}

}  // namespace hearth
