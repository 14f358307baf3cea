// The host around the foundation core: memory, volumes, module images, the variable service and fault injection.
#include <Library/FirmwareVolumeLib.h>
#include "PeiFoundation.h"

#include <Ppi/ReadOnlyVariable2.h>

#include "common/ByteOrder.h"
#include "pei/FaultReport.h"

#include <cstring>
#include <stdexcept>

namespace hearth {

namespace {
// Hosts the foundation core: it owns the memory the core works in, the volumes it searches and the
// module images it starts. The constructor creates the core and ties it to the machine, and the
// destructor undoes that tie. Modules start by name through dispatch, or in the core's own order
// through dispatchAll and startImage; both ways meet in start, which keeps the fault report's
// record and turns a ModuleHalted exception into a halt in the run. faultHook counts service calls
// and fails the ones that armed plans pick.
constexpr uint8_t kJunk = 0xA5;
}  // namespace

// The first 24 bytes are the 8-byte HOB header and the 16-byte GUID, so a 40-byte GUID HOB yields
// 16 bytes. The type is not checked here; a shorter HOB yields nothing.
std::vector<uint8_t> HobEntry::data() const {
  if (bytes.size() < 24) return {};
  return {bytes.begin() + 24, bytes.end()};
}

// The core's read-only variable service over the machine's store: the store in its own order.
struct PeiFoundation::VariableService {
  PEI_CORE_VARIABLE_STORE binding;

  static UINTN count(VOID *context) { return static_cast<const VariableStore *>(context)->all().size(); }
  static VOID entry(VOID *context, UINTN index, PEI_CORE_VARIABLE *variable) {
    // The record is filled with pointers into the variable, not copies, so the store must stay
    // unchanged while they are in use.
    const Variable &v = static_cast<const VariableStore *>(context)->all().at(index);
    *variable = {v.name.c_str(), reinterpret_cast<const EFI_GUID *>(v.vendor.data()), v.attributes, v.data.data(),
                 v.data.size()};
  }
};

PeiFoundation::PeiFoundation(Machine &machine, size_t memoryBytes, uint32_t bootMode,
                             std::optional<uint64_t> memoryBase)
    : machine_(machine), memory_(std::make_unique<PhysicalRegion>(memoryBytes, memoryBase)) {
  // Memory that nothing has written yet reads as 0xA5 and not as zero.
  std::memset(memory_->data(), kJunk, memoryBytes);
  core_ = PeiCoreInitialize(memory_->data(), memoryBytes, bootMode);
  // Thrown before the machine is touched, because a constructor that throws gets no destructor
  // call to undo its work.
  if (core_ == nullptr) throw std::invalid_argument("PEI memory too small for the foundation");
  PeiCoreSetFaultHook(core_, &PeiFoundation::faultHook, this);
  previousIdtBase_ = machine_.idtBase();
  machine_.setIdtBase(core_->IdtBase);
  machine_.mapGuestMemory(memory_->data(), memoryBytes);
  machine_.mapCallerStack();
}

PeiFoundation::~PeiFoundation() {
  // Only our own IDT is taken down; a foundation made after this one keeps its own.
  if (machine_.idtBase() == core_->IdtBase) machine_.setIdtBase(previousIdtBase_);
  machine_.unmapGuestMemory(memory_->data());
  // Done in the body, so the images go before any member is destroyed, whatever order the members
  // are declared in.
  images_.clear();
}

EFI_STATUS PeiFoundation::addVolume(const std::vector<uint8_t> &volume, std::optional<uint64_t> base) {
  auto bytes = std::make_unique<PhysicalRegion>(volume.size(), base);
  if (!volume.empty()) std::memcpy(bytes->data(), volume.data(), volume.size());
  EFI_STATUS status = PeiCoreAddVolume(core_, bytes->data(), bytes->size());
  // The core holds this address after a success, so the region must live on; a refused one is
  // freed on return. Growing the vector moves the pointers, not the volume's bytes.
  if (!EFI_ERROR(status)) volumes_.push_back(std::move(bytes));
  return status;
}

void PeiFoundation::installVariableService(const VariableStore &store) {
  variables_ = std::make_unique<VariableService>();
  // The store is borrowed and must outlive its use by the core. The const_cast only fits the
  // context's type: both callbacks cast it back to const.
  variables_->binding = {const_cast<VariableStore *>(&store), &VariableService::count, &VariableService::entry};
  EFI_STATUS status = PeiCoreInstallVariableService(core_, &variables_->binding);
  if (EFI_ERROR(status)) throw std::runtime_error("cannot install the variable service");
}

void PeiFoundation::armFault(const FaultPlan &plan) {
  faults_.push_back(plan);
  // Plans count from the moment of arming: after five calls, a plan with nth 2 fails the seventh.
  // The starting point is held per service, so arming another plan for the same service restarts
  // the count for the earlier ones too.
  armedAt_[static_cast<unsigned>(plan.service)] = calls_[static_cast<unsigned>(plan.service)];
}

// The call counts are left alone, since the next armFault takes its starting point from them.
void PeiFoundation::clearFaults() { faults_.clear(); }

EFI_STATUS PeiFoundation::faultHook(void *context, UINTN service) {
  auto *self = static_cast<PeiFoundation *>(context);
  // Counted before the comparison, so nth starts at 1. If several plans match, the one armed first
  // gives the status.
  unsigned count = ++self->calls_[service];
  for (const FaultPlan &plan : self->faults_) {
    if (static_cast<UINTN>(plan.service) == service && count - self->armedAt_[service] == plan.nth) return plan.status;
  }
  return EFI_SUCCESS;
}

EFI_PEI_FILE_HANDLE PeiFoundation::findFile(const GuidBytes &name) {
  EFI_GUID guid;
  std::memcpy(&guid, name.data(), sizeof guid);
  // Volumes are searched in the core's order and the first match wins; running out of volumes ends
  // the loop.
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR(PeiCoreFindNextVolume(services(), instance, &volume))) return nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    if (!EFI_ERROR(FvFindFileByName(&guid, volume, &file))) return file;
  }
}

