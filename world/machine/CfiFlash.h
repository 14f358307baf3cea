// A CFI flash unit as QEMU's pflash_cfi01 emulates it on x86: Intel command set, an 8-bit bank, 4 KiB blocks,
// zero manufacturer and device codes. The machine maps the second unit, the variable store, right below the first.
//
// Every write is a command cycle, never a store into the array: 0xFF (or 0x00) read array, 0x70 read status,
// 0x50 clear status, 0x90 read identifier, 0x98 CFI query, 0x10/0x40 then the data (byte program), 0x20 then 0xD0
// (block erase; QEMU erases the block at the 0x20 cycle already, the 0xD0 confirms). After a program or erase the
// unit answers reads with its status until read-array mode is asked for again; status bit 7 means ready, bit 5 an
// erase error, bit 4 a program error. Programming only clears bits (QEMU stores the value; the two agree whenever
// a program only clears bits, which is all a flash driver may rely on). An unknown sequence returns to read array.
//
// For tests the unit can lose power after its nth command cycle: from then on it ignores writes and reads as zero
// (no ready bit), and contents() holds what the completed cycles did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "machine/Machine.h"

namespace hearth {

class CfiFlash : public MemoryDevice {
 public:
  static constexpr uint32_t kBlockSize = 0x1000;
  static constexpr uint8_t kStatusReady = 0x80;
  static constexpr uint8_t kStatusEraseError = 0x20;
  static constexpr uint8_t kStatusProgramError = 0x10;

  // The unit holds `contents` (a whole number of blocks) and answers at [base, base + size).
  CfiFlash(Machine &machine, uint64_t base, std::vector<uint8_t> contents, bool readOnly = false);
  ~CfiFlash() override;
  CfiFlash(const CfiFlash &) = delete;
  CfiFlash &operator=(const CfiFlash &) = delete;

  uint32_t memoryRead(uint64_t address, unsigned width) override;
  void memoryWrite(uint64_t address, unsigned width, uint32_t value) override;

  const std::vector<uint8_t> &contents() const { return contents_; }
  uint64_t base() const { return base_; }
  // Command cycles (writes) the unit has taken.
  size_t commandCycles() const { return cycles_; }
  // Power fails once `cycles` command cycles in all have been taken.
  void cutPowerAfter(size_t cycles) { powerBudget_ = cycles; }
  bool powered() const { return cycles_ < powerBudget_ || powerBudget_ == kUnlimited; }

 private:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  void command(uint64_t offset, unsigned width, uint32_t value);
  void readArrayMode();

  Machine &machine_;
  uint64_t base_;
  std::vector<uint8_t> contents_;
  bool readOnly_;
  std::vector<uint8_t> cfi_;
  uint8_t cmd_ = 0x00;  // QEMU's own reset value for read-array mode
  int cycle_ = 0;
  uint8_t status_ = kStatusReady;
  size_t cycles_ = 0;
  size_t powerBudget_ = kUnlimited;
};

}  // namespace hearth
