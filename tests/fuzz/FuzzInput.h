// Takes a fuzz input apart: fixed-width fields and length-prefixed pieces, zeros once the bytes run out, so every
// input means something and a shorter one is a prefix of a longer one's meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hearth::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t remaining() const { return size_ - at_; }

  template <typename T>
  T take() {
    T value{};
    size_t n = sizeof(T) < remaining() ? sizeof(T) : remaining();
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  std::vector<uint8_t> bytes(size_t count) {
    if (count > remaining()) count = remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  // A piece whose length is the next 16-bit field.
  std::vector<uint8_t> piece() { return bytes(take<uint16_t>()); }
  std::vector<uint8_t> rest() { return bytes(remaining()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace hearth::fuzz
