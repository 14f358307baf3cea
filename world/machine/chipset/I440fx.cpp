// i440FX PMC, PIIX3 ISA and PIIX4 PM configuration registers, reset values and PM decode.
#include "I440fx.h"

namespace hearth {

using namespace i440fx;

namespace {
constexpr uint8_t kSmramDLck = 0x10;
constexpr uint8_t kSmramDOpen = 0x40;
}  // namespace

void I440fxHostBridge::Reset() {
  clearSpace();
  setHeader(0x8086, kDeviceId, 0x02, 0x060000, 0x00);
  set16(0x04, 0x0006, 0x0000);
  set16(0x06, 0x0280, 0x0000);
  set16(kPmccfg, 0x0000, 0x0070);
  // PAM0 lets only bits 5:4 change, while PAM1-PAM6 each have two writable fields, hence mask
  // 0x33.
  for (uint8_t pam = kPam0; pam <= kPam0 + 6; ++pam) set8(pam, 0x00, pam == kPam0 ? 0x30 : 0x33);
  for (uint8_t drb = kDrb0; drb < kDrb0 + 8; ++drb) set8(drb, 0x01, 0xFF);
  set8(kSmram, 0x02, 0x78);
}

// Once D_LCK is set, the register ignores writes until Reset. The write that sets the lock also
// drops D_OPEN: 0x50 written over the reset value 0x02 leaves 0x12.
void I440fxHostBridge::writeByte(uint8_t offset, uint8_t value) {
  if (offset == kSmram && (config_[kSmram] & kSmramDLck) != 0) return;
  PciFunction::writeByte(offset, value);
  if (offset == kSmram && (config_[kSmram] & kSmramDLck) != 0) config_[kSmram] &= static_cast<uint8_t>(~kSmramDOpen);
}

void Piix3Isa::Reset() {
  clearSpace();
  setHeader(0x8086, kIsaDeviceId, 0x00, 0x060100, 0x80);  // multi-function: IDE, USB and PM follow
  set16(0x04, 0x0007, 0x0000);
  set16(0x06, 0x0200, 0x0000);
}

void Piix4Pm::Reset() {
  clearSpace();
  setHeader(0x8086, kPmDeviceId, 0x03, 0x068000, 0x00);
  set16(0x04, 0x0000, 0x0001);
  set16(0x06, 0x0280, 0x0000);
  set32(kPmba, 0x00000001, 0x0000FFC0);
  set8(kPmregmisc, 0x00, kPmregmiscPmiose);
  set32(kSmbba, 0x00000001, 0x0000FFF0);
  set8(kSmbhstcfg, 0x00, 0x0F);
  // Releases the I/O window, in step with the enable bit cleared above.
  pm_.Reset();
}

void Piix4Pm::afterWrite(uint8_t offset, unsigned width) {
  unsigned end = offset + width;
  // Overlap test, so partial writes count too: one byte at 0x41 ends at 0x42 and still touches
  // PMBA.
  if ((offset < kPmba + 4 && end > kPmba) || (offset <= kPmregmisc && end > kPmregmisc)) {
    // The mask strips the I/O space flag, so PMBA 0xB001 decodes at 0xB000.
    pm_.decode((config_[kPmregmisc] & kPmregmiscPmiose) != 0, static_cast<uint16_t>(peek32(kPmba) & 0xFFC0));
  }
}

}  // namespace hearth
