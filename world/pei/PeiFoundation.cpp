// The host around the foundation core: memory, volumes, module images, the variable service and fault injection.
#include "PeiFoundation.h"

#include <Ppi/ReadOnlyVariable2.h>

#include <cstring>
#include <stdexcept>

namespace hearth {

namespace {
const EFI_GUID kVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
constexpr uint8_t kJunk = 0xA5;
}  // namespace

std::vector<uint8_t> HobEntry::data() const {
  if (bytes.size() < 24) return {};
  return {bytes.begin() + 24, bytes.end()};
}

// The PI read-only variable service: a call without room answers EFI_BUFFER_TOO_SMALL and the size needed.
struct PeiFoundation::VariableService {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi;  // first, so the interface pointer leads back to the service
  const VariableStore *store;
  EFI_PEI_PPI_DESCRIPTOR descriptor;

  static const VariableStore &storeOf(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This) {
    return *reinterpret_cast<const VariableService *>(This)->store;
  }

  static std::u16string nameOf(const CHAR16 *name) {
    std::u16string text;
    while (*name != 0) text.push_back(*name++);
    return text;
  }

  static EFI_STATUS EFIAPI getVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *VariableName,
                                       const EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
    if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
    const Variable *variable = storeOf(This).find(nameOf(VariableName), guidBytes(VariableGuid));
    if (variable == nullptr) return EFI_NOT_FOUND;
    if (*DataSize < variable->data.size()) {
      *DataSize = variable->data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Data, variable->data.data(), variable->data.size());
    *DataSize = variable->data.size();
    if (Attributes != nullptr) *Attributes = variable->attributes;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI nextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize,
                                            CHAR16 *VariableName, EFI_GUID *VariableGuid) {
    if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) return EFI_INVALID_PARAMETER;
    // The current name ends inside the buffer the caller says it has; nothing past that is read.
    size_t length = 0;
    while (length < *VariableNameSize / sizeof(CHAR16) && VariableName[length] != 0) ++length;
    if (length == *VariableNameSize / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
    const std::vector<Variable> &all = storeOf(This).all();
    size_t next = 0;
    if (length != 0) {
      std::u16string current(VariableName, length);
      GuidBytes vendor = guidBytes(VariableGuid);
      size_t at = 0;
      while (at < all.size() && !(all[at].name == current && all[at].vendor == vendor)) ++at;
      if (at == all.size()) return EFI_INVALID_PARAMETER;
      next = at + 1;
    }
    if (next == all.size()) return EFI_NOT_FOUND;
    size_t needed = (all[next].name.size() + 1) * sizeof(CHAR16);
    if (*VariableNameSize < needed) {
      *VariableNameSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(VariableName, all[next].name.c_str(), needed);
    std::memcpy(VariableGuid, all[next].vendor.data(), sizeof(EFI_GUID));
    *VariableNameSize = needed;
    return EFI_SUCCESS;
  }
};

PeiFoundation::PeiFoundation(Machine &machine, size_t memoryBytes, uint32_t bootMode,
                             std::optional<uint64_t> memoryBase)
    : machine_(machine), memory_(std::make_unique<PhysicalRegion>(memoryBytes, memoryBase)) {
  std::memset(memory_->data(), kJunk, memoryBytes);
  core_ = PeiCoreInitialize(memory_->data(), memoryBytes, bootMode);
  if (core_ == nullptr) throw std::invalid_argument("PEI memory too small for the foundation");
  PeiCoreSetFaultHook(core_, &PeiFoundation::faultHook, this);
  previousIdtBase_ = machine_.idtBase();
  machine_.setIdtBase(core_->IdtBase);
}

PeiFoundation::~PeiFoundation() {
  // Only our own IDT is taken down; a foundation made after this one keeps its own.
  if (machine_.idtBase() == core_->IdtBase) machine_.setIdtBase(previousIdtBase_);
  images_.clear();
}

EFI_STATUS PeiFoundation::addVolume(const std::vector<uint8_t> &volume, std::optional<uint64_t> base) {
  auto bytes = std::make_unique<PhysicalRegion>(volume.size(), base);
  std::memcpy(bytes->data(), volume.data(), volume.size());
  EFI_STATUS status = PeiCoreAddVolume(core_, bytes->data(), bytes->size());
  if (!EFI_ERROR(status)) volumes_.push_back(std::move(bytes));
  return status;
}

void PeiFoundation::installVariableService(const VariableStore &store) {
  variables_ = std::make_unique<VariableService>();
  variables_->ppi = {&VariableService::getVariable, &VariableService::nextVariableName};
  variables_->store = &store;
  variables_->descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kVariablePpiGuid,
                            &variables_->ppi};
  EFI_STATUS status = PeiCoreInstallPpi(services(), &variables_->descriptor);
  if (EFI_ERROR(status)) throw std::runtime_error("cannot install the variable service");
}

void PeiFoundation::armFault(const FaultPlan &plan) {
  faults_.push_back(plan);
  armedAt_[static_cast<unsigned>(plan.service)] = calls_[static_cast<unsigned>(plan.service)];
}

void PeiFoundation::clearFaults() { faults_.clear(); }

EFI_STATUS PeiFoundation::faultHook(void *context, UINTN service) {
  auto *self = static_cast<PeiFoundation *>(context);
  unsigned count = ++self->calls_[service];
  for (const FaultPlan &plan : self->faults_) {
    if (static_cast<UINTN>(plan.service) == service && count - self->armedAt_[service] == plan.nth) return plan.status;
  }
  return EFI_SUCCESS;
}

EFI_PEI_FILE_HANDLE PeiFoundation::findFile(const GuidBytes &name) {
  EFI_GUID guid;
  std::memcpy(&guid, name.data(), sizeof guid);
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR(PeiCoreFindNextVolume(services(), instance, &volume))) return nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    if (!EFI_ERROR(PeiCoreFindFileByName(&guid, volume, &file))) return file;
  }
}

