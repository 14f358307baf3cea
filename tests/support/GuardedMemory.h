// Memory that ends at an inaccessible page, for code that must never read or write past what it is given: one byte
// past `size` faults. Below 4 GiB on a 64-bit host by default (as firmware addresses are), or wherever the system
// puts it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hearth::test {

class GuardedMemory {
 public:
  static constexpr int kAnywhere = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(__x86_64__)
  static constexpr int kBelow4GiB = kAnywhere | MAP_32BIT;
#else
  static constexpr int kBelow4GiB = kAnywhere;
#endif

  explicit GuardedMemory(size_t size, int flags = kBelow4GiB) : size_(size) {
    long page = sysconf(_SC_PAGESIZE);
    pages_ = (size + page - 1) / page + 1;
    base_ = static_cast<uint8_t *>(mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, flags, -1, 0));
    mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page - size;
  }
  explicit GuardedMemory(const std::vector<uint8_t> &bytes) : GuardedMemory(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  GuardedMemory(const GuardedMemory &) = delete;
  GuardedMemory &operator=(const GuardedMemory &) = delete;
  ~GuardedMemory() { munmap(base_, pages_ * sysconf(_SC_PAGESIZE)); }
  uint8_t *data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_, pages_;
  uint8_t *base_, *data_;
};

}  // namespace hearth::test
