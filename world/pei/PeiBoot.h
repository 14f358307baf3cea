// The PEI boot: TokenVault, the platform's own module (HearthPlatform), the machine's other modules, the report
// module (HearthReport), then the end of PEI; as steps for tests and as one call that returns everything a later
// phase or a report needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagetools/FirmwareVolume.h"
#include "machine/CfiFlash.h"
#include "machine/DebugConsole.h"
#include "machine/FwCfg.h"
#include "machine/VariableStore.h"
#include "pei/PeiFoundation.h"

namespace hearth {

// A token value HearthPlatform writes through PCD_ACCESS_PPI; it reaches the module as a record of the
// opt/hearth/tokens fw_cfg file.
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
  std::vector<uint8_t> vpdRegion;      // the start of the flash's VPD block, which HearthPlatform points 0x30006 at
  // What HearthPlatform applies, handed to it as fw_cfg files (pei/PlatformSettings.h).
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  std::vector<TokenSetting> settings;
  std::vector<std::string> modules;  // dispatched after TokenVault and HearthPlatform, in order
  // The volume holds the platform's modules (image/PlatformModules.h) in place of `modules`, with their whole
  // dependency expressions: the PEI core dispatches those whose platform conditions the machine meets. Otherwise
  // the listed modules are dispatched as named, their expressions without the platform conditions.
  bool platformModules = false;
  std::map<std::string, GuidBytes> fileNames;  // FFS file names of those modules; derived from the name if absent
  uint32_t bootMode = 0;
  std::vector<FaultPlan> faults;  // armed before TokenVault runs
  size_t memoryBytes = 1 << 20;
  // The PEI memory, the boot volume and the VPD region at their addresses in the machine's memory map, as a boot
  // whose addresses are shown or compared needs; tests that make several boots at once leave them anywhere.
  bool physicalPlacement = false;
  VariableStore variables;
  // Flash unit 1 as it stands (a state's VARS.fd), which the boot then serves rather than an image of `variables`.
  std::vector<uint8_t> variableImage;
  bool endOfPei = true;
  bool report = true;  // HearthReport last in the volume
};

// The platform description shipped in the tree, built into an image and its VPD region.
std::filesystem::path hearthPlatformDescription();
PeiBootConfig platformBootConfig(const std::filesystem::path &description);

struct PeiBootResult {
  std::string console;
  std::vector<ModuleRun> steps;  // TokenVault, HearthPlatform, the modules, HearthReport, "EndOfPei"
  std::vector<HobEntry> hobs;
  std::vector<uint8_t> hobList;
  std::vector<GuidBytes> ppis;
  std::vector<uint8_t> database;  // the live database as it stands at the end
  std::string report;             // what the report channel received, on a machine that has one
  bool completed() const;
};

class PeiBoot {
 public:
  static constexpr const char *kTokenVault = "TokenVault";
  static constexpr const char *kPlatform = "HearthPlatform";
  static constexpr const char *kReport = "HearthReport";
  static constexpr const char *kEndOfPei = "EndOfPei";

  // The settings go to the machine's fw_cfg device, or to one the boot adds when the machine has none; they are
  // taken back when the boot ends.
  PeiBoot(Machine &machine, PeiBootConfig config);
  ~PeiBoot();
  PeiFoundation &foundation() { return *foundation_; }
  const PeiBootConfig &config() const { return config_; }
  FwCfgDevice &fwCfg() { return *fwCfg_; }

  ModuleRun dispatchTokenVault();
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
  std::unique_ptr<FwCfgDevice> ownFwCfg_;
  std::unique_ptr<CfiFlash> variableFlash_;
  VariableStore servedVariables_;
  FwCfgDevice *fwCfg_ = nullptr;
  std::vector<std::string> settingsFiles_;
};

PeiBootResult runPeiBoot(Machine &machine, PeiBootConfig config, const DebugConsole *console = nullptr);

// A stable file name for a module without one: the name's bytes folded into a GUID.
GuidBytes derivedFileName(const std::string &moduleName);
// The module's dependency section as the flash image carries it, or none.
std::vector<fv::Section> dependencySections(const std::string &moduleName, bool platformConditions);

}  // namespace hearth
