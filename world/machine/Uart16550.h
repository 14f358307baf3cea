// The 16550A UART of COM1 at ports 0x3F8-0x3FF, answering as QEMU 7.2's serial device does (hw/char/serial.c):
// receive FIFO of 16 bytes when enabled, one holding register otherwise; a transmitter that is always ready, since
// the bytes go straight to the host; the interrupt identification as QEMU derives it (the line itself is not
// wired to anything in this machine). The host stands at the other end of the line: it queues input bytes and
// collects every byte the guest sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "Machine.h"

namespace hearth {

class Uart16550 : public PortDevice {
 public:
  static constexpr uint16_t kBasePort = 0x3F8;

  // Register offsets from the base; the divisor latch replaces RBR/THR and IER while LCR.DLAB is set.
  static constexpr uint16_t kRbrThr = 0;
  static constexpr uint16_t kIer = 1;
  static constexpr uint16_t kIirFcr = 2;
  static constexpr uint16_t kLcr = 3;
  static constexpr uint16_t kMcr = 4;
  static constexpr uint16_t kLsr = 5;
  static constexpr uint16_t kMsr = 6;
  static constexpr uint16_t kScr = 7;

  static constexpr uint8_t kIerReceivedData = 0x01;
  static constexpr uint8_t kIerTransmitterEmpty = 0x02;
  static constexpr uint8_t kIerLineStatus = 0x04;
  static constexpr uint8_t kIerModemStatus = 0x08;
  static constexpr uint8_t kIirNoInterrupt = 0x01;
  static constexpr uint8_t kIirIdMask = 0x06;
  static constexpr uint8_t kIirModemStatus = 0x00;
  static constexpr uint8_t kIirTransmitterEmpty = 0x02;
  static constexpr uint8_t kIirReceivedData = 0x04;
  static constexpr uint8_t kIirLineStatus = 0x06;
  static constexpr uint8_t kIirFifoEnabled = 0xC0;
  static constexpr uint8_t kFcrEnable = 0x01;
  static constexpr uint8_t kFcrClearReceive = 0x02;
  static constexpr uint8_t kFcrClearTransmit = 0x04;
  static constexpr uint8_t kFcrTriggerMask = 0xC0;
  static constexpr uint8_t kLcrDlab = 0x80;
  static constexpr uint8_t kMcrOut2 = 0x08;
  static constexpr uint8_t kMcrLoop = 0x10;
  static constexpr uint8_t kLsrDataReady = 0x01;
  static constexpr uint8_t kLsrOverrun = 0x02;
  static constexpr uint8_t kLsrBreak = 0x10;
  static constexpr uint8_t kLsrThrEmpty = 0x20;
  static constexpr uint8_t kLsrTransmitterEmpty = 0x40;
  static constexpr uint8_t kMsrDeltaMask = 0x0F;
  static constexpr uint8_t kMsrCts = 0x10;
  static constexpr uint8_t kMsrDsr = 0x20;
  static constexpr uint8_t kMsrDcd = 0x80;
  static constexpr size_t kFifoBytes = 16;

  explicit Uart16550(Machine &machine, uint16_t base = kBasePort);
  ~Uart16550() override;
  Uart16550(const Uart16550 &) = delete;
  Uart16550 &operator=(const Uart16550 &) = delete;

  // The power-on state, as QEMU's reset leaves it: 9600 baud divisor, OUT2 set, FIFOs off and empty.
  void Reset();

  // Bytes typed at the host's end. They reach the receiver as fast as it has room, by the time the guest next
  // reads a register, as QEMU's character backend hands them over; one that is in the receiver when the guest
  // clears the FIFO is lost there, as on QEMU.
  void queueInput(std::string_view bytes);
  // Bytes still on the line or in the receiver, not yet read by the guest.
  size_t pendingInput() const { return line_.size() + receiver_.size(); }
  // Every byte the guest transmitted, in order.
  const std::string &output() const { return output_; }
  void clearOutput() { output_.clear(); }

  uint16_t divisor() const { return divisor_; }
  uint8_t lineControl() const { return lcr_; }
  uint8_t interruptIdentification() const { return iir_; }

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  uint8_t readRegister(uint16_t offset);
  void writeRegister(uint16_t offset, uint8_t value);
  void deliver();
  void receive(uint8_t byte);
  void writeFifoControl(uint8_t value);
  void updateInterrupt();
  size_t receiverRoom() const;
  bool fifoEnabled() const { return (fcr_ & kFcrEnable) != 0; }

  Machine &machine_;
  uint16_t base_;
  std::deque<uint8_t> line_;      // queued by the host, not yet in the receiver
  std::deque<uint8_t> receiver_;  // the receive FIFO (one byte deep while FIFOs are off)
  std::string output_;
  uint16_t divisor_ = 0;
  uint8_t rbr_ = 0;
  uint8_t ier_ = 0;
  uint8_t iir_ = 0;
  uint8_t fcr_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = 0;
  uint8_t msr_ = 0;
  uint8_t scr_ = 0;
  size_t triggerLevel_ = 1;
  bool thrInterruptPending_ = false;
};

}  // namespace hearth
