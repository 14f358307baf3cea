// The PEI foundation stand-in on the host: the freestanding core, plus the image loader, the variable service
// over the machine's store, and fault injection.
#pragma once

#include <Pi/PiPeiCis.h>

#include <array>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loader/ModuleImage.h"
#include "machine/Machine.h"
#include "machine/PhysicalRegion.h"
#include "machine/VariableStore.h"
#include <Foundation/PeiCore.h>

namespace hearth {

enum class PeiService : unsigned {
  InstallPpi = PEI_CORE_SERVICE_INSTALL_PPI,
  LocatePpi = PEI_CORE_SERVICE_LOCATE_PPI,
  NotifyPpi = PEI_CORE_SERVICE_NOTIFY_PPI,
  CreateHob = PEI_CORE_SERVICE_CREATE_HOB,
  AllocatePool = PEI_CORE_SERVICE_ALLOCATE_POOL,
};

// The nth call (1-based, counted from when the fault is armed) of a service fails with status.
struct FaultPlan {
  PeiService service = PeiService::CreateHob;
  unsigned nth = 1;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

struct HobEntry {
  uint16_t type = 0;
  uint16_t length = 0;
  size_t offset = 0;                  // from the start of the list
  std::optional<GuidBytes> name;      // GUID HOBs
  std::vector<uint8_t> bytes;         // the whole HOB, header included
  std::vector<uint8_t> data() const;  // GUID HOB data past its 24-byte header
};

struct ModuleRun {
  std::string name;
  EFI_STATUS status = EFI_SUCCESS;
  std::optional<AssertionReport> halt;  // the assertion that stopped it
};

class PeiFoundation {
 public:
  // Memory is filled with a pattern first, as RAM holds junk: nothing may rely on the foundation zeroing it.
  // It sits at memoryBase when given (see PhysicalRegion), else anywhere.
  PeiFoundation(Machine &machine, size_t memoryBytes = 1 << 20, uint32_t bootMode = 0,
                std::optional<uint64_t> memoryBase = std::nullopt);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  const EFI_PEI_SERVICES **services() { return PeiCoreServices(core_); }
  PEI_CORE_INSTANCE *core() { return core_; }

  // The foundation keeps a copy of the bytes, at `base` when given; volumes are searched in the order added.
  EFI_STATUS addVolume(const std::vector<uint8_t> &volume, std::optional<uint64_t> base = std::nullopt);
  const PhysicalRegion &volume(size_t index) const { return *volumes_.at(index); }

  // Installs EFI_PEI_READ_ONLY_VARIABLE2_PPI over the store, which must outlive the foundation.
  void installVariableService(const VariableStore &store);

  void armFault(const FaultPlan &plan);
  void clearFaults();
  unsigned calls(PeiService service) const { return calls_[static_cast<unsigned>(service)]; }

  // Finds the module's file in the volumes by its user-interface name, loads the image and calls its entry point,
  // then the dispatch notifications it calls for. A halted module is recorded with its report; its image stays
  // loaded, since its PPIs may still be called.
  ModuleRun dispatch(const std::string &moduleName);
  // The core's dispatcher over every PEIM of the volumes, as the foundation of a flash image runs them; the runs
  // in order, up to the first that halts.
  std::vector<ModuleRun> dispatchAll();
  // A file whose user-interface name is `moduleName` runs `run` instead of a loaded image: the host's stand-in
  // for a module of the platform's own.
  void addStandIn(const std::string &moduleName, std::function<ModuleRun()> run);
  // Calls a module already loaded at an entry point of the caller's choosing (for host stand-ins of modules).
  EFI_PEI_FILE_HANDLE findFile(const GuidBytes &name);
  EFI_PEI_FILE_HANDLE findFileNamed(const std::string &moduleName);

  // The last step of PEI: installs EFI_PEI_END_OF_PEI_PHASE_PPI, which runs the notifications waiting for it.
  EFI_STATUS installEndOfPei();

  void *locatePpi(const GuidBytes &guid, size_t instance = 0);
  std::vector<HobEntry> hobs() const;
  std::vector<uint8_t> hobListBytes() const;
  std::vector<std::pair<GuidBytes, const void *>> installedPpis() const;

 private:
  static EFI_STATUS faultHook(void *context, UINTN service);
  static UINTN startImage(void *context, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **services);
  ModuleRun start(EFI_PEI_FILE_HANDLE file, const std::string &moduleName);
  std::string moduleNameOf(EFI_PEI_FILE_HANDLE file);

  Machine &machine_;
  uintptr_t previousIdtBase_ = 0;
  std::unique_ptr<PhysicalRegion> memory_;
  PEI_CORE_INSTANCE *core_ = nullptr;
  std::vector<std::unique_ptr<PhysicalRegion>> volumes_;
  std::vector<std::unique_ptr<ModuleImage>> images_;
  std::map<std::string, std::function<ModuleRun()>> standIns_;
  std::vector<ModuleRun> *runs_ = nullptr;  // where dispatchAll gathers its runs
  struct VariableService;
  std::unique_ptr<VariableService> variables_;
  std::vector<FaultPlan> faults_;
  std::array<unsigned, PEI_CORE_SERVICE_COUNT> calls_{};
  std::array<unsigned, PEI_CORE_SERVICE_COUNT> armedAt_{};
};

}  // namespace hearth
