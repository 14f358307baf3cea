// Fixed placement of physical ranges in the host process, each between inaccessible guard pages.
#include "PhysicalRegion.h"

#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace hearth {

namespace {
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The regions placed at physical addresses and the guard pages beside them. Regions may lie end to end, as the
// flash's VPD block and boot volume do: a guard page is mapped only while no region covers it, and a region that
// goes away maps the guards its neighbours still want over its own pages.
class FixedGuards {
 public:
  static FixedGuards &instance() {
    static FixedGuards guards;
    return guards;
  }

  // Places [start, start + length) and the guards at both ends; throws what mmap said.
  void *place(uintptr_t start, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    uintptr_t end = start + length;
    for (auto it = guards_.lower_bound(start); it != guards_.end() && it->first < end; ++it)
      unmapGuard(it->second, it->first);
    void *want = reinterpret_cast<void *>(start);
    void *at = mmap(want, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != want) {
      int error = errno;
      if (at != MAP_FAILED) munmap(at, length);
      for (auto it = guards_.lower_bound(start); it != guards_.end() && it->first < end; ++it)
        mapGuard(it->second, it->first);
      throw std::runtime_error(at == MAP_FAILED ? std::strerror(error) : "the host put them elsewhere");
    }
    regions_[start] = end;
    for (uintptr_t page : besides(start, end)) {
      Guard &guard = guards_[page];
      ++guard.wanted;
      if (!covered(page)) mapGuard(guard, page);
    }
    return at;
  }

  void remove(uintptr_t start, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    uintptr_t end = start + length;
    munmap(reinterpret_cast<void *>(start), length);
    regions_.erase(start);
    for (uintptr_t page : besides(start, end)) {
      auto it = guards_.find(page);
      if (it == guards_.end() || --it->second.wanted > 0) continue;
      unmapGuard(it->second, page);
      guards_.erase(it);
    }
    for (auto it = guards_.lower_bound(start); it != guards_.end() && it->first < end; ++it) {
      if (!covered(it->first)) mapGuard(it->second, it->first);
    }
  }

 private:
  struct Guard {
    unsigned wanted = 0;
    bool mapped = false;  // by us: a page something else holds is left to it
  };

  std::vector<uintptr_t> besides(uintptr_t start, uintptr_t end) const {
    std::vector<uintptr_t> pages;
    if (start >= pageSize()) pages.push_back(start - pageSize());
    if (end != 0 && end <= UINTPTR_MAX - pageSize() + 1) pages.push_back(end);
    return pages;
  }
  bool covered(uintptr_t page) const {
    auto it = regions_.upper_bound(page);
    return it != regions_.begin() && page < std::prev(it)->second;
  }
  static void mapGuard(Guard &guard, uintptr_t page) {
    if (guard.mapped) return;
    void *want = reinterpret_cast<void *>(page);
    void *at =
        mmap(want, pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED && at != want) munmap(at, pageSize());
    guard.mapped = at == want;
  }
  static void unmapGuard(Guard &guard, uintptr_t page) {
    if (guard.mapped) munmap(reinterpret_cast<void *>(page), pageSize());
    guard.mapped = false;
  }

  std::mutex lock_;
  std::map<uintptr_t, uintptr_t> regions_;  // start -> end
  std::map<uintptr_t, Guard> guards_;
};
}  // namespace

PhysicalRegion::PhysicalRegion(size_t size, std::optional<uint64_t> physical) : size_(size) {
  size_t page = pageSize();
  mapped_ = (size + page - 1) / page * page;
  if (mapped_ == 0) mapped_ = page;
  if (physical) {
    if (*physical % page != 0 || *physical > UINTPTR_MAX - mapped_ + 1) {
      throw std::runtime_error("physical range at " + hex(*physical) + " cannot be placed in this process");
    }
    try {
      data_ = static_cast<uint8_t *>(FixedGuards::instance().place(static_cast<uintptr_t>(*physical), mapped_));
    } catch (const std::runtime_error &error) {
      throw std::runtime_error("cannot place " + std::to_string(size) + " bytes of physical memory at " +
                               hex(*physical) + ": " + error.what());
    }
    fixed_ = true;
    return;
  }
  // Anywhere: one reservation, inaccessible but for the region in its middle.
  void *at = mmap(nullptr, mapped_ + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED || mprotect(static_cast<uint8_t *>(at) + page, mapped_, PROT_READ | PROT_WRITE) != 0) {
    int error = errno;
    if (at != MAP_FAILED) munmap(at, mapped_ + 2 * page);
    throw std::runtime_error("cannot place " + std::to_string(size) +
                             " bytes of physical memory: " + std::strerror(error));
  }
  data_ = static_cast<uint8_t *>(at) + page;
}

PhysicalRegion::~PhysicalRegion() {
  if (fixed_) {
    FixedGuards::instance().remove(reinterpret_cast<uintptr_t>(data_), mapped_);
  } else {
    munmap(data_ - pageSize(), mapped_ + 2 * pageSize());
  }
}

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
