// The Q35 chipset as firmware sees it: the MCH host bridge (00:00.0) and the ICH9 LPC bridge (00:1F.0).
#pragma once

#include "../PciBus.h"
#include "PmIoBlock.h"

namespace hearth {

// Register offsets and bits of the Q35 MCH, device 0 function 0 (the 3-series MCH datasheet).
namespace q35 {
constexpr uint16_t kDeviceId = 0x29C0;
// QEMU's extended TSEG size, 16 bits, writable: a write of the query value makes it read the size in MiB; a machine
// without the extended size (mch.extended-tseg-mbytes=0, or a machine type before it, such as pc-q35-2.9) leaves
// the query unanswered, so that it reads back the query value.
constexpr uint8_t kExtTsegMbytes = 0x50;
constexpr uint16_t kExtTsegMbytesQuery = 0xFFFF;
constexpr uint16_t kExtTsegMbytesDefault = 16;
constexpr uint8_t kGgc = 0x52;       // graphics control, 16 bits
constexpr uint8_t kDeven = 0x54;     // device enable, 32 bits
constexpr uint8_t kPciexbar = 0x60;  // PCI Express base, 64 bits
constexpr uint8_t kPam0 = 0x90;      // PAM0-PAM6 at 0x90-0x96
constexpr uint8_t kSmram = 0x9D;
constexpr uint8_t kSmramCBaseSeg = 0x02;  // bits 2:0, read-only 010b
constexpr uint8_t kSmramGSmrame = 0x08;
constexpr uint8_t kSmramDLck = 0x10;
constexpr uint8_t kSmramDCls = 0x20;
constexpr uint8_t kSmramDOpen = 0x40;
constexpr uint8_t kEsmramc = 0x9E;
constexpr uint8_t kEsmramcTEn = 0x01;
constexpr uint8_t kEsmramcTsegSz = 0x06;
constexpr uint8_t kEsmramcTsegSz1M = 0x00;
constexpr uint8_t kEsmramcTsegSz2M = 0x02;
constexpr uint8_t kEsmramcTsegSz8M = 0x04;     // and 0x06: the extended size in kExtTsegMbytes
constexpr uint8_t kEsmramcSmCacheL1L2 = 0x38;  // SM_CACHE, SM_L1, SM_L2: read-only 1
constexpr uint8_t kEsmramcESmerr = 0x40;       // write 1 to clear
constexpr uint8_t kEsmramcHSmrame = 0x80;
constexpr uint8_t kTom = 0xA0;     // 16 bits
constexpr uint8_t kTouud = 0xA2;   // 16 bits
constexpr uint8_t kGbsm = 0xA4;    // graphics stolen base, bits 31:20
constexpr uint8_t kBgsm = 0xA8;    // GTT stolen base, bits 31:20
constexpr uint8_t kTsegmb = 0xAC;  // TSEG base, bits 31:20 (all 32 bits keep what is written)
constexpr uint8_t kTolud = 0xB0;   // top of low usable DRAM, bits 15:4 = address bits 31:20

// ICH9 LPC bridge, device 31 function 0.
constexpr uint16_t kLpcDeviceId = 0x2918;
constexpr uint8_t kPmbase = 0x40;    // 32 bits, base in 15:7, bit 0 reads 1 (I/O space)
constexpr uint8_t kAcpiCntl = 0x44;  // bit 7 ACPI_EN, 2:0 SCI IRQ
constexpr uint8_t kAcpiCntlAcpiEn = 0x80;
constexpr uint8_t kGpiobase = 0x48;
constexpr uint8_t kGc = 0x4C;
constexpr uint8_t kPirqARoute = 0x60;  // PIRQA-D at 0x60-0x63, PIRQE-H at 0x68-0x6B
constexpr uint8_t kRcba = 0xF0;
constexpr uint16_t kPmBlockSize = 128;
}  // namespace q35

class Q35HostBridge : public PciFunction {
 public:
  explicit Q35HostBridge(uint16_t extTsegMbytes = q35::kExtTsegMbytesDefault)
      : PciFunction(0, 0), extTsegMbytes_(extTsegMbytes) {
    Reset();
  }
  void Reset() override;
  bool smramLocked() const { return (config_[q35::kSmram] & q35::kSmramDLck) != 0; }
  // The TSEG window as the device decodes it: the base register's bits 31:20, and the size its size code
  // names; for the extended code that is the machine's extended size, whatever firmware believes it to be.
  uint32_t tsegBase() const { return peek32(q35::kTsegmb) & 0xFFF00000; }
  uint64_t tsegBytes() const;

 protected:
  void writeByte(uint8_t offset, uint8_t value) override;
  void afterWrite(uint8_t offset, unsigned width) override;

 private:
  uint16_t extTsegMbytes_;
};

class Ich9Lpc : public PciFunction {
 public:
  explicit Ich9Lpc(Machine &machine) : PciFunction(31, 0), pm_(machine, q35::kPmBlockSize) { Reset(); }
  void Reset() override;
  PmIoBlock &pmBlock() { return pm_; }

 protected:
  void afterWrite(uint8_t offset, unsigned width) override;

 private:
  void updateDecode();
  PmIoBlock pm_;
};

}  // namespace hearth
