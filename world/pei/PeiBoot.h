// The PEI boot: TokenVault, the platform step, the machine's other modules, then the end of PEI; as steps for
// tests and as one call that returns everything a later phase or a report needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/DebugConsole.h"
#include "machine/VariableStore.h"
#include "pei/PeiFoundation.h"

namespace hearth {

// A token value the platform step writes through PCD_ACCESS_PPI, as the platform's own module would.
struct TokenSetting {
  enum class Width { Uint8, Uint16, Uint32, Uint64, Boolean, Pointer };
  std::optional<GuidBytes> space;  // absent: a plain token by its local number
  uint32_t number = 0;
  Width width = Width::Uint8;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;  // the buffer of a pointer write
};

struct PeiBootConfig {
  std::vector<uint8_t> databaseImage;  // the raw section of TokenVault's file: default image and SKU records
  std::vector<uint8_t> vpdRegion;      // mapped by the platform step, which points token 0x30006 at it
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  std::vector<TokenSetting> settings;
  std::vector<std::string> modules;             // dispatched after TokenVault and the platform step, in order
  std::map<std::string, GuidBytes> fileNames;   // FFS file names of those modules; derived from the name if absent
  uint32_t bootMode = 0;
  std::vector<FaultPlan> faults;  // armed before TokenVault runs
  size_t memoryBytes = 1 << 20;
  // The PEI memory, the boot volume and the VPD region at their addresses in the machine's memory map, as a boot
  // whose addresses are shown or compared needs; tests that make several boots at once leave them anywhere.
  bool physicalPlacement = false;
  VariableStore variables;
  bool endOfPei = true;
};

// The platform description shipped in the tree, built into an image and its VPD region.
std::filesystem::path hearthPlatformDescription();
PeiBootConfig platformBootConfig(const std::filesystem::path &description);

struct PeiBootResult {
  std::string console;
  std::vector<ModuleRun> steps;  // TokenVault, "PlatformStep", the modules, "EndOfPei"
  std::vector<HobEntry> hobs;
  std::vector<uint8_t> hobList;
  std::vector<GuidBytes> ppis;
  std::vector<uint8_t> database;  // the live database as it stands at the end
  bool completed() const;
};

class PeiBoot {
 public:
  static constexpr const char *kTokenVault = "TokenVault";
  static constexpr const char *kPlatformStep = "PlatformStep";
  static constexpr const char *kEndOfPei = "EndOfPei";

  PeiBoot(Machine &machine, PeiBootConfig config);
  PeiFoundation &foundation() { return *foundation_; }
  const PeiBootConfig &config() const { return config_; }

  ModuleRun dispatchTokenVault();
  ModuleRun platformStep();
  ModuleRun dispatchModule(const std::string &name);
  ModuleRun endOfPei();
  // All steps in order, up to the first that halts.
  std::vector<ModuleRun> run();

  std::vector<uint8_t> liveDatabase();
  uintptr_t vpdBase() const { return vpd_ ? reinterpret_cast<uintptr_t>(vpd_->data()) : 0; }

 private:
  Machine &machine_;
  PeiBootConfig config_;
  std::unique_ptr<PeiFoundation> foundation_;
  std::unique_ptr<PhysicalRegion> vpd_;
};

PeiBootResult runPeiBoot(Machine &machine, PeiBootConfig config, const DebugConsole *console = nullptr);

// A stable file name for a module without one: the name's bytes folded into a GUID.
GuidBytes derivedFileName(const std::string &moduleName);

}  // namespace hearth
