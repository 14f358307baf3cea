// TPM devices at the register window 0xFED40000 (five 4 KiB locality pages) in the models a platform may show:
// TIS 1.3 and TPM 2.0 FIFO interfaces, the CRB interface, and a window that floats to all ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "../Machine.h"

namespace hearth {

enum class TpmModel {
  None,           // no TPM: nothing decodes the window, which reads zeros as unassigned memory does on QEMU
  Floating,       // no TPM on a bus that floats: every read of the window is all ones
  Tis13,          // FIFO interface of TIS 1.3: no interface identifier register, capability version 010b
  Fifo,           // FIFO interface of the TPM 2.0 platform profile: capability version 011b
  Crb,            // command-response buffer interface, without idle bypass
  CrbIdleBypass,  // command-response buffer interface that can skip the idle state
};

const char *tpmModelName(TpmModel model);

// How a device answers a locality request: at once, after the status has been read n times, or never.
struct TpmGrant {
  static constexpr uint32_t kNever = 0xFFFFFFFF;
  uint32_t afterPolls = 0;
};

// Arbitration among the five localities, shared by both interfaces. A request is granted when no locality is
// active and the requester has read its status register `afterPolls` times since the request.
class LocalityArbiter {
 public:
  static constexpr unsigned kLocalities = 5;

  explicit LocalityArbiter(TpmGrant grant) : grant_(grant) {}
  void Reset();

  void request(unsigned locality);
  void relinquish(unsigned locality);
  void seize(unsigned locality);
  void clearSeized(unsigned locality) { seized_[locality] = false; }
  // A read of the locality's grant status: may complete a delayed grant before the value is formed.
  void poll(unsigned locality);

  std::optional<unsigned> active() const { return active_; }
  bool pending(unsigned locality) const { return pending_[locality]; }
  bool anyOtherPending(unsigned locality) const;
  bool seized(unsigned locality) const { return seized_[locality]; }
  // Reads of locality 0's grant status since its last request.
  uint64_t pollsSinceRequest(unsigned locality) const { return polls_[locality]; }

 private:
  void grantNext();

  TpmGrant grant_;
  std::optional<unsigned> active_;
  std::array<bool, kLocalities> pending_{};
  std::array<bool, kLocalities> seized_{};
  std::array<uint64_t, kLocalities> polls_{};
};

// The window itself: claims 0xFED40000-0xFED44FFF on the memory bus for as long as it lives.
class TpmWindow : public MemoryDevice {
 public:
  static constexpr uint64_t kBase = 0xFED40000;
  static constexpr uint64_t kLocalitySize = 0x1000;
  static constexpr uint64_t kLast = kBase + LocalityArbiter::kLocalities * kLocalitySize - 1;

  explicit TpmWindow(Machine &machine);
  ~TpmWindow() override;
  virtual void Reset() = 0;

 protected:
  static unsigned localityOf(uint64_t address) { return static_cast<unsigned>((address - kBase) / kLocalitySize); }
  static uint32_t offsetOf(uint64_t address) { return static_cast<uint32_t>((address - kBase) % kLocalitySize); }

  Machine &machine_;
};

class FloatingTpmWindow : public TpmWindow {
 public:
  using TpmWindow::TpmWindow;
  void Reset() override {}
  uint32_t memoryRead(uint64_t, unsigned) override { return 0xFFFFFFFF; }
  void memoryWrite(uint64_t, unsigned, uint32_t) override {}
};

// FIFO (TIS) register interface: access register, interrupt and capability registers, status, data FIFO and
// interface identifier per locality page.
class TpmFifoDevice : public TpmWindow {
 public:
  // Register offsets within a locality page.
  static constexpr uint32_t kAccess = 0x00;
  static constexpr uint32_t kIntEnable = 0x08;
  static constexpr uint32_t kIntVector = 0x0C;
  static constexpr uint32_t kIntStatus = 0x10;
  static constexpr uint32_t kIntfCapability = 0x14;
  static constexpr uint32_t kSts = 0x18;
  static constexpr uint32_t kDataFifo = 0x24;
  static constexpr uint32_t kInterfaceId = 0x30;
  static constexpr uint32_t kDidVid = 0xF00;
  static constexpr uint32_t kRid = 0xF04;
  // TPM_ACCESS bits.
  static constexpr uint8_t kAccessEstablishment = 0x01;
  static constexpr uint8_t kAccessRequestUse = 0x02;
  static constexpr uint8_t kAccessPendingRequest = 0x04;
  static constexpr uint8_t kAccessSeize = 0x08;
  static constexpr uint8_t kAccessBeenSeized = 0x10;
  static constexpr uint8_t kAccessActiveLocality = 0x20;
  static constexpr uint8_t kAccessRegValid = 0x80;

