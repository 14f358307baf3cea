// The command-response buffer (CRB) register interface of a TPM 2.0 device.
#include "TpmDevice.h"

namespace hearth {

namespace {
// Interface identifier as swtpm behind QEMU shows it: type 1 (CRB), version 1, no locality support (bit 8
// clear), 64-byte transfers (12:11), CRB supported (bit 14), CRB selected (18:17 = 01b).
constexpr uint32_t kIntfIdCrb = 0x00000011 | (3u << 11) | (1u << 14) | (1u << 17);
constexpr uint32_t kDidVid = 0x00011014;
constexpr uint32_t kCtrlReqCmdReady = 0x01;
constexpr uint32_t kCtrlReqGoIdle = 0x02;
constexpr uint32_t kCtrlStsTpmIdle = 0x02;
constexpr uint32_t kBufferSize = TpmWindow::kLocalitySize - TpmCrbDevice::kDataBuffer;
}  // namespace

TpmCrbDevice::TpmCrbDevice(Machine &machine, bool idleBypass, TpmGrant grant)
    : TpmWindow(machine), idleBypass_(idleBypass), arbiter_(grant) {
  Reset();
}

void TpmCrbDevice::Reset() {
  arbiter_.Reset();
  established_ = true;
  control_.fill(0);
  control_[kCtrlSts / 4] = kCtrlStsTpmIdle;
  control_[kCtrlCmdSize / 4] = kBufferSize;
  control_[kCtrlCmdLaddr / 4] = static_cast<uint32_t>(kBase + kDataBuffer);
  control_[kCtrlRspSize / 4] = kBufferSize;
  control_[kCtrlRspAddr / 4] = static_cast<uint32_t>(kBase + kDataBuffer);
}

uint32_t TpmCrbDevice::readDword(unsigned locality, uint32_t offset) {
  if (offset == kLocState) {
    // One state for all localities: which one, if any, holds the TPM.
    uint32_t state = kLocStateRegValid | (established_ ? kLocStateEstablished : 0);
    if (arbiter_.active()) state |= kLocStateAssigned | (*arbiter_.active() << 2);
    return state;
  }
  if (offset == kLocSts) {
    return (arbiter_.active() == locality ? kLocStsGranted : 0) | (arbiter_.seized(locality) ? kLocStsBeenSeized : 0);
  }
  if (offset == kIntfId) return kIntfIdCrb | (idleBypass_ ? kIntfIdCapIdleBypass : 0);
  if (offset == kIntfId + 4) return kDidVid;
  if (offset >= kCtrlExt && offset < kDataBuffer) return control_[offset / 4];
  return 0;  // LOC_CTRL is write-only; reserved space and the data buffer read zeros
}

uint32_t TpmCrbDevice::memoryRead(uint64_t address, unsigned width) {
  unsigned locality = localityOf(address);
  uint32_t offset = offsetOf(address);
  uint32_t lane = offset & 3;
  if (offset == kLocSts) arbiter_.poll(locality);
  uint32_t value = readDword(locality, offset - lane) >> (8 * lane);
  return width >= 4 ? value : value & ((1u << (8 * width)) - 1);
}

void TpmCrbDevice::writeDword(unsigned locality, uint32_t offset, uint32_t value, uint32_t byteMask) {
  if (offset == kLocCtrl) {
    if ((value & kLocCtrlRelinquish) != 0) arbiter_.relinquish(locality);
    if ((value & kLocCtrlSeize) != 0) arbiter_.seize(locality);
    if ((value & kLocCtrlRequestAccess) != 0) arbiter_.request(locality);
    if ((value & kLocCtrlResetEstablishment) != 0 && locality == 3) established_ = false;
    return;
  }
  if (offset == kCtrlReq) {
    // The request bits clear themselves once the TPM has moved to the state asked for.
    if (arbiter_.active() != locality) return;
    if ((value & kCtrlReqCmdReady) != 0) control_[kCtrlSts / 4] &= ~kCtrlStsTpmIdle;
    if ((value & kCtrlReqGoIdle) != 0) control_[kCtrlSts / 4] |= kCtrlStsTpmIdle;
    return;
  }
  if (offset == kCtrlSts || offset < kCtrlExt || offset >= kDataBuffer) return;
  uint32_t &slot = control_[offset / 4];
  slot = (slot & ~byteMask) | (value & byteMask);
}

void TpmCrbDevice::memoryWrite(uint64_t address, unsigned width, uint32_t value) {
  unsigned locality = localityOf(address);
  uint32_t offset = offsetOf(address);
  uint32_t lane = offset & 3;
  uint32_t byteMask = (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << (8 * lane);
  writeDword(locality, offset - lane, value << (8 * lane), byteMask);
}

}  // namespace hearth
