// The DXE foundation of the host world: the freestanding core with the host's binding around it.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Uefi/UefiSystemTable.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Foundation/DxeCore.h>
#include "loader/ModuleImage.h"
#include "machine/FlashVariableImage.h"
#include "machine/Machine.h"

namespace hearth {

class HiiDatabase;
class GraphicsOutput;
class DxePcd;

// A service that the foundation carries only for layout was called: the caller relies on more than it should.
struct UnsupportedService : std::logic_error {
  using std::logic_error::logic_error;
};

// A caller broke a rule that the standard leaves undefined (for example raising the TPL downwards).
struct ServiceMisuse : std::logic_error {
  using std::logic_error::logic_error;
};

// Services whose next calls a test can make fail.
enum class DxeService {
  AllocatePool,
  CreateEvent,
  SignalEvent,
  CloseEvent,
  RegisterProtocolNotify,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  LocateProtocol,
  GetVariable,
  SetVariable,
  NewPackageList,
  UpdatePackageList,
  ExportPackageLists,
  NewString,
  SetString,
  GetLanguages,
  BlockToConfig,
  ConfigToBlock,
  PcdWrite,
  AllocatePages,
  InstallProtocolInterface,
  HandleProtocol,
};
constexpr size_t kDxeServiceCount = static_cast<size_t>(DxeService::HandleProtocol) + 1;

struct PoolBlock {
  void *address = nullptr;
  size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string owner;  // the image whose code asked for it, or "host"
  uint64_t serial = 0;
};

struct BadFree {
  void *address = nullptr;
  std::string owner;
};

struct ResetRequest {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
};

// The host's binding of the DXE foundation core (firmware/Foundation/DxeCore): the core's memory, its variable store
// in flash unit 1 (the firmware's own binding, DxeCoreFlashVariableLib.h), the host's .so images, and what only a host
// has: fault injection, the journal, owner names for pool blocks and exceptions for misuse.
class DxeFoundation {
 public:
  // Bytes of memory the core gets for its tables, records, pool and pages.
  static constexpr size_t kMemoryBytes = 16u << 20;

  // The store holds the non-volatile variables and outlives the foundation (it is the machine's flash unit 1,
  // which the foundation maps into the machine while it lives).
  DxeFoundation(Machine &machine, FlashVariableStore &variables);
  ~DxeFoundation();
  DxeFoundation(const DxeFoundation &) = delete;
  DxeFoundation &operator=(const DxeFoundation &) = delete;

  // The foundation that the service entry points work for: the one made last, or the one made current.
  static DxeFoundation &current();
  void makeCurrent();

  DXE_CORE_INSTANCE *core() { return core_; }
  EFI_SYSTEM_TABLE *systemTable() { return &core_->SystemTable; }
  EFI_BOOT_SERVICES *bootServices() { return &core_->BootServices; }
  EFI_RUNTIME_SERVICES *runtimeServices() { return &core_->RuntimeServices; }
  Machine &machine() { return machine_; }
  FlashVariableStore &variables() { return variables_; }
  HiiDatabase &hii() { return *hii_; }
  DxePcd &pcd() { return *pcd_; }

  // Images: load makes the image handle with its loaded-image protocol; start calls the entry at the
  // dispatcher's priority; unload calls the image's Unload. A failing entry unloads the image.
  EFI_HANDLE loadImage(const std::string &moduleName);
  EFI_STATUS startImage(EFI_HANDLE imageHandle);
  EFI_STATUS unloadImage(EFI_HANDLE imageHandle);
  EFI_LOADED_IMAGE_PROTOCOL *loadedImage(EFI_HANDLE imageHandle);
  // PE32+ bytes that LoadImage places cannot run on the host: the routine that stands for an image's entry, given
  // where the image lies and its entry point's address there. Without one, LoadImage refuses such images.
  using ImageEntryStandIn = std::function<EFI_IMAGE_ENTRY_POINT(const void *base, uint64_t size, uintptr_t entry)>;
  void setImageEntryStandIn(ImageEntryStandIn standIn) { imageEntryStandIn_ = std::move(standIn); }

  // A graphics output instance on a new handle, installed as a driver would, notifications included.
  GraphicsOutput &installGraphicsOutput(std::vector<std::pair<uint32_t, uint32_t>> modes);
  void uninstallGraphicsOutput(GraphicsOutput &gop);

