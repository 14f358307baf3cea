// The CMOS RAM and real-time clock at ports 0x70/0x71 (and the upper bank at 0x72/0x73), filled at power-on
// with the memory sizes the platform reports there. The clock runs on the machine's virtual clock from a fixed
// start, so that every run reads the same dates.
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
  // The date the clock holds when the machine is made: 2026-12-21 00:00:00, in seconds since 1970.
  static constexpr int64_t kStartSeconds = 1797811200;

  Cmos(Machine &machine, uint64_t lowMemoryBytes, uint64_t highMemoryBytes);
  ~Cmos() override;

  void Reset();
  uint8_t byte(uint8_t index) const { return ram_[index]; }
  void setByte(uint8_t index, uint8_t value) { ram_[index] = value; }

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  void setWord(uint8_t index, uint16_t value);
  // The clock's seconds since 1970 and the picoseconds into the current second, at the machine's time now.
  int64_t nowSeconds() const;
  uint64_t intoSecond() const;
  bool running() const;
  // Writes the date registers from the clock in register B's format, or sets the clock from them.
  void storeTime();
  void loadTime();
  uint8_t readRegister(uint8_t index);
  void writeRegister(uint8_t index, uint8_t value);

  Machine &machine_;
  uint64_t lowMemory_;
  uint64_t highMemory_;
  uint8_t index_ = 0;
  uint8_t upperIndex_ = 0;
  // The clock read baseSeconds_ when the machine's clock read basePicoseconds_.
  int64_t baseSeconds_ = kStartSeconds;
  uint64_t basePicoseconds_ = 0;
  std::array<uint8_t, 256> ram_{};
};

}  // namespace hearth
