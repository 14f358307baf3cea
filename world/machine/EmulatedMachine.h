// A whole machine built from a MachineConfig: the Machine's buses with the chipset, CMOS, fw_cfg, TPM, the serial
// port and the two debug consoles on them, and the processor's CPUID and MSR answers.
#pragma once

#include <memory>
#include <string>

#include "Cmos.h"
#include "DebugConsole.h"
#include "FwCfg.h"
#include "Machine.h"
#include "MachineConfig.h"
#include "PciBus.h"
#include "Uart16550.h"
#include "chipset/I440fx.h"
#include "chipset/Q35.h"
#include "display/BochsVga.h"
#include "display/Ramfb.h"
#include "tpm/TpmDevice.h"

namespace hearth {

class EmulatedMachine {
 public:
  explicit EmulatedMachine(const MachineConfig &config);
  ~EmulatedMachine();
  EmulatedMachine(const EmulatedMachine &) = delete;
  EmulatedMachine &operator=(const EmulatedMachine &) = delete;

  const MachineConfig &config() const { return config_; }
  Machine &machine() { return machine_; }
  void makeCurrent() { machine_.makeCurrent(); }

  PciHost &pci() { return *pci_; }
  PciFunction &hostBridge();
  // The function that owns the PM block: the ICH9 LPC bridge or the PIIX4 PM function.
  PciFunction &pmFunction();
  PmIoBlock &pmBlock();
  Q35HostBridge *q35() { return q35_.get(); }
  Ich9Lpc *ich9() { return ich9_.get(); }
  I440fxHostBridge *i440fx() { return i440fx_.get(); }
  Piix4Pm *piix4() { return piix4_.get(); }
  Cmos &cmos() { return *cmos_; }
  BochsVga *stdVga() { return stdVga_.get(); }
  Ramfb *ramfb() { return ramfb_.get(); }

  TpmFifoDevice *tpmFifo() { return tpmFifo_.get(); }
  TpmCrbDevice *tpmCrb() { return tpmCrb_.get(); }
  // The arbiter of whichever TPM interface is present, if any.
  const LocalityArbiter *tpmArbiter() const;

  DebugConsole *console() { return console_.get(); }
  std::string consoleText() const { return console_ ? console_->text() : std::string(); }
  DebugConsole *reportConsole() { return reportConsole_.get(); }
  std::string reportText() const { return reportConsole_ ? reportConsole_->text() : std::string(); }
  FwCfgDevice &fwCfg() { return *fwCfg_; }
  // COM1, which QEMU gives both chipsets.
  Uart16550 &serial() { return *serial_; }

  uint64_t lowMemoryBytes() const { return low_; }
  uint64_t highMemoryBytes() const { return config_.memoryBytes - low_; }

 private:
  void setUpProcessor();

  MachineConfig config_;
  uint64_t low_;
  Machine machine_;
  std::unique_ptr<PciHost> pci_;
  std::unique_ptr<Q35HostBridge> q35_;
  std::unique_ptr<Ich9Lpc> ich9_;
  std::unique_ptr<I440fxHostBridge> i440fx_;
  std::unique_ptr<Piix3Isa> piix3_;
  std::unique_ptr<Piix4Pm> piix4_;
  std::unique_ptr<Cmos> cmos_;
  std::unique_ptr<BochsVga> stdVga_;
  std::unique_ptr<FloatingTpmWindow> tpmFloating_;
  std::unique_ptr<TpmFifoDevice> tpmFifo_;
  std::unique_ptr<TpmCrbDevice> tpmCrb_;
  std::unique_ptr<FwCfgDevice> fwCfg_;
  std::unique_ptr<Ramfb> ramfb_;
  std::unique_ptr<Uart16550> serial_;
  std::unique_ptr<DebugConsole> console_;
  std::unique_ptr<DebugConsole> reportConsole_;
};

}  // namespace hearth
