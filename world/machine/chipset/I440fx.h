// The i440FX chipset as firmware sees it: the PMC host bridge (00:00.0), the PIIX3 ISA bridge (00:01.0)
// and the PIIX4 power-management function (00:01.3).
#pragma once

#include "../PciBus.h"
#include "PmIoBlock.h"

namespace hearth {

namespace i440fx {
constexpr uint16_t kDeviceId = 0x1237;
constexpr uint8_t kPmccfg = 0x50;
constexpr uint8_t kPam0 = 0x59;  // PAM0-PAM6 at 0x59-0x5F
constexpr uint8_t kDrb0 = 0x60;  // DRB0-DRB7 at 0x60-0x67
constexpr uint8_t kSmram = 0x72;

constexpr uint16_t kIsaDeviceId = 0x7000;

// PIIX4 power management, device 1 function 3.
constexpr uint16_t kPmDeviceId = 0x7113;
constexpr uint8_t kPmba = 0x40;       // 32 bits, base in 15:6, bit 0 reads 1 (I/O space)
constexpr uint8_t kPmregmisc = 0x80;  // bit 0 PMIOSE: PM I/O space enable
constexpr uint8_t kPmregmiscPmiose = 0x01;
constexpr uint8_t kSmbba = 0x90;
constexpr uint8_t kSmbhstcfg = 0xD2;
constexpr uint16_t kPmBlockSize = 64;
}  // namespace i440fx

class I440fxHostBridge : public PciFunction {
 public:
  I440fxHostBridge() : PciFunction(0, 0) { Reset(); }
  void Reset() override;

 protected:
  void writeByte(uint8_t offset, uint8_t value) override;
};

class Piix3Isa : public PciFunction {
 public:
  Piix3Isa() : PciFunction(1, 0) { Reset(); }
  void Reset() override;
};

class Piix4Pm : public PciFunction {
 public:
  explicit Piix4Pm(Machine &machine) : PciFunction(1, 3), pm_(machine, i440fx::kPmBlockSize) { Reset(); }
  void Reset() override;
  PmIoBlock &pmBlock() { return pm_; }

 protected:
  void afterWrite(uint8_t offset, unsigned width) override;

 private:
  PmIoBlock pm_;
};

}  // namespace hearth