// The module's name is the text of its file's user-interface section.
std::string PeiFoundation::moduleNameOf(EFI_PEI_FILE_HANDLE file) {
  VOID *ui = nullptr;
  if (EFI_ERROR(PeiCoreFindSectionData(services(), EFI_SECTION_USER_INTERFACE, file, &ui))) return {};
  // The name ends with its NUL inside the file, or it is no name.
  auto *end = static_cast<const uint8_t *>(file) + PeiCoreFileSize(static_cast<const EFI_FFS_FILE_HEADER *>(file));
  std::string name;
  for (auto *at = static_cast<const uint8_t *>(ui); end - at >= 2; at += 2) {
    char16_t c = static_cast<char16_t>(at[0] | (at[1] << 8));
    if (c == 0) return name;
    name.push_back(static_cast<char>(c));
  }
  return {};
}

EFI_PEI_FILE_HANDLE PeiFoundation::findFileNamed(const std::string &moduleName) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR(PeiCoreFindNextVolume(services(), instance, &volume))) return nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    while (!EFI_ERROR(PeiCoreFindNextFile(services(), EFI_FV_FILETYPE_PEIM, volume, &file))) {
      if (moduleNameOf(file) == moduleName) return file;
    }
  }
}

void PeiFoundation::addStandIn(const std::string &moduleName, std::function<ModuleRun()> run) {
  standIns_[moduleName] = std::move(run);
}

ModuleRun PeiFoundation::start(EFI_PEI_FILE_HANDLE file, const std::string &moduleName) {
  auto standIn = standIns_.find(moduleName);
  if (standIn != standIns_.end()) return standIn->second();
  ModuleRun run{moduleName, EFI_SUCCESS, std::nullopt};
  images_.push_back(ModuleImage::load(modulePath(moduleName)));
  auto entry = images_.back()->entry<EFI_PEIM_ENTRY_POINT2>();
  try {
    run.status = entry(file, services());
  } catch (const ModuleHalted &halted) {
    run.halt = halted.report;
    run.status = EFI_ABORTED;
  }
  return run;
}

ModuleRun PeiFoundation::dispatch(const std::string &moduleName) {
  EFI_PEI_FILE_HANDLE file = findFileNamed(moduleName);
  if (file == nullptr) throw std::runtime_error("no PEIM file for " + moduleName + " in the volumes");
  UINTN firstPpi = core_->PpiCount;
  ModuleRun run = start(file, moduleName);
  PeiCoreProcessDispatchNotifies(core_, firstPpi);
  return run;
}

UINTN PeiFoundation::startImage(void *context, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **) {
  auto *self = static_cast<PeiFoundation *>(context);
  self->runs_->push_back(self->start(file, self->moduleNameOf(file)));
  return self->runs_->back().halt ? PEI_CORE_IMAGE_HALTED : PEI_CORE_IMAGE_RETURNED;
}

std::vector<ModuleRun> PeiFoundation::dispatchAll() {
  std::vector<ModuleRun> runs;
  runs_ = &runs;
  const PEI_CORE_IMAGE_SERVICES images = {this, &PeiFoundation::startImage};
  try {
    PeiCoreDispatch(core_, &images);
  } catch (...) {
    runs_ = nullptr;
    throw;
  }
  runs_ = nullptr;
  return runs;
}

EFI_STATUS PeiFoundation::installEndOfPei() { return PeiCoreInstallEndOfPei(core_); }

void *PeiFoundation::locatePpi(const GuidBytes &guid, size_t instance) {
  EFI_GUID name;
  std::memcpy(&name, guid.data(), sizeof name);
  VOID *ppi = nullptr;
  // Straight to the database: a test's own look-up must not consume an armed fault.
  UINTN seen = 0;
  for (UINTN index = 0; index < core_->PpiCount; ++index) {
    if (PeiCoreGuidEqual(core_->Ppis[index]->Guid, &name) && seen++ == instance) ppi = core_->Ppis[index]->Ppi;
  }
  return ppi;
}

std::vector<uint8_t> PeiFoundation::hobListBytes() const {
  auto *start = reinterpret_cast<const uint8_t *>(core_->HobList);
  auto *end = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(core_->HobList->EfiEndOfHobList)) + 8;
  return {start, end};
}

std::vector<HobEntry> PeiFoundation::hobs() const {
  std::vector<uint8_t> list = hobListBytes();
  std::vector<HobEntry> entries;
  for (size_t offset = 0; offset + 8 <= list.size();) {
    HobEntry entry;
    entry.type = static_cast<uint16_t>(list[offset] | (list[offset + 1] << 8));
    entry.length = static_cast<uint16_t>(list[offset + 2] | (list[offset + 3] << 8));
    entry.offset = offset;
    if (entry.length < 8 || offset + entry.length > list.size()) break;
    entry.bytes.assign(list.begin() + offset, list.begin() + offset + entry.length);
    if (entry.type == EFI_HOB_TYPE_GUID_EXTENSION && entry.length >= 24) entry.name = guidBytes(&list[offset + 8]);
    entries.push_back(std::move(entry));
    if (entries.back().type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    offset += entries.back().length;
  }
  return entries;
}

std::vector<std::pair<GuidBytes, const void *>> PeiFoundation::installedPpis() const {
  std::vector<std::pair<GuidBytes, const void *>> ppis;
  for (UINTN index = 0; index < core_->PpiCount; ++index) {
    ppis.emplace_back(guidBytes(core_->Ppis[index]->Guid), core_->Ppis[index]->Ppi);
  }
  return ppis;
}

}  // namespace hearth
