// The ACPI power-management I/O block of the ICH9 and PIIX4: decoded at a programmed base while enabled,
// with the free-running 24-bit PM timer at base + 8.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "../Machine.h"

namespace hearth {

class PmIoBlock : public PortDevice {
 public:
  static constexpr uint64_t kTimerHz = 3579545;
  static constexpr uint32_t kTimerMask = 0xFFFFFF;
  static constexpr uint16_t kTimerOffset = 0x08;

  // size: 128 bytes on the ICH9, 64 on the PIIX4.
  PmIoBlock(Machine &machine, uint16_t size);
  ~PmIoBlock() override;

  // Called by the owning PCI function whenever its base or enable register changes.
  void decode(bool enabled, uint16_t base);
  std::optional<uint16_t> decodedBase() const { return decoded_; }
  uint16_t size() const { return size_; }

  // The count the timer shows now: ticks of the virtual clock since power-on, plus a start offset.
  uint32_t timerCount() const;
  // Moves the count so that it reads `count` at the current virtual time (a timer near its wrap, say).
  void setTimerCount(uint32_t count);

  void Reset();

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  uint64_t ticksSincePowerOn() const;

  Machine &machine_;
  uint16_t size_;
  std::optional<uint16_t> decoded_;
  uint32_t offset_ = 0;
  std::array<uint8_t, 128> registers_{};
};

}  // namespace hearth
