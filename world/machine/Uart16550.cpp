// The 16550A's registers as QEMU's serial device answers them, with the host at the other end of the line.
#include "Uart16550.h"

namespace hearth {

Uart16550::Uart16550(Machine &machine, uint16_t base) : machine_(machine), base_(base) {
  machine_.claimPorts(base_, static_cast<uint16_t>(base_ + kScr), this);
  Reset();
}

Uart16550::~Uart16550() { machine_.releaseDevice(this); }

void Uart16550::Reset() {
  receiver_.clear();
  rbr_ = 0;
  ier_ = 0;
  iir_ = kIirNoInterrupt;
  fcr_ = 0;
  lcr_ = 0;
  lsr_ = kLsrTransmitterEmpty | kLsrThrEmpty;
  // The modem lines of a host character device: carrier, data set ready and clear to send, no changes pending.
  msr_ = kMsrDcd | kMsrDsr | kMsrCts;
  divisor_ = 0x0C;
  mcr_ = kMcrOut2;
  scr_ = 0;
  triggerLevel_ = 1;
  thrInterruptPending_ = false;
}

void Uart16550::queueInput(std::string_view bytes) {
  for (char byte : bytes) line_.push_back(static_cast<uint8_t>(byte));
}

size_t Uart16550::receiverRoom() const {
  size_t depth = fifoEnabled() ? kFifoBytes : 1;
  return receiver_.size() < depth ? depth - receiver_.size() : 0;
}

void Uart16550::receive(uint8_t byte) {
  if (fifoEnabled()) {
    receiver_.push_back(byte);
  } else {
    rbr_ = byte;
    receiver_.assign(1, byte);
  }
  lsr_ |= kLsrDataReady;
}

// QEMU's character backend hands over a byte whenever the receiver can take one; in loopback the line is cut off.
void Uart16550::deliver() {
  bool moved = false;
  while ((mcr_ & kMcrLoop) == 0 && !line_.empty() && receiverRoom() > 0) {
    receive(line_.front());
    line_.pop_front();
    moved = true;
  }
  if (moved) updateInterrupt();
}

// The highest-priority cause first, as QEMU orders them; the character time-out is never raised, since bytes
// are delivered only when the guest looks.
void Uart16550::updateInterrupt() {
  uint8_t id = kIirNoInterrupt;
  bool dataReady = (lsr_ & kLsrDataReady) != 0;
  if ((ier_ & kIerLineStatus) != 0 && (lsr_ & (kLsrOverrun | kLsrBreak)) != 0) {
    id = kIirLineStatus;
  } else if ((ier_ & kIerReceivedData) != 0 && dataReady && (!fifoEnabled() || receiver_.size() >= triggerLevel_)) {
    id = kIirReceivedData;
  } else if ((ier_ & kIerTransmitterEmpty) != 0 && thrInterruptPending_) {
    id = kIirTransmitterEmpty;
  } else if ((ier_ & kIerModemStatus) != 0 && (msr_ & kMsrDeltaMask) != 0) {
    id = kIirModemStatus;
  }
  iir_ = static_cast<uint8_t>(id | (iir_ & 0xF0));
}

void Uart16550::writeFifoControl(uint8_t value) {
  // Switching the FIFOs on or off empties both.
  if (((value ^ fcr_) & kFcrEnable) != 0) value |= kFcrClearReceive | kFcrClearTransmit;
  if ((value & kFcrClearReceive) != 0) {
    lsr_ &= static_cast<uint8_t>(~(kLsrDataReady | kLsrBreak));
    receiver_.clear();
  }
  if ((value & kFcrClearTransmit) != 0) {
    lsr_ |= kLsrThrEmpty;
    thrInterruptPending_ = true;
  }
  fcr_ = value & 0xC9;
  if (fifoEnabled()) {
    static constexpr size_t kTriggerLevels[] = {1, 4, 8, 14};
    iir_ |= kIirFifoEnabled;
    triggerLevel_ = kTriggerLevels[(fcr_ & kFcrTriggerMask) >> 6];
  } else {
    iir_ &= static_cast<uint8_t>(~kIirFifoEnabled);
  }
  updateInterrupt();
}

uint8_t Uart16550::readRegister(uint16_t offset) {
  deliver();
  bool latch = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThr: {
      if (latch) return static_cast<uint8_t>(divisor_);
      uint8_t value = rbr_;
      if (fifoEnabled()) {
        value = 0;
        if (!receiver_.empty()) {
          value = receiver_.front();
          receiver_.pop_front();
        }
      } else {
        receiver_.clear();
      }
      if (receiver_.empty()) lsr_ &= static_cast<uint8_t>(~(kLsrDataReady | kLsrBreak));
      updateInterrupt();
      // The byte taken makes room for the next one on the line.
      deliver();
      return value;
    }
    case kIer:
      return latch ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case kIirFcr: {
      uint8_t value = iir_;
      // Reading the identification of an empty transmitter acknowledges it.
      if ((value & kIirIdMask) == kIirTransmitterEmpty && (value & kIirNoInterrupt) == 0) {
        thrInterruptPending_ = false;
        updateInterrupt();
      }
      return value;
    }
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr: {
      uint8_t value = lsr_;
      if ((lsr_ & (kLsrBreak | kLsrOverrun)) != 0) {
        lsr_ &= static_cast<uint8_t>(~(kLsrBreak | kLsrOverrun));
        updateInterrupt();
      }
      return value;
    }
    case kMsr: {
      if ((mcr_ & kMcrLoop) != 0) {
        // In loopback the modem inputs follow the modem control outputs.
        return static_cast<uint8_t>(((mcr_ & 0x0C) << 4) | ((mcr_ & 0x02) << 3) | ((mcr_ & 0x01) << 5));
      }
      uint8_t value = msr_;
      if ((msr_ & kMsrDeltaMask) != 0) {
        msr_ &= 0xF0;
        updateInterrupt();
      }
      return value;
    }
    default:
      return scr_;
  }
}

