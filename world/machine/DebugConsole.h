// An isa-debugcon port: reads 0xE9 when present and collects every byte written. The debug console sits at 0x402;
// the machine's second one, at 0x403, carries the report channel.
#pragma once

#include <string>

#include "Machine.h"

namespace hearth {

class DebugConsole : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0x402;
  static constexpr uint16_t kReportPort = 0x403;
  static constexpr uint8_t kPresentValue = 0xE9;

  explicit DebugConsole(Machine &machine, uint16_t port = kPort) : machine_(machine) {
    machine_.claimPorts(port, port, this);
  }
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
