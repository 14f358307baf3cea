// Host memory that stands for a range of the machine's physical memory: placed at the physical address itself,
// so pointers into it mean the same in both worlds, or anywhere when a test has no use for the address. An
// inaccessible page lies on each side (unless another region does), so that a module reading or writing past the
// world's memory faults there instead of reaching the host's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hearth {

class PhysicalRegion {
 public:
  // At `physical` when given (throws std::runtime_error when the host cannot place it there), else anywhere.
  // The size is rounded up to whole pages.
  PhysicalRegion(size_t size, std::optional<uint64_t> physical = std::nullopt);
  ~PhysicalRegion();
  PhysicalRegion(const PhysicalRegion &) = delete;
  PhysicalRegion &operator=(const PhysicalRegion &) = delete;

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  bool fixed_ = false;
};

// A program that places regions at physical addresses calls this first: address-space randomization may put the
// process's own stack where the flash goes, so the program starts itself again without it (once; where the host
// refuses, it goes on as it is and a region that cannot be placed says so).
void restartWithoutAddressRandomization(char **argv);

}  // namespace hearth
