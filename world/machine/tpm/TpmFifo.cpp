// The FIFO (TIS) register interface of a TPM: TIS 1.3 and the TPM 2.0 platform profile's FIFO interface.
#include "TpmDevice.h"

namespace hearth {

namespace {
// Capability low bits: data-available, status-valid, locality-change and command-ready interrupts, level-low
// interrupts, transfers of up to 64 bytes.
constexpr uint32_t kCapabilityFeatures = 0x00000697;
constexpr uint32_t kCapabilityVersionTis13 = 2u << 28;
constexpr uint32_t kCapabilityVersionPtp = 3u << 28;
// Interface identifier of the FIFO interface as swtpm behind QEMU shows it: type 0, version 0, locality
// support (bit 8), legacy transfer sizes (12:11 = 0), FIFO supported (bit 13), FIFO selected (18:17 = 0).
constexpr uint32_t kInterfaceIdFifo = 0x00002100;
constexpr uint32_t kDidVid = 0x00011014;
constexpr uint32_t kStatusIdle = 0x00004080;  // stsValid, burst count 0x40
constexpr uint32_t kIntEnableReset = 0x00000008;
constexpr uint32_t kIntEnableWritable = 0x8000009F;
}  // namespace

TpmFifoDevice::TpmFifoDevice(Machine &machine, bool ptp, TpmGrant grant)
    : TpmWindow(machine), ptp_(ptp), arbiter_(grant) {
  Reset();
}

void TpmFifoDevice::Reset() {
  arbiter_.Reset();
  intEnable_.fill(kIntEnableReset);
  intVector_.fill(0);
}

uint32_t TpmFifoDevice::readDword(unsigned locality, uint32_t offset) {
  bool active = arbiter_.active() == locality;
  switch (offset) {
    case kAccess: {
      uint8_t access = kAccessRegValid | kAccessEstablishment;
      if (active) access |= kAccessActiveLocality;
      if (arbiter_.seized(locality)) access |= kAccessBeenSeized;
      if (arbiter_.anyOtherPending(locality)) access |= kAccessPendingRequest;
      if (arbiter_.pending(locality)) access |= kAccessRequestUse;
      return access;
    }
    case kIntEnable:
      return intEnable_[locality];
    case kIntVector:
      return intVector_[locality];
    case kIntStatus:
      return 0;
    case kIntfCapability:
      return kCapabilityFeatures | (ptp_ ? kCapabilityVersionPtp : kCapabilityVersionTis13);
    case kSts:
      return active ? kStatusIdle : 0xFFFFFFFF;
    case kDataFifo:
      return active ? 0 : 0xFFFFFFFF;
    // TIS 1.3 has no interface identifier: the register reads as unimplemented, all ones.
    case kInterfaceId:
      return ptp_ ? kInterfaceIdFifo : 0xFFFFFFFF;
    case kDidVid:
      return kDidVid;
    case kRid:
      return 0x01;
    default:
      return 0xFFFFFFFF;
  }
}

uint32_t TpmFifoDevice::memoryRead(uint64_t address, unsigned width) {
  unsigned locality = localityOf(address);
  uint32_t offset = offsetOf(address);
  uint32_t lane = offset & 3;
  if (offset == kAccess) arbiter_.poll(locality);
  uint32_t value = readDword(locality, offset - lane) >> (8 * lane);
  return width >= 4 ? value : value & ((1u << (8 * width)) - 1);
}

void TpmFifoDevice::writeAccess(unsigned locality, uint8_t value) {
  if ((value & kAccessActiveLocality) != 0) arbiter_.relinquish(locality);
  if ((value & kAccessBeenSeized) != 0) arbiter_.clearSeized(locality);
  if ((value & kAccessSeize) != 0) arbiter_.seize(locality);
  if ((value & kAccessRequestUse) != 0) arbiter_.request(locality);
}

void TpmFifoDevice::memoryWrite(uint64_t address, unsigned width, uint32_t value) {
  unsigned locality = localityOf(address);
  uint32_t offset = offsetOf(address);
  uint32_t lane = offset & 3;
  uint32_t dword = offset - lane;
  uint32_t shifted = value << (8 * lane);
  uint32_t byteMask = (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << (8 * lane);
  switch (dword) {
    case kAccess:
      if (lane == 0) writeAccess(locality, static_cast<uint8_t>(value));
      break;
    case kIntEnable:
      intEnable_[locality] =
          (intEnable_[locality] & ~(byteMask & kIntEnableWritable)) | (shifted & byteMask & kIntEnableWritable);
      break;
    case kIntVector:
      if (lane == 0) intVector_[locality] = static_cast<uint8_t>(value & 0x0F);
      break;
    default:
      break;  // status, FIFO and the read-only registers take no part in locality handling
  }
}

}  // namespace hearth