  // ptp: the TPM 2.0 platform profile's FIFO interface; otherwise TIS 1.3.
  TpmFifoDevice(Machine &machine, bool ptp, TpmGrant grant);
  void Reset() override;
  const LocalityArbiter &arbiter() const { return arbiter_; }

  uint32_t memoryRead(uint64_t address, unsigned width) override;
  void memoryWrite(uint64_t address, unsigned width, uint32_t value) override;

 private:
  uint32_t readDword(unsigned locality, uint32_t offset);
  void writeAccess(unsigned locality, uint8_t value);

  bool ptp_;
  LocalityArbiter arbiter_;
  std::array<uint32_t, LocalityArbiter::kLocalities> intEnable_{};
  std::array<uint8_t, LocalityArbiter::kLocalities> intVector_{};
};

// Command-response buffer interface: locality state, control and status, interface identifier and the
// control area per locality page.
class TpmCrbDevice : public TpmWindow {
 public:
  static constexpr uint32_t kLocState = 0x00;
  static constexpr uint32_t kLocCtrl = 0x08;
  static constexpr uint32_t kLocSts = 0x0C;
  static constexpr uint32_t kIntfId = 0x30;  // 64 bits
  static constexpr uint32_t kCtrlExt = 0x38;
  static constexpr uint32_t kCtrlReq = 0x40;
  static constexpr uint32_t kCtrlSts = 0x44;
  static constexpr uint32_t kCtrlCancel = 0x48;
  static constexpr uint32_t kCtrlStart = 0x4C;
  static constexpr uint32_t kCtrlIntEnable = 0x50;
  static constexpr uint32_t kCtrlIntSts = 0x54;
  static constexpr uint32_t kCtrlCmdSize = 0x58;
  static constexpr uint32_t kCtrlCmdLaddr = 0x5C;
  static constexpr uint32_t kCtrlCmdHaddr = 0x60;
  static constexpr uint32_t kCtrlRspSize = 0x64;
  static constexpr uint32_t kCtrlRspAddr = 0x68;  // 64 bits
  static constexpr uint32_t kDataBuffer = 0x80;
  // TPM_LOC_STATE bits.
  static constexpr uint32_t kLocStateEstablished = 0x01;
  static constexpr uint32_t kLocStateAssigned = 0x02;
  static constexpr uint32_t kLocStateRegValid = 0x80;
  // TPM_LOC_CTRL bits.
  static constexpr uint32_t kLocCtrlRequestAccess = 0x01;
  static constexpr uint32_t kLocCtrlRelinquish = 0x02;
  static constexpr uint32_t kLocCtrlSeize = 0x04;
  static constexpr uint32_t kLocCtrlResetEstablishment = 0x08;
  // TPM_LOC_STS bits.
  static constexpr uint32_t kLocStsGranted = 0x01;
  static constexpr uint32_t kLocStsBeenSeized = 0x02;
  // TPM_CRB_INTF_ID bits.
  static constexpr uint32_t kIntfIdCapIdleBypass = 1u << 9;

  TpmCrbDevice(Machine &machine, bool idleBypass, TpmGrant grant);
  void Reset() override;
  const LocalityArbiter &arbiter() const { return arbiter_; }

  uint32_t memoryRead(uint64_t address, unsigned width) override;
  void memoryWrite(uint64_t address, unsigned width, uint32_t value) override;

 private:
  uint32_t readDword(unsigned locality, uint32_t offset);
  void writeDword(unsigned locality, uint32_t offset, uint32_t value, uint32_t byteMask);

  bool idleBypass_;
  LocalityArbiter arbiter_;
  bool established_ = true;
  std::array<uint32_t, 0x80 / 4> control_{};
};

}  // namespace hearth