// The module's name is the text of its file's user-interface section.
std::string PeiFoundation::moduleNameOf(EFI_PEI_FILE_HANDLE file) {
  VOID *ui = nullptr;
  if (EFI_ERROR(PeiCoreFindSectionData(services(), EFI_SECTION_USER_INTERFACE, file, &ui))) return {};
  // The name ends with its NUL inside the file, or it is no name.
  auto *end = static_cast<const uint8_t *>(file) + FvFileSize(static_cast<const EFI_FFS_FILE_HEADER *>(file));
  std::string name;
  for (auto *at = static_cast<const uint8_t *>(ui); end - at >= 2; at += 2) {
    char16_t c = loadLe16(at);
    if (c == 0) return name;
    // Keeps only the low byte of each UTF-16 unit, so ASCII names come back unchanged.
    name.push_back(static_cast<char>(c));
  }
  return {};
}

EFI_PEI_FILE_HANDLE PeiFoundation::findFileNamed(const std::string &moduleName) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR(PeiCoreFindNextVolume(services(), instance, &volume))) return nullptr;
    // A null handle starts at the volume's first file, and each call moves it on. It is reset for
    // each volume, as a handle from one means nothing in the next.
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
  fault::moduleStarted(moduleName);
  ModuleRun run{moduleName, EFI_SUCCESS, std::nullopt};
  auto standIn = standIns_.find(moduleName);
  if (standIn != standIns_.end()) {
    run = standIn->second();
  } else {
    // Images stay loaded until the foundation is destroyed, since PPIs that a module installed may
    // point into its code and data.
    images_.push_back(ModuleImage::load(modulePath(moduleName)));
    // Must come before the entry point runs, or a fault inside it could not be matched to this
    // image.
    fault::imageLoaded(moduleName, images_.back()->imageBase());
    auto entry = images_.back()->entry<EFI_PEIM_ENTRY_POINT2>();
    try {
      run.status = entry(file, services());
    } catch (const ModuleHalted &halted) {
      run.halt = halted.report;
      run.status = EFI_ABORTED;
    }
  }
  fault::moduleEnded(moduleName, run.status);
  return run;
}

ModuleRun PeiFoundation::dispatch(const std::string &moduleName) {
  EFI_PEI_FILE_HANDLE file = findFileNamed(moduleName);
  if (file == nullptr) throw std::runtime_error("no PEIM file for " + moduleName + " in the volumes");
  // Marks where the module's own PPIs will begin: with six installed before it, notifies are
  // processed from index 6.
  UINTN firstPpi = core_->PpiCount;
  ModuleRun run = start(file, moduleName);
  PeiCoreProcessDispatchNotifies(core_, firstPpi);
  return run;
}

UINTN PeiFoundation::startImage(void *context, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **) {
  auto *self = static_cast<PeiFoundation *>(context);
  // runs_ is set only while dispatchAll is running, so this callback must not be used outside it.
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
    // runs_ points at a local vector, so it is cleared on the way out by exception as well as on
    // return.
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
    // seen goes up only on a GUID match, so instance 1 picks the second PPI with that GUID. Too
    // few matches leave the result null.
    if (FoundationGuidEqual(core_->Ppis[index]->Guid, &name) && seen++ == instance) ppi = core_->Ppis[index]->Ppi;
  }
  return ppi;
}

std::vector<uint8_t> PeiFoundation::hobListBytes() const {
  auto *start = reinterpret_cast<const uint8_t *>(core_->HobList);
  // The end address is that of the closing HOB, whose 8-byte header is included in the copy.
  auto *end = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(core_->HobList->EfiEndOfHobList)) + 8;
  return {start, end};
}

std::vector<HobEntry> PeiFoundation::hobs() const {
  std::vector<uint8_t> list = hobListBytes();
  std::vector<HobEntry> entries;
  for (size_t offset = 0; offset + 8 <= list.size();) {
    HobEntry entry;
    entry.type = loadLe16(&list[offset]);
    entry.length = loadLe16(&list[offset + 2]);
    entry.offset = offset;
    // A length below 8 might never move the walk on, and one past the end would read outside the
    // list. Either ends the walk with the entries found so far.
    if (entry.length < 8 || offset + entry.length > list.size()) break;
    entry.bytes.assign(list.begin() + offset, list.begin() + offset + entry.length);
    if (entry.type == EFI_HOB_TYPE_GUID_EXTENSION && entry.length >= 24) entry.name = guidBytes(&list[offset + 8]);
    entries.push_back(std::move(entry));
    if (entries.back().type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // entry has been moved from, so the length is read from the stored copy. A first HOB of 56
    // bytes puts the next at offset 56.
    offset += entries.back().length;
  }
  return entries;
}

// In database order, with a GUID installed twice listed twice. The interface pointers are borrowed
// from the modules and must not be used after the foundation is gone.
std::vector<std::pair<GuidBytes, const void *>> PeiFoundation::installedPpis() const {
  std::vector<std::pair<GuidBytes, const void *>> ppis;
  for (UINTN index = 0; index < core_->PpiCount; ++index) {
    ppis.emplace_back(guidBytes(core_->Ppis[index]->Guid), core_->Ppis[index]->Ppi);
  }
  return ppis;
}

}  // namespace hearth
