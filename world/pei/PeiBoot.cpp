// The PEI boot: builds the boot volume, dispatches the modules and plays the platform's own module in between.
#include "PeiBoot.h"

#include <Guid/TokenDatabase.h>
#include <Ppi/PcdAccess.h>

#include <cstring>
#include <stdexcept>

#include "image/Builder.h"
#include "image/FirmwareVolume.h"
#include "machine/MemoryMap.h"

#ifndef HEARTH_SOURCE_DIR
#define HEARTH_SOURCE_DIR "."
#endif

namespace hearth {

namespace {
const EFI_GUID kPcdAccessGuid = PCD_ACCESS_PPI_GUID;
const EFI_GUID kTokenDatabaseHobGuid = TOKEN_DATABASE_HOB_GUID;
const EFI_GUID kCoreSpaceGuid = CORE_TOKEN_SPACE_GUID;
const EFI_GUID kTokenVaultFileGuid = TOKEN_VAULT_FILE_GUID;

EFI_GUID toGuid(const GuidBytes &bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}
}  // namespace

std::filesystem::path hearthPlatformDescription() {
  return std::filesystem::path(HEARTH_SOURCE_DIR) / "platform" / "Hearth.toml";
}

PeiBootConfig platformBootConfig(const std::filesystem::path &description) {
  pcd::BuiltImage built = pcd::buildImage(pcd::loadDescription(description));
  PeiBootConfig config;
  config.databaseImage = std::move(built.image);
  config.vpdRegion = std::move(built.vpd);
  return config;
}

GuidBytes derivedFileName(const std::string &moduleName) { return fv::derivedFileName(moduleName); }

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
  if (config_.physicalPlacement && (config_.vpdRegion.size() > memory_map::kVpdSize ||
                                    config_.memoryBytes > memory_map::kPeiMemorySize)) {
    throw std::invalid_argument("the VPD region or the PEI memory does not fit the memory map");
  }
  if (!config_.vpdRegion.empty()) {
    vpd_ = std::make_unique<PhysicalRegion>(config_.vpdRegion.size(), placed(memory_map::kVpdBase));
    std::memcpy(vpd_->data(), config_.vpdRegion.data(), config_.vpdRegion.size());
  }
  foundation_ = std::make_unique<PeiFoundation>(machine_, config_.memoryBytes, config_.bootMode,
                                                placed(memory_map::kPeiMemoryBase));
  std::vector<fv::File> files;
  files.push_back({guidBytes(&kTokenVaultFileGuid),
                   fv::kFileTypePeim,
                   {{fv::kSectionRaw, config_.databaseImage}, fv::userInterfaceSection(kTokenVault)}});
  // The platform's own module runs between TokenVault and the others; on the host it is platformStep().
  files.push_back({derivedFileName(kPlatformStep), fv::kFileTypePeim, {fv::userInterfaceSection(kPlatformStep)}});
  for (const std::string &name : config_.modules) {
    auto known = config_.fileNames.find(name);
    GuidBytes fileName = known != config_.fileNames.end() ? known->second : derivedFileName(name);
    files.push_back({fileName, fv::kFileTypePeim, {fv::userInterfaceSection(name)}});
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
  foundation_->installVariableService(config_.variables);
  foundation_->addStandIn(kPlatformStep, [this] { return platformStep(); });
}

ModuleRun PeiBoot::dispatchTokenVault() {
  for (const FaultPlan &plan : config_.faults) foundation_->armFault(plan);
  return foundation_->dispatch(kTokenVault);
}

ModuleRun PeiBoot::dispatchModule(const std::string &name) { return foundation_->dispatch(name); }

ModuleRun PeiBoot::platformStep() {
  ModuleRun run{kPlatformStep, EFI_SUCCESS, std::nullopt};
  const EFI_PEI_SERVICES **services = foundation_->services();
  VOID *interface = nullptr;
  run.status = (*services)->LocatePpi(services, &kPcdAccessGuid, 0, nullptr, &interface);
  if (EFI_ERROR(run.status)) return run;
  auto *pcd = static_cast<const PCD_ACCESS_PPI *>(interface);
  try {
    if (config_.sku.has_value()) pcd->SelectSku(static_cast<UINTN>(*config_.sku));
    if (config_.defaultStore.has_value()) {
      EFI_STATUS status = pcd->WriteUint16InSpace(&kCoreSpaceGuid, TOKEN_DEFAULT_STORE_ID, *config_.defaultStore);
      if (EFI_ERROR(status)) run.status = status;
    }
    for (const TokenSetting &setting : config_.settings) {
      EFI_GUID space = setting.space ? toGuid(*setting.space) : EFI_GUID{};
      const EFI_GUID *guid = setting.space ? &space : nullptr;
      UINTN n = setting.number;
      std::vector<uint8_t> buffer = setting.bytes;
      UINTN size = buffer.size();
      EFI_STATUS status = EFI_SUCCESS;
      switch (setting.width) {
        case TokenSetting::Width::Uint8:
          status = guid ? pcd->WriteUint8InSpace(guid, n, static_cast<UINT8>(setting.value))
                        : pcd->WriteUint8(n, static_cast<UINT8>(setting.value));
          break;
        case TokenSetting::Width::Uint16:
          status = guid ? pcd->WriteUint16InSpace(guid, n, static_cast<UINT16>(setting.value))
                        : pcd->WriteUint16(n, static_cast<UINT16>(setting.value));
          break;
        case TokenSetting::Width::Uint32:
          status = guid ? pcd->WriteUint32InSpace(guid, n, static_cast<UINT32>(setting.value))
                        : pcd->WriteUint32(n, static_cast<UINT32>(setting.value));
          break;
        case TokenSetting::Width::Uint64:
          status = guid ? pcd->WriteUint64InSpace(guid, n, setting.value) : pcd->WriteUint64(n, setting.value);
          break;
        case TokenSetting::Width::Boolean:
          status = guid ? pcd->WriteBooleanInSpace(guid, n, static_cast<BOOLEAN>(setting.value))
                        : pcd->WriteBoolean(n, static_cast<BOOLEAN>(setting.value));
          break;
        case TokenSetting::Width::Pointer:
          status = guid ? pcd->WritePointerInSpace(guid, n, &size, buffer.data()) : pcd->WritePointer(n, &size, buffer.data());
          break;
      }
      if (EFI_ERROR(status)) run.status = status;
    }
    if (vpd_) {
      EFI_STATUS status = pcd->WriteUint64InSpace(&kCoreSpaceGuid, TOKEN_VPD_BASE_ADDRESS, vpdBase());
      if (EFI_ERROR(status)) run.status = status;
    }
  } catch (const ModuleHalted &halted) {
    run.halt = halted.report;
    run.status = EFI_ABORTED;
  }
  return run;
}

ModuleRun PeiBoot::endOfPei() {
  ModuleRun run{kEndOfPei, EFI_SUCCESS, std::nullopt};
  try {
    run.status = foundation_->installEndOfPei();
  } catch (const ModuleHalted &halted) {
    run.halt = halted.report;
    run.status = EFI_ABORTED;
  }
  return run;
}

// The core dispatches the boot volume in file order; a halted module halts the processor: nothing after it runs.
std::vector<ModuleRun> PeiBoot::run() {
  for (const FaultPlan &plan : config_.faults) foundation_->armFault(plan);
  std::vector<ModuleRun> steps = foundation_->dispatchAll();
  for (const ModuleRun &step : steps) {
    if (step.halt) return steps;
  }
  if (config_.endOfPei) steps.push_back(endOfPei());
  return steps;
}

std::vector<uint8_t> PeiBoot::liveDatabase() {
  for (const HobEntry &hob : foundation_->hobs()) {
    if (hob.name && *hob.name == guidBytes(&kTokenDatabaseHobGuid)) return hob.data();
  }
  return {};
}

PeiBootResult runPeiBoot(Machine &machine, PeiBootConfig config, const DebugConsole *console) {
  size_t consoleStart = console ? console->text().size() : 0;
  PeiBoot boot(machine, std::move(config));
  PeiBootResult result;
  result.steps = boot.run();
  result.hobs = boot.foundation().hobs();
  result.hobList = boot.foundation().hobListBytes();
  for (const auto &[guid, interface] : boot.foundation().installedPpis()) result.ppis.push_back(guid);
  result.database = boot.liveDatabase();
  if (console) result.console = console->text().substr(consoleStart);
  return result;
}

}  // namespace hearth
