// The PEI boot: builds the boot volume, hands the settings to fw_cfg and dispatches the modules.
#include "PeiBoot.h"

#include <Guid/TokenDatabase.h>
#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "imagetools/Builder.h"
#include "imagetools/FirmwareVolume.h"
#include "imagetools/PlatformModules.h"
#include "machine/FlashVariableImage.h"
#include "pei/FaultReport.h"
#include "pei/PlatformSettings.h"

#ifndef HEARTH_SOURCE_DIR
// Turns a PeiBootConfig into a PEI phase that has been run on a machine. The PeiBoot constructor
// does all the preparation: it places the VPD region, creates the foundation, packs the modules
// into one volume, reads the variables back from flash and publishes the settings through fw_cfg.
// run() then dispatches the volume and adds the end-of-PEI step, while the single-step methods let
// a caller do the same piece by piece. runPeiBoot wraps one whole boot and copies its results out
// before the boot is destroyed.
#define HEARTH_SOURCE_DIR "."
#endif

namespace hearth {

namespace {
const EFI_GUID kTokenDatabaseHobGuid = TOKEN_DATABASE_HOB_GUID;
const EFI_GUID kTokenVaultFileGuid = TOKEN_VAULT_FILE_GUID;
}  // namespace

std::filesystem::path hearthPlatformDescription() {
  return std::filesystem::path(HEARTH_SOURCE_DIR) / "platform" / "Hearth.toml";
}

// Only the two images come from the description. Everything else keeps its default, so modules,
// variables and placement are for the caller to set before making a PeiBoot.
PeiBootConfig platformBootConfig(const std::filesystem::path &description) {
  pcd::BuiltImage built = pcd::buildImage(pcd::loadDescription(description));
  PeiBootConfig config;
  config.databaseImage = std::move(built.image);
  config.vpdRegion = std::move(built.vpd);
  return config;
}

GuidBytes derivedFileName(const std::string &moduleName) { return fv::derivedFileName(moduleName); }

std::vector<fv::Section> dependencySections(const std::string &moduleName, bool platformConditions) {
  std::vector<uint8_t> depex = platform::depexSection(moduleName, platformConditions);
  if (depex.empty()) return {};
  return {{platform::depexSectionType(moduleName), std::move(depex)}};
}

// Only a halt counts against completion; a module that returned an error status does not. The last
// step must also be the end of PEI, so a boot configured without it, or one with no steps, is not
// complete.
bool PeiBootResult::completed() const {
  for (const ModuleRun &step : steps) {
    if (step.halt.has_value()) return false;
  }
  return !steps.empty() && steps.back().name == PeiBoot::kEndOfPei;
}

PeiBoot::PeiBoot(Machine &machine, PeiBootConfig config) : machine_(machine), config_(std::move(config)) {
  auto placed = [&](uint64_t physical) {
    return config_.physicalPlacement ? std::optional<uint64_t>(physical) : std::nullopt;
  };
  if (config_.physicalPlacement &&
      (config_.vpdRegion.size() > memory_map::kVpdSize || config_.memoryBytes > memory_map::kPeiMemorySize)) {
    throw std::invalid_argument("the VPD region or the PEI memory does not fit the memory map");
  }
  // The whole flash block, erased where the region ends, as the machine maps it whatever the image holds.
  vpd_ = std::make_unique<PhysicalRegion>(std::max<size_t>(config_.vpdRegion.size(), memory_map::kVpdSize),
                                          placed(memory_map::kVpdBase));
  std::memset(vpd_->data(), 0xFF, vpd_->size());
  std::copy(config_.vpdRegion.begin(), config_.vpdRegion.end(), vpd_->data());
  foundation_ = std::make_unique<PeiFoundation>(machine_, config_.memoryBytes, config_.bootMode,
                                                placed(memory_map::kPeiMemoryBase));
  // The files and dependency sections of the flash image's volume (image/PlatformModules.h), without the images:
  // the host loads those by name.
  std::vector<fv::File> files;
  files.push_back({guidBytes(&kTokenVaultFileGuid),
                   fv::kFileTypePeim,
                   {{fv::kSectionRaw, config_.databaseImage}, fv::userInterfaceSection(kTokenVault)}});
  std::vector<std::string> modules = {kPlatform};
  const std::vector<std::string> listed = config_.platformModules ? platform::machineModules() : config_.modules;
  modules.insert(modules.end(), listed.begin(), listed.end());
  if (config_.report) modules.push_back(kReport);
  for (const std::string &name : modules) {
    auto known = config_.fileNames.find(name);
    GuidBytes fileName = known != config_.fileNames.end() ? known->second : platform::fileName(name);
    fv::File file{fileName, fv::kFileTypePeim, dependencySections(name, config_.platformModules)};
    file.sections.push_back(fv::userInterfaceSection(name));
    files.push_back(std::move(file));
  }
  // At its flash address the volume fills its flash range, as the flash image's does, so the FV HOB is the same.
  std::vector<uint8_t> volume;
  try {
    volume = fv::buildVolume(
        files, config_.physicalPlacement ? std::optional<size_t>(memory_map::kBootVolumeSize) : std::nullopt);
  } catch (const std::length_error &) {
    throw std::invalid_argument("the boot volume does not fit its flash range");
  }
  if (EFI_ERROR(foundation_->addVolume(volume, placed(memory_map::kBootVolumeBase)))) {
    throw std::logic_error("boot volume refused");
  }
  // The variables live in the machine's second flash unit, as VARS.fd on QEMU: the service answers with what the
  // store library reads back from it, so a variable that the flash store cannot hold is not served either.
  std::vector<uint8_t> unit =
      config_.variableImage.empty() ? flashVariableImage(config_.variables) : config_.variableImage;
  if (unit.size() != memory_map::kVariableStoreSize) throw std::invalid_argument("the variable store image's size");
  variableFlash_ = std::make_unique<CfiFlash>(machine_, memory_map::kVariableStoreBase, std::move(unit));
  {
    Machine *previous = Machine::currentOrNull();
    machine_.makeCurrent();
    servedVariables_ = readFlashVariables();
    if (previous != nullptr) previous->makeCurrent();
  }
  foundation_->installVariableService(servedVariables_);

  fwCfg_ = dynamic_cast<FwCfgDevice *>(machine_.portDevice(FwCfgDevice::kSelectorPort));
  if (fwCfg_ == nullptr) {
    ownFwCfg_ = std::make_unique<FwCfgDevice>(machine_, 0);
    fwCfg_ = ownFwCfg_.get();
  }
  for (FwCfgFile &file : platformSettingsFiles(config_, vpdBase())) {
    fwCfg_->addFile(file.name, std::move(file.data));
    settingsFiles_.push_back(file.name);
  }
}

PeiBoot::~PeiBoot() {
  // A device owned by the boot is still alive here, since members are destroyed after this body.
  for (const std::string &name : settingsFiles_) fwCfg_->removeFile(name);
}

// Arms the configured faults first, so it must precede the other single steps. run() arms them
// too, so a boot should use one route or the other.
ModuleRun PeiBoot::dispatchTokenVault() {
  for (const FaultPlan &plan : config_.faults) foundation_->armFault(plan);
  return foundation_->dispatch(kTokenVault);
}

ModuleRun PeiBoot::dispatchModule(const std::string &name) { return foundation_->dispatch(name); }

ModuleRun PeiBoot::endOfPei() {
  ModuleRun run{kEndOfPei, EFI_SUCCESS, std::nullopt};
  fault::moduleStarted(kEndOfPei);
  // Installing the PPI runs the notifications waiting for it, which can be module code, so an
  // assertion may halt this step as it may a module.
  try {
    run.status = foundation_->installEndOfPei();
  } catch (const ModuleHalted &halted) {
    run.halt = halted.report;
    run.status = EFI_ABORTED;
  }
  fault::moduleEnded(kEndOfPei, run.status);
  return run;
}

// The core dispatches the boot volume in file order; a halted module halts the processor: nothing after it runs.
std::vector<ModuleRun> PeiBoot::run() {
  for (const FaultPlan &plan : config_.faults) foundation_->armFault(plan);
  std::vector<ModuleRun> steps = foundation_->dispatchAll();
  for (const ModuleRun &step : steps) {
    // Returning here leaves out the end-of-PEI step after a halt.
    if (step.halt) return steps;
  }
  if (config_.endOfPei) steps.push_back(endOfPei());
  return steps;
}

// Returns a copy of the first matching HOB's data, or nothing if no module has created that HOB
// yet.
std::vector<uint8_t> PeiBoot::liveDatabase() {
  for (const HobEntry &hob : foundation_->hobs()) {
    if (hob.name && *hob.name == guidBytes(&kTokenDatabaseHobGuid)) return hob.data();
  }
  return {};
}

PeiBootResult runPeiBoot(Machine &machine, PeiBootConfig config, const DebugConsole *console) {
  // The console may hold text from earlier boots. With 120 characters before and 150 after, the
  // result gets the last 30, including anything printed during construction.
  size_t consoleStart = console ? console->text().size() : 0;
  PeiBoot boot(machine, std::move(config));
  PeiBootResult result;
  result.steps = boot.run();
  result.hobs = boot.foundation().hobs();
  result.hobList = boot.foundation().hobListBytes();
  // Only the GUIDs are kept, because the interface pointers may lead into memory that goes away
  // with the boot.
  for (const auto &[guid, interface] : boot.foundation().installedPpis()) result.ppis.push_back(guid);
  result.database = boot.liveDatabase();
  if (console) result.console = console->text().substr(consoleStart);
  return result;
}

}  // namespace hearth