void Uart16550::writeRegister(uint16_t offset, uint8_t value) {
  bool latch = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThr:
      if (latch) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        return;
      }
      // The transmitter is as fast as the host: the byte is out before the guest can look at the status again.
      if ((mcr_ & kMcrLoop) != 0) {
        // Looped back into the receiver: a full FIFO keeps its bytes, a full holding register is overwritten.
        if (receiverRoom() == 0) lsr_ |= kLsrOverrun;
        if (receiverRoom() > 0 || !fifoEnabled()) receive(value);
      } else {
        output_.push_back(static_cast<char>(value));
      }
      lsr_ |= kLsrThrEmpty | kLsrTransmitterEmpty;
      thrInterruptPending_ = true;
      updateInterrupt();
      return;
    case kIer: {
      if (latch) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        return;
      }
      uint8_t changed = static_cast<uint8_t>((ier_ ^ value) & 0x0F);
      ier_ = value & 0x0F;
      // Turning the transmitter interrupt on raises it at once while the holding register is empty.
      if ((changed & kIerTransmitterEmpty) != 0) {
        thrInterruptPending_ = (ier_ & kIerTransmitterEmpty) != 0 && (lsr_ & kLsrThrEmpty) != 0;
      }
      if (changed != 0) updateInterrupt();
      return;
    }
    case kIirFcr:
      writeFifoControl(value);
      return;
    case kLcr:
      lcr_ = value;
      return;
    case kMcr:
      mcr_ = value & 0x1F;
      return;
    case kLsr:
    case kMsr:
      // Status registers: writes are ignored.
      return;
    default:
      scr_ = value;
      return;
  }
}

// The device decodes byte accesses only; a wider one is split into byte accesses at ascending ports.
uint32_t Uart16550::portRead(uint16_t port, unsigned width) {
  uint32_t value = 0;
  for (unsigned index = 0; index < width; ++index) {
    uint16_t offset = static_cast<uint16_t>(port + index - base_);
    uint32_t byte = offset <= kScr ? readRegister(offset) : machine_.unclaimedPortValue() & 0xFF;
    value |= byte << (8 * index);
  }
  return value;
}

void Uart16550::portWrite(uint16_t port, unsigned width, uint32_t value) {
  for (unsigned index = 0; index < width; ++index) {
    uint16_t offset = static_cast<uint16_t>(port + index - base_);
    if (offset <= kScr) writeRegister(offset, static_cast<uint8_t>(value >> (8 * index)));
  }
}

}  // namespace hearth
