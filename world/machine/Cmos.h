// The CMOS RAM and real-time clock at ports 0x70/0x71 (and the upper bank at 0x72/0x73), filled at power-on
// with the memory sizes the platform reports there.
#pragma once

#include <array>
#include <cstdint>

#include "Machine.h"

namespace hearth {

class Cmos : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;
  static constexpr uint16_t kUpperIndexPort = 0x72;
  static constexpr uint16_t kUpperDataPort = 0x73;
  // Memory between 16 MiB and the top of RAM below 4 GiB, in 64 KiB units (0x34 low byte, 0x35 high byte).
  static constexpr uint8_t kMemoryAbove16MLow = 0x34;
  static constexpr uint8_t kMemoryAbove16MHigh = 0x35;

  Cmos(Machine &machine, uint64_t lowMemoryBytes, uint64_t highMemoryBytes);
  ~Cmos() override;

  void Reset();
  uint8_t byte(uint8_t index) const { return ram_[index]; }
  void setByte(uint8_t index, uint8_t value) { ram_[index] = value; }

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  void setWord(uint8_t index, uint16_t value);

  Machine &machine_;
  uint64_t lowMemory_;
  uint64_t highMemory_;
  uint8_t index_ = 0;
  uint8_t upperIndex_ = 0;
  std::array<uint8_t, 256> ram_{};
};

}  // namespace hearth
