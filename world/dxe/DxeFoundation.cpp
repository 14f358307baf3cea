// The host's binding of the DXE core: its memory and hooks, the host's .so images, fault injection and the journal.
#include "DxeFoundation.h"

#include <Library/DxeCoreFlashVariableLib.h>
#include <dlfcn.h>

#include <csetjmp>
#include <cstring>
#include <utility>

#include "dxe/DxePcd.h"
#include "dxe/GraphicsOutput.h"
#include "dxe/HiiDatabase.h"
#include "dxe/HostReset.h"
#include "machine/Cmos.h"
#include "PlatformMemory.h"

namespace hearth {

// Runs a DXE core inside the host process: the constructor gives it a memory block and a table of
// callbacks, and the other methods forward to it or read what the callbacks recorded. Each
// callback gets the foundation back through its context pointer, then moves the machine's clock,
// reaches its ports, appends to a journal or throws. Loaded modules stay in a list so that code
// addresses can be traced to the module that owns them. The current foundation here and the core's
// own current instance are separate pointers, so a switch between foundations must go through
// makeCurrent, which moves both.
DxeFoundation *DxeFoundation::current_ = nullptr;

// Pairs a mapped module with the handle the core gave it; the handle stays null until
// DxeCoreInstallImage fills it in.
struct DxeFoundation::Image {
  std::unique_ptr<ModuleImage> module;
  EFI_HANDLE handle = nullptr;
};

namespace {

// The core's fault-injection services as the host names them.
constexpr DxeService kCoreServices[DXE_CORE_SERVICE_COUNT] = {
    DxeService::AllocatePool,
    DxeService::CreateEvent,
    DxeService::SignalEvent,
    DxeService::CloseEvent,
    DxeService::RegisterProtocolNotify,
    DxeService::InstallMultipleProtocolInterfaces,
    DxeService::UninstallMultipleProtocolInterfaces,
    DxeService::LocateProtocol,
    DxeService::GetVariable,
    DxeService::SetVariable,
    DxeService::PcdWrite,
    DxeService::AllocatePages,
    DxeService::InstallProtocolInterface,
    DxeService::HandleProtocol,
};
// The table is indexed by the core's service number, so its order must be the core's. This check
// catches a changed count or last number, but not two entries swapped in the middle.
static_assert(DXE_CORE_SERVICE_HANDLE_PROTOCOL == 13 && DXE_CORE_SERVICE_COUNT == 14, "one host name per core service");

constexpr uint64_t kPicosecondsPer100ns = 100000;
constexpr uint64_t kIdleStepPicoseconds = 1000000000;       // 1 ms
constexpr uint64_t kIdleLimitPicoseconds = 60000000000000;  // 1 min

}  // namespace

// The core's calls into the host. Errors the host raises leave through the core's frames, which carry unwind
// tables and hold nothing that needs cleaning up.
struct DxeFoundation::Hooks {
  static DxeFoundation &of(VOID *context) { return *static_cast<DxeFoundation *>(context); }

