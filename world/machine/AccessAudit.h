// Checks a stream of machine accesses against the rule that every PCI configuration access is one
// interrupt-disabled window that saves and restores CONFIG_ADDRESS; usable on a whole boot as it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Machine.h"

namespace hearth {

class PciWindowAudit {
 public:
  // Feed every access in order (as a Machine observer, or over accesses() afterwards).
  void observe(const Access &access);
  // Call once the stream has ended: a window still open is a violation.
  void finish();

  const std::vector<std::string> &violations() const { return violations_; }
  uint64_t windows() const { return windows_; }

  // Runs the audit over a recorded list.
  static PciWindowAudit of(const std::vector<Access> &accesses);

 private:
  enum class State { Idle, Saved, Addressed, Restoring };
  void violation(const std::string &what);

  State state_ = State::Idle;
  uint64_t index_ = 0;
  uint64_t windows_ = 0;
  bool lastFlag_ = false;
  bool windowFlag_ = false;
  uint64_t saved_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace hearth
