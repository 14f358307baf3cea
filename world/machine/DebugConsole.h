// The hypervisor's debug console at port 0x402: reads 0xE9 when present and collects every byte written.
#pragma once

#include <string>

#include "Machine.h"

namespace hearth {

class DebugConsole : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0x402;
  static constexpr uint8_t kPresentValue = 0xE9;

  explicit DebugConsole(Machine &machine) : machine_(machine) { machine_.claimPorts(kPort, kPort, this); }
  ~DebugConsole() override { machine_.releaseDevice(this); }

  uint32_t portRead(uint16_t, unsigned) override { return kPresentValue; }
  void portWrite(uint16_t, unsigned, uint32_t value) override { text_.push_back(static_cast<char>(value & 0xFF)); }

  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  Machine &machine_;
  std::string text_;
};

}  // namespace hearth
