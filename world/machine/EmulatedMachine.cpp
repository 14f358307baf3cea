// Builds the devices and processor answers that a MachineConfig names.
#include "EmulatedMachine.h"

namespace hearth {

namespace {
// Assembles one machine in its constructor: the chipset's PCI functions, then the optional
// display, CMOS, TPM, fw_cfg and consoles, and last the CPUID and MSR answers. The devices share
// one Machine, on which they answer, while this class owns them. The configuration decides which
// pointers are filled, and the accessors choose by testing them for null.
constexpr uint32_t kCpuidHypervisorPresent = 1u << 31;  // leaf 1 ECX
constexpr uint32_t kCpuidMemoryEncryptionLeaf = 0x8000001F;
constexpr uint32_t kCpuidSevSupported = 1u << 1;  // memory-encryption leaf EAX
constexpr uint32_t kCpuidSevEsSupported = 1u << 3;
constexpr uint32_t kMsrSevStatus = 0xC0010131;
constexpr uint64_t kSevStatusSev = 0x1;
constexpr uint64_t kSevStatusSevEs = 0x2;
}  // namespace

EmulatedMachine::EmulatedMachine(const MachineConfig &config)
    : config_(config), low_(hearth::lowMemoryBytes(config.type, config.memoryBytes)) {
  pci_ = std::make_unique<PciHost>(machine_);
  // Exactly one chipset family is built; hostBridge(), pmFunction() and pmBlock() rely on the
  // other family's pointers staying null.
  if (config_.type == MachineType::Q35) {
    q35_ = std::make_unique<Q35HostBridge>(config_.tsegMegabytes);
    ich9_ = std::make_unique<Ich9Lpc>(machine_);
    pci_->attach(q35_.get());
    pci_->attach(ich9_.get());
  } else {
    i440fx_ = std::make_unique<I440fxHostBridge>();
    piix3_ = std::make_unique<Piix3Isa>();
    piix4_ = std::make_unique<Piix4Pm>(machine_);
    pci_->attach(i440fx_.get());
    pci_->attach(piix3_.get());
    pci_->attach(piix4_.get());
  }
  // Zero bytes of video memory means no VGA function at all, and stdVga() then returns null.
  if (config_.stdVgaMemoryBytes != 0) {
    stdVga_ = std::make_unique<BochsVga>(machine_, stdVgaSlot(config_.type), config_.stdVgaMemoryBytes,
                                         config_.displayAdapter, config_.type == MachineType::Q35);
    pci_->attach(stdVga_.get());
  }
  cmos_ = std::make_unique<Cmos>(machine_, low_, config_.memoryBytes - low_);
  // QEMU answers memory that nothing decodes with zeros (unassigned ports still read all ones).
  machine_.setUnclaimedMemoryValue(0);
  switch (config_.tpm) {
    case TpmModel::None:
      break;
    case TpmModel::Floating:
      tpmFloating_ = std::make_unique<FloatingTpmWindow>(machine_);
      break;
    case TpmModel::Tis13:
      tpmFifo_ = std::make_unique<TpmFifoDevice>(machine_, false, config_.tpmGrant);
      break;
    case TpmModel::Fifo:
      tpmFifo_ = std::make_unique<TpmFifoDevice>(machine_, true, config_.tpmGrant);
      break;
    case TpmModel::Crb:
      tpmCrb_ = std::make_unique<TpmCrbDevice>(machine_, false, config_.tpmGrant);
      break;
    case TpmModel::CrbIdleBypass:
      tpmCrb_ = std::make_unique<TpmCrbDevice>(machine_, true, config_.tpmGrant);
      break;
  }
  fwCfg_ = std::make_unique<FwCfgDevice>(machine_, config_.memoryBytes);
  for (const FwCfgFile &file : config_.fwCfgFiles) fwCfg_->addFile(file.name, file.data);
  // Ramfb takes a reference to the fw_cfg device, so that device has to exist first.
  if (config_.ramfb) ramfb_ = std::make_unique<Ramfb>(machine_, *fwCfg_);
  serial_ = std::make_unique<Uart16550>(machine_);
  if (config_.debugConsole) console_ = std::make_unique<DebugConsole>(machine_);
  if (config_.reportConsole) reportConsole_ = std::make_unique<DebugConsole>(machine_, DebugConsole::kReportPort);
  setUpProcessor();
}

// Members are destroyed in reverse order of declaration, so the devices go before machine_, on
// which destructors such as those of Cmos and DebugConsole still call releaseDevice. Keep machine_
// declared ahead of them.
EmulatedMachine::~EmulatedMachine() = default;

void EmulatedMachine::setUpProcessor() {
  // Every state but NoHypervisor counts as a guest, so a guest without SEV still sets the
  // hypervisor bit.
  bool guest = config_.sev != SevState::NoHypervisor;
  bool sev = config_.sev == SevState::Sev || config_.sev == SevState::SevEs;
  machine_.setCpuid(0x00000000, {0x0000000D, 0, 0, 0});
  machine_.setCpuid(0x00000001, {0x00800F12, 0, guest ? kCpuidHypervisorPresent : 0u, 0});
  // A QEMU guest lists leaves up to 0x8000000A, and the memory-encryption leaf only when it offers SEV.
  uint32_t maxExtended = sev ? kCpuidMemoryEncryptionLeaf : guest ? 0x8000000Au : 0x80000008u;
  // EAX of this leaf is the highest extended leaf: 0x8000001F with SEV, 0x8000000A for another
  // guest, 0x80000008 without a hypervisor. Software checks it before asking for the
  // memory-encryption leaf, so the two must agree.
  machine_.setCpuid(0x80000000, {maxExtended, 0, 0, 0});
  // Both capability bits are set for Sev and SevEs alike; the status MSR tells them apart, reading
  // 1 for Sev and 3 for SevEs.
  if (sev) machine_.setCpuid(kCpuidMemoryEncryptionLeaf, {kCpuidSevSupported | kCpuidSevEsSupported, 0, 0, 0});
  // The status register exists only where SEV does; reading it elsewhere faults.
  if (config_.sev == SevState::Sev) machine_.setMsr(kMsrSevStatus, kSevStatusSev);
  if (config_.sev == SevState::SevEs) machine_.setMsr(kMsrSevStatus, kSevStatusSev | kSevStatusSevEs);
}

PciFunction &EmulatedMachine::hostBridge() {
  if (q35_) return *q35_;
  return *i440fx_;
}

PciFunction &EmulatedMachine::pmFunction() {
  if (ich9_) return *ich9_;
  return *piix4_;
}

PmIoBlock &EmulatedMachine::pmBlock() { return ich9_ ? ich9_->pmBlock() : piix4_->pmBlock(); }

// Null when there is no TPM and also for the Floating model, which fills neither of these
// pointers.
const LocalityArbiter *EmulatedMachine::tpmArbiter() const {
  if (tpmFifo_) return &tpmFifo_->arbiter();
  if (tpmCrb_) return &tpmCrb_->arbiter();
  return nullptr;
}

}  // namespace hearth