  // Pool.
  EFI_STATUS allocatePool(EFI_MEMORY_TYPE type, size_t size, void **buffer, const void *caller);
  EFI_STATUS freePool(void *buffer, const void *caller);
  std::vector<PoolBlock> livePool() const;
  std::vector<PoolBlock> livePoolOf(const std::string &owner) const;
  const std::vector<BadFree> &badFrees() const { return badFrees_; }
  // Blocks whose guard behind the end was written, freed or still live.
  std::vector<PoolBlock> overruns() const;
  uint64_t allocations() const { return core_->PoolSerial; }

  // The memory map: the machine as the firmware's DXE core describes it from the same HOB list (the PCI Express
  // window on a Q35). The host's own memory, which the core hands out, stays off the map; the machine's RAM is
  // described but not handed out, as this world has none of it.
  void describeMachine(const void *hobList, bool pciExpressWindow);
  std::vector<EFI_MEMORY_DESCRIPTOR> memoryMap();

  // Events and task priority.
  EFI_TPL tpl() const { return core_->Tpl; }
  size_t openEvents() const { return core_->EventCount; }
  bool isEvent(EFI_EVENT event) const;

  // Handles and protocols.
  EFI_STATUS installProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface);
  EFI_STATUS uninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  void *handleProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_GUID> protocolsOn(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> handlesWith(const EFI_GUID &protocol) const;
  size_t protocolNotifications() const { return core_->RegistrationCount; }

  // ResetSystem calls, in order; each ended its caller by SystemReset (dxe/HostReset.h).
  const std::vector<ResetRequest> &resets() const { return resets_; }

  // Fault injection: the nth call from now (1-based) of the service fails with the status.
  void failCall(DxeService service, EFI_STATUS status, unsigned nth = 1);
  bool takeFailure(DxeService service, EFI_STATUS *status);
  // Calls of the service so far, failed or not: where a sweep of failures finds its range.
  unsigned calls(DxeService service) const { return calls_[static_cast<size_t>(service)]; }

  // The foundation's record of the calls that shape a run, in order ("CreateEvent", "NewPackageList", ...).
  const std::vector<std::string> &journal() const { return journal_; }
  void note(std::string entry) { journal_.push_back(std::move(entry)); }
  void clearJournal() { journal_.clear(); }

  // Which loaded image (by module name) contains the code address; "host" for everything else.
  std::string ownerOf(const void *codeAddress) const;

  // The service entry points, public so that the protocol models of this foundation can reach them.
  EFI_STATUS signalEvent(EFI_EVENT event);
  EFI_TPL raiseTpl(EFI_TPL newTpl);
  void restoreTpl(EFI_TPL oldTpl);

 private:
  struct Image;
  struct Hooks;

  PoolBlock poolBlock(const DXE_CORE_POOL_BLOCK &block) const;

  Machine &machine_;
  FlashVariableStore &variables_;
  std::unique_ptr<uint8_t[]> memory_;
  DXE_CORE_VARIABLE_STORE store_{};
  DXE_CORE_INSTANCE *core_ = nullptr;

  std::vector<BadFree> badFrees_;
  std::vector<PoolBlock> overruns_;
  std::vector<ResetRequest> resets_;
  uint64_t idleWithoutTimer_ = 0;  // picoseconds a WaitForEvent has idled with no timer armed

  std::vector<std::unique_ptr<Image>> images_;
  ImageEntryStandIn imageEntryStandIn_;
  std::vector<std::unique_ptr<GraphicsOutput>> gops_;
  std::unique_ptr<HiiDatabase> hii_;
  std::unique_ptr<DxePcd> pcd_;

  struct Failure {
    DxeService service;
    EFI_STATUS status;
    unsigned remaining;
  };
  std::vector<Failure> failures_;
  std::array<unsigned, kDxeServiceCount> calls_{};
  std::vector<std::string> journal_;

  static DxeFoundation *current_;
};

bool guidEqual(const EFI_GUID &a, const EFI_GUID &b);
// Bytes of a device path up to and including its end node; nothing when a node is shorter than its header.
std::optional<size_t> devicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);
// The same for paths the host built itself; throws std::invalid_argument on a malformed one.
size_t devicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);
std::u16string ucs2(const CHAR16 *text);

}  // namespace hearth
