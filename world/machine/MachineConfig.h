// What a whole emulated machine is made of: chipset, memory, TPM, debug console, memory encryption, boot mode,
// and which PEI modules the platform carries. The boot and the tests build their machines from this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FwCfg.h"
#include "display/DisplayAdapter.h"
#include "tpm/TpmDevice.h"

namespace hearth {

enum class MachineType {
  Q35,  // Q35 MCH with the ICH9: TSEG SMRAM, PM block through the LPC bridge
  Pc,   // i440FX with the PIIX3/PIIX4: no TSEG, PM block through the PIIX4 PM function
};

enum class SevState {
  NoHypervisor,  // bare metal: CPUID reports no hypervisor
  Hypervisor,    // a guest without memory encryption
  Sev,           // SEV active, SEV-ES not: string I/O must be unrolled
  SevEs,         // SEV-ES active: the hypervisor emulates string I/O
};

struct MachineConfig {
  MachineType type = MachineType::Q35;
  uint64_t memoryBytes = 2ULL << 30;
  TpmModel tpm = TpmModel::None;
  TpmGrant tpmGrant;
  bool debugConsole = true;
  bool reportConsole = true;  // the second isa-debugcon, at 0x403, that the report module writes to
  SevState sev = SevState::Hypervisor;
  uint32_t bootMode = 0x00;  // BOOT_WITH_FULL_CONFIGURATION
  // PEI modules dispatched after TokenVault and HearthPlatform, in order; absent means the platform's modules,
  // of which the PEI core dispatches those the machine type meets the conditions of (defaultPeiModules); empty
  // means none.
  std::optional<std::vector<std::string>> peiModules;
  // The files the fw_cfg device serves besides its own items, as `-fw_cfg name=...` gives them to QEMU.
  std::vector<FwCfgFile> fwCfgFiles;
  // The Q35's extended TSEG size in MiB, as `-global mch.extended-tseg-mbytes=N` sets it; 0 for none, as machine
  // types before it (such as pc-q35-2.9) have.
  uint16_t tsegMegabytes = 16;
  // QEMU's standard VGA (`-vga std`) and its video memory (`-device VGA,vgamem_mb=N`); 0 means no adapter. The
  // adapter may instead be bochs-display (`-device bochs-display,vgamem=N`) or virtio-vga (8 MiB), in the same slot.
  uint64_t stdVgaMemoryBytes = 0;
  bochs_vga::Adapter displayAdapter = bochs_vga::Adapter::StdVga;
  // QEMU's ramfb (`-device ramfb`): the fw_cfg file etc/ramfb, which names a framebuffer in RAM.
  bool ramfb = false;

  std::vector<std::string> dispatchedModules() const;
};

// Where QEMU puts the `-vga std` adapter: the first free slot of bus 0, after the ICH9 on q35 (00:01.0) and
// after the PIIX3 at 00:01 on pc (00:02.0).
uint8_t stdVgaSlot(MachineType type);

// The platform's modules whose dependency expressions the machine type can meet: an i440FX platform has no TSEG,
// so HearthPlatform installs no HEARTH_Q35_PLATFORM_PPI there and SmramGate is not dispatched.
std::vector<std::string> defaultPeiModules(MachineType type);

const char *machineTypeName(MachineType type);
const char *sevStateName(SevState state);

// Memory below 4 GiB as the platform splits RAM around its PCI hole.
uint64_t lowMemoryBytes(MachineType type, uint64_t memoryBytes);

}  // namespace hearth