  // A service number outside the table never fails and is not counted; the others go through
  // takeFailure, which counts the call even when nothing is injected.
  static BOOLEAN shouldFail(VOID *context, UINTN service, EFI_STATUS *status) {
    if (service >= DXE_CORE_SERVICE_COUNT) return FALSE;
    return of(context).takeFailure(kCoreServices[service], status) ? TRUE : FALSE;
  }
  static VOID note(VOID *context, const CHAR8 *entry) { of(context).note(entry); }
  static VOID misuse(VOID *, const CHAR8 *what) { throw ServiceMisuse(what); }
  static VOID unsupported(VOID *, const CHAR8 *what) {
    throw UnsupportedService(std::string(what) + " is not provided");
  }
  // A bad free is recorded, not thrown, so the run goes on; the caller's code address is turned
  // into a module name at once.
  static VOID badFree(VOID *context, VOID *buffer, const VOID *caller) {
    of(context).badFrees_.push_back({buffer, of(context).ownerOf(caller)});
  }
  static VOID poolOverrun(VOID *context, const DXE_CORE_POOL_BLOCK *block) {
    of(context).overruns_.push_back(of(context).poolBlock(*block));
  }
  static VOID pcdWritten(VOID *context, UINTN token, UINT64 value, UINTN size) {
    // pcd_ is created last in the constructor and reset early in the destructor, so a write
    // reported outside that span is dropped.
    if (of(context).pcd_) of(context).pcd_->recordWrite(token, value, size);
  }
  // Time passes on the machine's clock only.
  static VOID stall(VOID *context, UINTN microseconds) {
    // One microsecond is 1,000,000 ps: a stall of 50 advances the clock by 50,000,000 ps.
    of(context).machine_.clock().advance(static_cast<uint64_t>(microseconds) * 1000000);
  }
  // The core's clock is the machine's, in 100 ns units.
  static UINT64 now(VOID *context) { return of(context).machine_.clock().nowPicoseconds() / kPicosecondsPer100ns; }
  // Waiting lets the virtual clock jump to the next timer. With none armed, only a notification polling a device
  // could end the wait: time goes on in steps, and a wait that nothing ends within a minute is the caller's fault.
  static VOID idle(VOID *context, UINT64 until) {
    DxeFoundation &self = of(context);
    VirtualClock &clock = self.machine_.clock();
    // All bits set means that no timer is armed; any other value is a deadline in 100 ns units.
    if (until != ~UINT64{0}) {
      self.idleWithoutTimer_ = 0;
      uint64_t target = until * kPicosecondsPer100ns;
      // The clock may already be past the deadline, as now() drops the remainder: at 250,000 ps it
      // reads 2, and a deadline of 2 is 200,000 ps. Without the test the unsigned difference would
      // wrap to a huge advance.
      if (target > clock.nowPicoseconds()) clock.advance(target - clock.nowPicoseconds());
      return;
    }
    clock.advance(kIdleStepPicoseconds);
    self.idleWithoutTimer_ += kIdleStepPicoseconds;
    // At 1 ms a step the limit is reached on the 60,000th idle call without a timer; a call with a
    // deadline in between starts the count again.
    if (self.idleWithoutTimer_ >= kIdleLimitPicoseconds) {
      // Cleared before the throw, so that a later wait on the same foundation gets its full
      // minute.
      self.idleWithoutTimer_ = 0;
      throw ServiceMisuse("WaitForEvent on events that nothing signals");
    }
  }
  static UINT8 rtcRead(VOID *context, UINT8 reg) {
    Machine &machine = of(context).machine_;
    // The index port selects the register that the data port then reaches, so this write must come
    // first.
    machine.ioWrite(Cmos::kIndexPort, 1, reg);
    return static_cast<UINT8>(machine.ioRead(Cmos::kDataPort, 1));
  }
  static VOID rtcWrite(VOID *context, UINT8 reg, UINT8 value) {
    Machine &machine = of(context).machine_;
    machine.ioWrite(Cmos::kIndexPort, 1, reg);
    machine.ioWrite(Cmos::kDataPort, 1, value);
  }
  static EFI_IMAGE_ENTRY_POINT imageEntry(VOID *context, const VOID *base, UINT64 size, UINTN entry) {
    DxeFoundation &self = of(context);
    return self.imageEntryStandIn_ ? self.imageEntryStandIn_(base, size, entry) : nullptr;
  }
  // Exit goes back to StartImage with the platform's own jump: what lies between is the image's C-like code and the
  // core's, neither of which holds anything to unwind.
  struct ImageFrame {
    std::jmp_buf jump;
    EFI_STATUS status = EFI_SUCCESS;
  };
  static EFI_STATUS enterImage(VOID *, EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle,
                               EFI_SYSTEM_TABLE *systemTable, VOID **frame) {
    ImageFrame here;
    *frame = &here;
    // setjmp returns 0 on the direct call, and the image is entered below; it returns 1 when
    // leaveImage jumps back. The frame is a local, so the jump is valid only while this call is
    // still active.
    if (setjmp(here.jump) != 0) return here.status;
    return entry(imageHandle, systemTable);
  }
  [[noreturn]] static VOID leaveImage(VOID *, VOID *frame, EFI_STATUS status) {
    ImageFrame *there = static_cast<ImageFrame *>(frame);
    there->status = status;
    std::longjmp(there->jump, 1);
  }
  // The machine does not restart: the reset is recorded and the run of the image that asked for it ends, as it
  // would on the machine, by SystemReset thrown to whoever started the image.
  static VOID resetSystem(VOID *context, EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID *) {
    // Indexed by EFI_RESET_TYPE, from EfiResetCold as 0 to EfiResetPlatformSpecific as 3; a larger
    // type is noted as "?".
    static const char *const kNames[] = {"Cold", "Warm", "Shutdown", "PlatformSpecific"};
    of(context).resets_.push_back({type, status});
    of(context).note(std::string("ResetSystem ") + (type <= EfiResetPlatformSpecific ? kNames[type] : "?"));
    throw SystemReset{type, status};
  }
};

DxeFoundation::DxeFoundation(Machine &machine, FlashVariableStore &variables)
    : machine_(machine), variables_(variables), memory_(new uint8_t[kMemoryBytes]) {
  variables_.mapInto(machine_);
  DxeCoreFlashVariableStore(variables_.store(), &store_);
  DXE_CORE_BINDING binding{};
  binding.Context = this;
  binding.ShouldFail = Hooks::shouldFail;
  binding.Note = Hooks::note;
  binding.Misuse = Hooks::misuse;
  binding.Unsupported = Hooks::unsupported;
  binding.BadFree = Hooks::badFree;
  binding.PoolOverrun = Hooks::poolOverrun;
  binding.PcdWritten = Hooks::pcdWritten;
  binding.Stall = Hooks::stall;
  binding.ResetSystem = Hooks::resetSystem;
  binding.Variables = &store_;
  binding.Now = Hooks::now;
  binding.Idle = Hooks::idle;
  binding.RtcRead = Hooks::rtcRead;
  binding.RtcWrite = Hooks::rtcWrite;
  binding.MemoryUnlisted = TRUE;
  binding.ImageEntry = Hooks::imageEntry;
  binding.EnterImage = Hooks::enterImage;
  binding.LeaveImage = Hooks::leaveImage;
  core_ = DxeCoreInitialize(memory_.get(), kMemoryBytes, &binding);
  // The destructor does not run when a constructor throws, so the variable store is unmapped by
  // hand here.
  if (core_ == nullptr) {
    variables_.unmapFrom(machine_);
    throw std::logic_error("the DXE core does not fit its memory");
  }
  // Set before the HII database and the PCD service are built, so current() already works while
  // their constructors run.
  current_ = this;
  machine_.mapGuestMemory(memory_.get(), kMemoryBytes);
  machine_.mapCallerStack();
  hii_ = std::make_unique<HiiDatabase>(*this);
  pcd_ = std::make_unique<DxePcd>(*this);
}

// The services go first, in the reverse order of their creation, while the core's memory still
// exists: memory_ is freed only after this body ends.
DxeFoundation::~DxeFoundation() {
  gops_.clear();
  pcd_.reset();
  hii_.reset();
  // Another foundation may have become current since; its pointers must not be cleared.
  if (DxeCoreCurrent() == core_) DxeCoreMakeCurrent(nullptr);
  if (current_ == this) current_ = nullptr;
  machine_.unmapGuestMemory(memory_.get());
  variables_.unmapFrom(machine_);
}

DxeFoundation &DxeFoundation::current() {
  if (current_ == nullptr) throw std::logic_error("no DXE foundation");
  return *current_;
}

void DxeFoundation::makeCurrent() {
  current_ = this;
  DxeCoreMakeCurrent(core_);
}

void DxeFoundation::describeMachine(const void *hobList, bool pciExpressWindow) {
  if (EFI_ERROR(DxeCoreDescribeMachine(core_, hobList, FALSE, pciExpressWindow ? TRUE : FALSE))) {
    throw std::runtime_error("the HOB list does not describe the machine's memory");
  }
}

std::vector<EFI_MEMORY_DESCRIPTOR> DxeFoundation::memoryMap() {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  std::vector<uint8_t> bytes;
  EFI_STATUS status;
  // The first pass offers zero bytes to learn the size; the loop repeats for as long as the core
  // asks for a larger buffer.
  do {
    bytes.resize(size);
    status = DxeCoreGetMemoryMap(core_, &size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()), &key,
                                 &descriptorSize, &version);
  } while (status == EFI_BUFFER_TOO_SMALL);
  if (EFI_ERROR(status)) throw std::runtime_error("GetMemoryMap failed");
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descriptorSize);
  // Descriptors are descriptorSize apart, which may be more than the structure's own size. With a
  // stride of 48, 96 bytes give two entries, read at offsets 0 and 48.
  for (size_t i = 0; i < map.size(); i++) std::memcpy(&map[i], bytes.data() + i * descriptorSize, sizeof(map[i]));
  return map;
}

