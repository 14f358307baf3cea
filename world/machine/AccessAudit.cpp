// The PCI configuration window audit.
#include "AccessAudit.h"

#include <cstdio>

namespace hearth {

namespace {
constexpr uint64_t kAddressPort = 0xCF8;
// The data register is four bytes wide, and narrower accesses may address any of them.
constexpr uint64_t kDataFirst = 0xCFC;
constexpr uint64_t kDataLast = 0xCFF;

bool isPort(const Access &access) {
  return access.kind == AccessKind::PortRead || access.kind == AccessKind::PortWrite;
}
}  // namespace

void PciWindowAudit::violation(const std::string &what) {
  char where[48];
  std::snprintf(where, sizeof where, "access %llu: ", static_cast<unsigned long long>(index_));
  violations_.push_back(where + what);
}

void PciWindowAudit::observe(const Access &access) {
  if (state_ == State::Restoring) {
    // The window ends by putting the interrupt flag back as it was found.
    bool restores = (windowFlag_ && access.kind == AccessKind::InterruptsOn) ||
                    (!windowFlag_ && access.kind == AccessKind::InterruptsOff);
    if (!restores) violation("interrupt state not restored after a configuration window");
    state_ = State::Idle;
    if (restores) {
      ++index_;
      return;
    }
  }
  if (access.kind == AccessKind::FlagsRead) lastFlag_ = access.value != 0;
  bool pciPort = isPort(access) &&
                 (access.address == kAddressPort || (access.address >= kDataFirst && access.address <= kDataLast));
  if (pciPort && access.interruptsEnabled) violation("PCI configuration port accessed with interrupts enabled");
  if (access.kind == AccessKind::InterruptsOn && state_ != State::Idle)
    violation("interrupts enabled inside a configuration window");
  if (pciPort && access.address == kAddressPort) {
    if (access.width != 4) violation("CONFIG_ADDRESS accessed with a width other than 32 bits");
    if (access.kind == AccessKind::PortRead) {
      if (state_ != State::Idle) violation("CONFIG_ADDRESS saved twice in one window");
      state_ = State::Saved;
      saved_ = access.value;
      windowFlag_ = lastFlag_;
    } else if (state_ == State::Saved) {
      state_ = State::Addressed;
    } else if (state_ == State::Addressed) {
      if (access.value != saved_) violation("CONFIG_ADDRESS not restored to the value found");
      state_ = State::Restoring;
      ++windows_;
    } else {
      violation("CONFIG_ADDRESS written without saving it first");
    }
  } else if (pciPort && state_ != State::Addressed) {
    violation("CONFIG_DATA accessed outside a configuration window");
  }
  ++index_;
}

void PciWindowAudit::finish() {
  if (state_ == State::Saved || state_ == State::Addressed) violation("configuration window left open");
  // No access is left that could restore the flag, so observe() cannot report this one.
  if (state_ == State::Restoring) violation("interrupt state not restored after the last configuration window");
}

PciWindowAudit PciWindowAudit::of(const std::vector<Access> &accesses) {
  PciWindowAudit audit;
  for (const Access &access : accesses) audit.observe(access);
  audit.finish();
  return audit;
}

}  // namespace hearth
