// The power-management I/O block: register storage, its decode window and the PM timer.
#include "PmIoBlock.h"

namespace hearth {

PmIoBlock::PmIoBlock(Machine &machine, uint16_t size) : machine_(machine), size_(size) {}

PmIoBlock::~PmIoBlock() { machine_.releaseDevice(this); }

void PmIoBlock::Reset() {
  decode(false, 0);
  registers_.fill(0);
  offset_ = 0;
}

void PmIoBlock::decode(bool enabled, uint16_t base) {
  std::optional<uint16_t> wanted;
  if (enabled) wanted = base;
  if (wanted == decoded_) return;
  machine_.releaseDevice(this);
  decoded_.reset();
  if (!wanted) return;
  try {
    machine_.claimPorts(*wanted, static_cast<uint16_t>(*wanted + size_ - 1), this);
    decoded_ = wanted;
  } catch (const std::invalid_argument &) {
    // A base on top of another device's ports: the other decoder wins and the block stays dark, which is
    // as close as this machine comes to the bus conflict real hardware would have.
  }
}

uint64_t PmIoBlock::ticksSincePowerOn() const {
  // Split so the product stays within 64 bits for any boot length.
  constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000ULL;
  uint64_t now = machine_.clock().nowPicoseconds();
  return (now / kPicosecondsPerSecond) * kTimerHz + (now % kPicosecondsPerSecond) * kTimerHz / kPicosecondsPerSecond;
}

uint32_t PmIoBlock::timerCount() const { return static_cast<uint32_t>(ticksSincePowerOn() + offset_) & kTimerMask; }

void PmIoBlock::setTimerCount(uint32_t count) {
  offset_ = static_cast<uint32_t>(count - static_cast<uint32_t>(ticksSincePowerOn())) & kTimerMask;
}

uint32_t PmIoBlock::portRead(uint16_t port, unsigned width) {
  if (!decoded_) return machine_.unclaimedPortValue();
  unsigned offset = port - *decoded_;
  uint32_t value = 0;
  for (unsigned i = 0; i < width && offset + i < size_; ++i) {
    unsigned at = offset + i;
    uint8_t byte = registers_[at];
    // Bits 31:24 of the timer register are reserved and read 0.
    if (at >= kTimerOffset && at < kTimerOffset + 4u)
      byte = static_cast<uint8_t>(timerCount() >> (8 * (at - kTimerOffset)));
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return value;
}

void PmIoBlock::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (!decoded_) return;
  unsigned offset = port - *decoded_;
  for (unsigned i = 0; i < width && offset + i < size_; ++i) {
    unsigned at = offset + i;
    if (at >= kTimerOffset && at < kTimerOffset + 4u) continue;  // the timer is read-only
    registers_[at] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace hearth
