// Fixed placement of physical ranges in the host process.
#include "PhysicalRegion.h"

#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hearth {

namespace {
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

PhysicalRegion::PhysicalRegion(size_t size, std::optional<uint64_t> physical) : size_(size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = (size + page - 1) / page * page;
  if (mapped_ == 0) mapped_ = page;
  void *want = nullptr;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (physical) {
    if (*physical % page != 0 || *physical > UINTPTR_MAX - mapped_ + 1) {
      throw std::runtime_error("physical range at " + hex(*physical) + " cannot be placed in this process");
    }
    want = reinterpret_cast<void *>(static_cast<uintptr_t>(*physical));
    flags |= MAP_FIXED_NOREPLACE;
  }
  void *at = mmap(want, mapped_, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (at == MAP_FAILED || (physical && at != want)) {
    int error = errno;
    if (at != MAP_FAILED) munmap(at, mapped_);
    std::string where = physical ? " at " + hex(*physical) : "";
    throw std::runtime_error("cannot place " + std::to_string(size) + " bytes of physical memory" + where + ": " +
                             (at == MAP_FAILED ? std::strerror(error) : "the host put them elsewhere"));
  }
  data_ = static_cast<uint8_t *>(at);
}

PhysicalRegion::~PhysicalRegion() { munmap(data_, mapped_); }

void restartWithoutAddressRandomization(char **argv) {
  int current = personality(0xFFFFFFFF);
  if (current == -1 || (current & ADDR_NO_RANDOMIZE) != 0) return;
  if (personality(static_cast<unsigned long>(current | ADDR_NO_RANDOMIZE)) == -1) return;
  if ((personality(0xFFFFFFFF) & ADDR_NO_RANDOMIZE) == 0) return;
  execv("/proc/self/exe", argv);
  // The restart failed: go on randomized, as before.
  personality(static_cast<unsigned long>(current));
}

}  // namespace hearth