EFI_HANDLE DxeFoundation::loadImage(const std::string &moduleName) {
  auto image = std::make_unique<Image>();
  image->module = ModuleImage::load(modulePath(moduleName));
  DXE_CORE_IMAGE_INFO info{};
  info.Name = moduleName.c_str();
  info.ImageBase = reinterpret_cast<void *>(image->module->imageBase());
  info.EntryPoint = image->module->entry<EFI_IMAGE_ENTRY_POINT>();
  // On failure the image is not yet in images_, so the local pointer releases it as the exception
  // leaves.
  if (EFI_ERROR(DxeCoreInstallImage(core_, &info, &image->handle))) {
    throw std::runtime_error("cannot install the loaded image of " + moduleName);
  }
  // Read before the move below, which leaves image null.
  EFI_HANDLE handle = image->handle;
  // The module stays mapped after an unload: pool blocks and notifications it left still name it.
  images_.push_back(std::move(image));
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeFoundation::loadedImage(EFI_HANDLE imageHandle) {
  return DxeCoreLoadedImage(core_, imageHandle);
}

EFI_STATUS DxeFoundation::startImage(EFI_HANDLE imageHandle) { return DxeCoreStartImage(core_, imageHandle); }

EFI_STATUS DxeFoundation::unloadImage(EFI_HANDLE imageHandle) { return DxeCoreUnloadImage(core_, imageHandle); }

// Finds the shared object that holds the address and compares its base with each loaded module's.
// A null address, or one in no loaded module, belongs to "host".
std::string DxeFoundation::ownerOf(const void *codeAddress) const {
  Dl_info info{};
  if (codeAddress != nullptr && dladdr(codeAddress, &info) != 0) {
    for (const auto &image : images_) {
      if (reinterpret_cast<uintptr_t>(info.dli_fbase) == image->module->imageBase()) return image->module->name();
    }
  }
  return "host";
}

GraphicsOutput &DxeFoundation::installGraphicsOutput(std::vector<std::pair<uint32_t, uint32_t>> modes) {
  // Held by pointer, so the reference returned stays valid when the vector grows.
  gops_.push_back(std::make_unique<GraphicsOutput>(*this, std::move(modes)));
  GraphicsOutput &gop = *gops_.back();
  gop.install();
  return gop;
}

// The object stays in gops_ until the destructor, so the caller's reference outlives the
// uninstall.
void DxeFoundation::uninstallGraphicsOutput(GraphicsOutput &gop) { gop.uninstall(); }

// nth counts from 1: 1 fails the next call of the service, 3 lets two through first. Each entry
// fires once.
void DxeFoundation::failCall(DxeService service, EFI_STATUS status, unsigned nth) {
  failures_.push_back({service, status, nth});
}

bool DxeFoundation::takeFailure(DxeService service, EFI_STATUS *status) {
  calls_[static_cast<size_t>(service)]++;
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->service != service) continue;
    // Entries for one service count down together until one fires, and those after it are not
    // counted for that call. Queued as 2 then 1, they fail calls one and two; queued as 1 then 2,
    // calls one and three.
    if (--it->remaining == 0) {
      *status = it->status;
      // Erasing invalidates the iterator, so the status is copied out before and the loop is left
      // right after.
      failures_.erase(it);
      return true;
    }
  }
  return false;
}

bool guidEqual(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Returns nothing for a path the core finds malformed; devicePathSize is the form that throws
// instead.
std::optional<size_t> devicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN size = 0;
  if (!DxeCoreDevicePathSize(path, &size)) return std::nullopt;
  return size;
}

size_t devicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::optional<size_t> bytes = devicePathBytes(path);
  if (!bytes) throw std::invalid_argument("malformed device path");
  return *bytes;
}

// A null pointer gives an empty string, so the result does not tell null from empty text.
std::u16string ucs2(const CHAR16 *text) { return text == nullptr ? std::u16string() : std::u16string(text); }

}  // namespace hearth
