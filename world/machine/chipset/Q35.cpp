// Q35 MCH and ICH9 LPC configuration registers, reset values, SMRAM lock and PM decode.
#include "Q35.h"

namespace hearth {

using namespace q35;

void Q35HostBridge::Reset() {
  clearSpace();
  setHeader(0x8086, kDeviceId, 0x02, 0x060000, 0x00);
  set16(0x04, 0x0006, 0x0000);  // memory and bus-master enable are hard-wired on
  set16(0x06, 0x0090, 0x0000);
  set16(0x2C, 0x0000, 0xFFFF);  // subsystem IDs: write-once in the datasheet, writable here
  set16(0x2E, 0x0000, 0xFFFF);
  set16(kExtTsegMbytes, kExtTsegMbytesQuery, 0xFFFF);
  set16(kGgc, 0x0000, 0x0FF2);  // IVD (bit 1), GMS (7:4), GGMS (11:8)
  set32(kDeven, 0x000003DB, 0x000003DB);
  set32(kPciexbar, 0x00000000, 0xFC000007);
  set32(kPciexbar + 4, 0x00000000, 0x0000000F);
  set8(kPam0, 0x00, 0x30);
  for (uint8_t pam = kPam0 + 1; pam <= kPam0 + 6; ++pam) set8(pam, 0x00, 0x33);
  set8(kSmram, kSmramCBaseSeg, kSmramDOpen | kSmramDCls | kSmramDLck | kSmramGSmrame);
  set8(kEsmramc, kEsmramcSmCacheL1L2, kEsmramcHSmrame | kEsmramcTsegSz | kEsmramcTEn);
  set16(kTom, 0x0001, 0x01FF);
  set16(kTouud, 0x0000, 0xFFFF);
  set32(kGbsm, 0x00000000, 0xFFF00000);
  set32(kBgsm, 0x00000000, 0xFFF00000);
  set32(kTsegmb, 0x00000000, 0xFFFFFFFF);  // bits 19:0 hold what is written and mean nothing
  set16(kTolud, 0x0000, 0xFFF0);
}

uint64_t Q35HostBridge::tsegBytes() const {
  switch (config_[kEsmramc] & kEsmramcTsegSz) {
    case kEsmramcTsegSz1M:
      return 1ULL << 20;
    case kEsmramcTsegSz2M:
      return 2ULL << 20;
    case kEsmramcTsegSz8M:
      return 8ULL << 20;
    default:
      return static_cast<uint64_t>(extTsegMbytes_) << 20;
  }
}

// The size answers the query value only: any other value written stays as written and sizes nothing.
void Q35HostBridge::afterWrite(uint8_t offset, unsigned width) {
  if (extTsegMbytes_ != 0 && offset < kExtTsegMbytes + 2 && offset + width > kExtTsegMbytes &&
      peek16(kExtTsegMbytes) == kExtTsegMbytesQuery)
    poke16(kExtTsegMbytes, extTsegMbytes_);
}

// Once D_LCK is set, the SMRAM controls are fixed until reset: ESMRAMC takes no writes at all and SMRAMC only
// D_CLS, so SMM code can still reach data hidden behind SMRAM. The lock covers nothing else: the TSEG base and
// the memory layout registers stay writable, as they do on QEMU's Q35.
void Q35HostBridge::writeByte(uint8_t offset, uint8_t value) {
  if (offset == kSmram) {
    uint8_t old = config_[kSmram];
    if ((old & kSmramDLck) != 0) {
      config_[kSmram] = static_cast<uint8_t>((old & ~kSmramDCls) | (value & kSmramDCls));
      return;
    }
    PciFunction::writeByte(offset, value);
    // Setting the lock closes SMRAM to non-SMM code at once: D_OPEN drops to 0 and stays there.
    if ((config_[kSmram] & kSmramDLck) != 0) config_[kSmram] &= static_cast<uint8_t>(~kSmramDOpen);
    return;
  }
  if (offset == kEsmramc) {
    if (!smramLocked()) PciFunction::writeByte(offset, value);
    // E_SMERR is a status bit, cleared by writing one, lock or no lock.
    if ((value & kEsmramcESmerr) != 0) config_[offset] &= static_cast<uint8_t>(~kEsmramcESmerr);
    return;
  }
  PciFunction::writeByte(offset, value);
}

void Ich9Lpc::Reset() {
  clearSpace();
  setHeader(0x8086, kLpcDeviceId, 0x02, 0x060100, 0x80);  // multi-function: SATA and SMBus follow
  set16(0x04, 0x0007, 0x0000);
  set16(0x06, 0x0210, 0x0000);
  set32(kPmbase, 0x00000001, 0x0000FF80);
  set8(kAcpiCntl, 0x00, kAcpiCntlAcpiEn | 0x07);
  set32(kGpiobase, 0x00000001, 0x0000FFC0);
  set8(kGc, 0x00, 0x10);
  for (uint8_t i = 0; i < 4; ++i) {
    set8(kPirqARoute + i, 0x80, 0x8F);
    set8(kPirqARoute + 8 + i, 0x80, 0x8F);
  }
  set32(kRcba, 0x00000000, 0xFFFFC001);
  pm_.Reset();
}

void Ich9Lpc::afterWrite(uint8_t offset, unsigned width) {
  unsigned end = offset + width;
  if ((offset < kPmbase + 4 && end > kPmbase) || (offset <= kAcpiCntl && end > kAcpiCntl)) updateDecode();
}

void Ich9Lpc::updateDecode() {
  pm_.decode((config_[kAcpiCntl] & kAcpiCntlAcpiEn) != 0, static_cast<uint16_t>(peek32(kPmbase) & 0xFF80));
}

}  // namespace hearth
