// CMOS RAM contents at power-on and its index/data port pairs.
#include "Cmos.h"

#include <algorithm>

#include "common/ByteOrder.h"
namespace hearth {

namespace {
constexpr uint8_t kRegisterA = 0x0A;
constexpr uint8_t kRegisterB = 0x0B;
constexpr uint8_t kRegisterC = 0x0C;
constexpr uint8_t kRegisterD = 0x0D;
constexpr uint8_t kBaseMemoryKib = 0x15;
constexpr uint8_t kExtendedMemoryKib = 0x17;
constexpr uint8_t kExtendedMemoryKibPost = 0x30;
constexpr uint8_t kMemoryAbove4G = 0x5B;  // 24 bits, 64 KiB units
constexpr uint8_t kIndexMask = 0x7F;      // bit 7 of the index port masks NMI
constexpr uint64_t k1M = 1ULL << 20;
constexpr uint64_t k16M = 16ULL << 20;
}  // namespace

Cmos::Cmos(Machine &machine, uint64_t lowMemoryBytes, uint64_t highMemoryBytes)
    : machine_(machine), lowMemory_(lowMemoryBytes), highMemory_(highMemoryBytes) {
  machine_.claimPorts(kIndexPort, kUpperDataPort, this);
  Reset();
}

Cmos::~Cmos() { machine_.releaseDevice(this); }

void Cmos::setWord(uint8_t index, uint16_t value) { storeLe16(&ram_[index], value); }

void Cmos::Reset() {
  ram_.fill(0);
  index_ = 0;
  upperIndex_ = 0;
  // A fixed date, 2026-12-21 00:00:00 in BCD: runs must not depend on the wall clock.
  ram_[0x07] = 0x21;
  ram_[0x08] = 0x12;
  ram_[0x09] = 0x26;
  ram_[0x32] = 0x20;  // century
  ram_[kRegisterA] = 0x26;
  ram_[kRegisterB] = 0x02;  // 24-hour mode, BCD
  ram_[kRegisterC] = 0x00;
  ram_[kRegisterD] = 0x80;  // valid RAM and time
  setWord(kBaseMemoryKib, 640);
  uint64_t extendedKib = lowMemory_ > k1M ? (lowMemory_ - k1M) / 1024 : 0;
  setWord(kExtendedMemoryKib, static_cast<uint16_t>(std::min<uint64_t>(extendedKib, 0xFFFF)));
  setWord(kExtendedMemoryKibPost, static_cast<uint16_t>(std::min<uint64_t>(extendedKib, 0xFFFF)));
  uint64_t above16M = lowMemory_ > k16M ? (lowMemory_ - k16M) >> 16 : 0;
  setWord(kMemoryAbove16MLow, static_cast<uint16_t>(std::min<uint64_t>(above16M, 0xFFFF)));
  uint64_t above4G = highMemory_ >> 16;
  ram_[kMemoryAbove4G] = static_cast<uint8_t>(above4G);
  ram_[kMemoryAbove4G + 1] = static_cast<uint8_t>(above4G >> 8);
  ram_[kMemoryAbove4G + 2] = static_cast<uint8_t>(above4G >> 16);
}

uint32_t Cmos::portRead(uint16_t port, unsigned width) {
  if (width != 1) return machine_.unclaimedPortValue();
  switch (port) {
    case kDataPort: {
      uint8_t value = ram_[index_];
      // Register C clears on read: it reports interrupt flags that have been seen.
      if (index_ == kRegisterC) ram_[kRegisterC] = 0;
      return value;
    }
    case kUpperDataPort:
      return ram_[0x80 | upperIndex_];
    default:
      return machine_.unclaimedPortValue();  // the index ports are write-only
  }
}

void Cmos::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (width != 1) return;
  uint8_t byte = static_cast<uint8_t>(value);
  switch (port) {
    case kIndexPort:
      index_ = byte & kIndexMask;
      break;
    case kDataPort:
      if (index_ != kRegisterC && index_ != kRegisterD) ram_[index_] = byte;
      break;
    case kUpperIndexPort:
      upperIndex_ = byte & kIndexMask;
      break;
    case kUpperDataPort:
      ram_[0x80 | upperIndex_] = byte;
      break;
    default:
      break;
  }
}

}  // namespace hearth
