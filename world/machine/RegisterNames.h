// The names of the machine's registers as their datasheets call them, for traces and reports: one table of every
// device the emulated machine has, read against the machine's state at the time (where the PM block decodes now,
// which TPM interface answers, where the standard VGA sits).
#pragma once

#include <cstdint>
#include <string>

namespace hearth {

class EmulatedMachine;

struct PciLocation {
  uint8_t bus = 0, device = 0, function = 0;
  uint8_t offset = 0;
};

class RegisterNames {
 public:
  explicit RegisterNames(EmulatedMachine &board) : board_(board) {}

  // Each gives "" for a register the machine does not know. A register wider than the access is named with the
  // byte offset into it ("Q35 PCIEXBAR+4").
  std::string pci(const PciLocation &location) const;
  std::string port(uint16_t port) const;
  std::string mmio(uint64_t address) const;
  static std::string cpuid(uint32_t leaf);
  static std::string msr(uint32_t index);

 private:
  EmulatedMachine &board_;
};

}  // namespace hearth
