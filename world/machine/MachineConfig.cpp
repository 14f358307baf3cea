// Names, defaults and the memory split of a machine configuration.
#include "MachineConfig.h"

#include "imagetools/PlatformModules.h"

namespace hearth {

std::vector<std::string> defaultPeiModules(MachineType type) {
  return platform::machineModulesFor(type == MachineType::Q35);
}

std::vector<std::string> MachineConfig::dispatchedModules() const {
  return peiModules ? *peiModules : defaultPeiModules(type);
}

const char *machineTypeName(MachineType type) { return type == MachineType::Q35 ? "q35" : "pc"; }

const char *sevStateName(SevState state) {
  switch (state) {
    case SevState::NoHypervisor:
      return "none";
    case SevState::Hypervisor:
      return "hypervisor";
    case SevState::Sev:
      return "sev";
    case SevState::SevEs:
      return "sev-es";
  }
  return "?";
}

uint8_t stdVgaSlot(MachineType type) { return type == MachineType::Q35 ? 1 : 2; }

uint64_t lowMemoryBytes(MachineType type, uint64_t memoryBytes) {
  // The Q35 keeps 2 GiB below its PCI hole once RAM reaches 2.75 GiB; the i440FX keeps 3 GiB once RAM
  // reaches 3.5 GiB. Anything smaller fits below 4 GiB whole.
  if (type == MachineType::Q35) return memoryBytes >= 0xB0000000ULL ? 0x80000000ULL : memoryBytes;
  return memoryBytes >= 0xE0000000ULL ? 0xC0000000ULL : memoryBytes;
}

}  // namespace hearth
