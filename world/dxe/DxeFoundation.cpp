// The foundation's tables and their entry points, image loading and start, fault injection and the journal.
#include "DxeFoundation.h"
#include "DxeRecords.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dxe/DxePcd.h"
#include "dxe/GraphicsOutput.h"
#include "dxe/HiiDatabase.h"
#include "dxe/HostReset.h"
#include "dxe/SupportProtocols.h"

namespace hearth {

DxeFoundation *DxeFoundation::current_ = nullptr;

struct DxeFoundation::Image {
  std::unique_ptr<ModuleImage> module;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  EFI_HANDLE handle = nullptr;
  bool started = false;
  bool unloaded = false;
};

namespace {

constexpr const char *kBootServiceNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
constexpr size_t kBootServiceCount = sizeof(kBootServiceNames) / sizeof(kBootServiceNames[0]);
static_assert(kBootServiceCount == 44);

constexpr const char *kRuntimeServiceNames[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
constexpr size_t kRuntimeServiceCount = sizeof(kRuntimeServiceNames) / sizeof(kRuntimeServiceNames[0]);
static_assert(kRuntimeServiceCount == 14);

// Members present for the layout only: a call means the module relies on more than this foundation offers.
template <size_t Slot>
EFI_STATUS EFIAPI unusedBootService() {
  throw UnsupportedService(std::string("boot service ") + kBootServiceNames[Slot] + " is not provided");
}
template <size_t Slot>
EFI_STATUS EFIAPI unusedRuntimeService() {
  throw UnsupportedService(std::string("runtime service ") + kRuntimeServiceNames[Slot] + " is not provided");
}

template <size_t... Slots>
void fillUnused(void **table, std::index_sequence<Slots...>, bool boot) {
  if (boot) {
    ((table[Slots] = reinterpret_cast<void *>(&unusedBootService<Slots>)), ...);
  } else {
    ((table[Slots] = reinterpret_cast<void *>(&unusedRuntimeService<Slots % kRuntimeServiceCount>)), ...);
  }
}

const char16_t kFirmwareVendor[] = u"Hearth";

}  // namespace

// The EFIAPI entry points of the tables: each forwards to the current foundation with its caller's address.
struct BootServiceEntries {
  static DxeFoundation &f() { return DxeFoundation::current(); }

  static EFI_TPL EFIAPI raiseTpl(EFI_TPL newTpl) { return f().raiseTpl(newTpl); }
  static VOID EFIAPI restoreTpl(EFI_TPL oldTpl) { f().restoreTpl(oldTpl); }
  static EFI_STATUS EFIAPI allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    return f().allocatePool(type, size, buffer, __builtin_return_address(0));
  }
  static EFI_STATUS EFIAPI freePool(VOID *buffer) { return f().freePool(buffer, __builtin_return_address(0)); }
  static EFI_STATUS EFIAPI createEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, VOID *context,
                                       EFI_EVENT *event) {
    return f().createEvent(type, notifyTpl, function, context, event);
  }
  static EFI_STATUS EFIAPI signalEvent(EFI_EVENT event) { return f().signalEvent(event); }
  static EFI_STATUS EFIAPI closeEvent(EFI_EVENT event) { return f().closeEvent(event); }
  static EFI_STATUS EFIAPI installProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                                    VOID *interface) {
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return f().installProtocol(handle, *protocol, interface);
  }
  static EFI_STATUS EFIAPI uninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *interface) {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return f().uninstallProtocol(handle, *protocol, interface);
  }
  static EFI_STATUS EFIAPI handleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    if (protocol == nullptr || f().findHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
    *interface = f().handleProtocol(handle, *protocol);
    return *interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI registerProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
    return f().registerProtocolNotify(protocol, event, registration);
  }
  static EFI_STATUS EFIAPI unloadImage(EFI_HANDLE imageHandle) { return f().unloadImage(imageHandle); }
  static EFI_STATUS EFIAPI locateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface) {
    return f().locateProtocol(protocol, registration, interface);
  }
  static std::vector<std::pair<EFI_GUID *, void *>> pairs(EFIAPI_VA_LIST &args) {
    std::vector<std::pair<EFI_GUID *, void *>> result;
    for (EFI_GUID *guid = EFIAPI_VA_ARG(args, EFI_GUID *); guid != nullptr; guid = EFIAPI_VA_ARG(args, EFI_GUID *)) {
      void *interface = EFIAPI_VA_ARG(args, void *);
      result.emplace_back(guid, interface);
    }
    return result;
  }
  static EFI_STATUS EFIAPI installMultiple(EFI_HANDLE *handle, ...) {
    EFIAPI_VA_LIST args;
    EFIAPI_VA_START(args, handle);
    auto list = pairs(args);
    EFIAPI_VA_END(args);
    return f().installMultiple(handle, list);
  }
  static EFI_STATUS EFIAPI uninstallMultiple(EFI_HANDLE handle, ...) {
    EFIAPI_VA_LIST args;
    EFIAPI_VA_START(args, handle);
    auto list = pairs(args);
    EFIAPI_VA_END(args);
    return f().uninstallMultiple(handle, list);
  }
  static VOID EFIAPI copyMem(VOID *destination, VOID *source, UINTN length) {
    std::memmove(destination, source, length);
  }
  static VOID EFIAPI setMem(VOID *buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }
};

struct RuntimeServiceEntries {
  static DxeFoundation &f() { return DxeFoundation::current(); }
  static EFI_STATUS EFIAPI getVariable(CHAR16 *name, EFI_GUID *vendor, UINT32 *attributes, UINTN *dataSize,
                                       VOID *data) {
    return f().getVariable(name, vendor, attributes, dataSize, data);
  }
  static EFI_STATUS EFIAPI getNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *vendor) {
    return f().getNextVariableName(nameSize, name, vendor);
  }
  static EFI_STATUS EFIAPI setVariable(CHAR16 *name, EFI_GUID *vendor, UINT32 attributes, UINTN dataSize,
                                       VOID *data) {
    return f().setVariable(name, vendor, attributes, dataSize, data);
  }
};

DxeFoundation::DxeFoundation(Machine &machine, VariableStore &variables) : machine_(machine), variables_(variables) {
  current_ = this;
  buildTables();
  hii_ = std::make_unique<HiiDatabase>(*this);
  pcd_ = std::make_unique<DxePcd>(*this);
  support_ = std::make_unique<SupportProtocols>(*this);
}

DxeFoundation::~DxeFoundation() {
  gops_.clear();
  support_.reset();
  pcd_.reset();
  hii_.reset();
  for (auto &[address, block] : pool_) std::free(address);
  if (current_ == this) current_ = nullptr;
}

DxeFoundation &DxeFoundation::current() {
  if (current_ == nullptr) throw std::logic_error("no DXE foundation");
  return *current_;
}

void DxeFoundation::buildTables() {
  bootServices_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  fillUnused(reinterpret_cast<void **>(&bootServices_.RaiseTPL), std::make_index_sequence<kBootServiceCount>{}, true);
  bootServices_.RaiseTPL = BootServiceEntries::raiseTpl;
  bootServices_.RestoreTPL = BootServiceEntries::restoreTpl;
  bootServices_.AllocatePool = BootServiceEntries::allocatePool;
  bootServices_.FreePool = BootServiceEntries::freePool;
  bootServices_.CreateEvent = BootServiceEntries::createEvent;
  bootServices_.SignalEvent = BootServiceEntries::signalEvent;
  bootServices_.CloseEvent = BootServiceEntries::closeEvent;
  bootServices_.InstallProtocolInterface = BootServiceEntries::installProtocolInterface;
  bootServices_.UninstallProtocolInterface = BootServiceEntries::uninstallProtocolInterface;
  bootServices_.HandleProtocol = BootServiceEntries::handleProtocol;
  bootServices_.RegisterProtocolNotify = BootServiceEntries::registerProtocolNotify;
  bootServices_.UnloadImage = BootServiceEntries::unloadImage;
  bootServices_.LocateProtocol = BootServiceEntries::locateProtocol;
  bootServices_.InstallMultipleProtocolInterfaces = BootServiceEntries::installMultiple;
  bootServices_.UninstallMultipleProtocolInterfaces = BootServiceEntries::uninstallMultiple;
  bootServices_.CopyMem = BootServiceEntries::copyMem;
  bootServices_.SetMem = BootServiceEntries::setMem;

  runtimeServices_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0,
                          0};
  fillUnused(reinterpret_cast<void **>(&runtimeServices_.GetTime), std::make_index_sequence<kRuntimeServiceCount>{},
             false);
  runtimeServices_.GetVariable = RuntimeServiceEntries::getVariable;
  runtimeServices_.GetNextVariableName = RuntimeServiceEntries::getNextVariableName;
  runtimeServices_.SetVariable = RuntimeServiceEntries::setVariable;
  runtimeServices_.ResetSystem = hostResetSystem;

  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  systemTable_.FirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
}

EFI_HANDLE DxeFoundation::loadImage(const std::string &moduleName) {
  auto image = std::make_unique<Image>();
  image->module = ModuleImage::load(modulePath(moduleName));
  image->loadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image->loadedImage.SystemTable = &systemTable_;
  image->loadedImage.ImageBase = reinterpret_cast<void *>(image->module->imageBase());
  image->loadedImage.ImageCodeType = EfiBootServicesCode;
  image->loadedImage.ImageDataType = EfiBootServicesData;
  static const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(installProtocol(&handle, kLoadedImage, &image->loadedImage))) {
    throw std::runtime_error("cannot install the loaded image of " + moduleName);
  }
  image->handle = handle;
  images_.push_back(std::move(image));
  note("LoadImage " + moduleName);
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeFoundation::loadedImage(EFI_HANDLE imageHandle) {
  for (auto &image : images_) {
    if (image->handle == imageHandle && !image->unloaded) return &image->loadedImage;
  }
  return nullptr;
}

EFI_STATUS DxeFoundation::startImage(EFI_HANDLE imageHandle) {
  Image *image = nullptr;
  for (auto &candidate : images_) {
    if (candidate->handle == imageHandle && !candidate->unloaded) image = candidate.get();
  }
  if (image == nullptr || image->started) return EFI_INVALID_PARAMETER;
  image->started = true;
  note("StartImage " + image->module->name());
  // Drivers are dispatched below TPL_CALLBACK, so notifications signalled by the entry run before it returns.
  auto entry = image->module->entry<EFI_IMAGE_ENTRY_POINT>();
  EFI_STATUS status = entry(imageHandle, &systemTable_);
  if (EFI_ERROR(status)) {
    // A driver that fails its entry is unloaded without its Unload; its code stays mapped for what it left.
    static const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    uninstallProtocol(imageHandle, kLoadedImage, &image->loadedImage);
    image->unloaded = true;
  }
  return status;
}

EFI_STATUS DxeFoundation::unloadImage(EFI_HANDLE imageHandle) {
  Image *image = nullptr;
  for (auto &candidate : images_) {
    if (candidate->handle == imageHandle && !candidate->unloaded) image = candidate.get();
  }
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (image->loadedImage.Unload == nullptr) return EFI_UNSUPPORTED;
  note("UnloadImage " + image->module->name());
  EFI_STATUS status = image->loadedImage.Unload(imageHandle);
  if (EFI_ERROR(status)) return status;
  static const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  uninstallProtocol(imageHandle, kLoadedImage, &image->loadedImage);
  image->unloaded = true;
  return EFI_SUCCESS;
}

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
  gops_.push_back(std::make_unique<GraphicsOutput>(*this, std::move(modes)));
  GraphicsOutput &gop = *gops_.back();
  gop.install();
  return gop;
}

void DxeFoundation::uninstallGraphicsOutput(GraphicsOutput &gop) { gop.uninstall(); }

void DxeFoundation::failCall(DxeService service, EFI_STATUS status, unsigned nth) {
  failures_.push_back({service, status, nth});
}

bool DxeFoundation::takeFailure(DxeService service, EFI_STATUS *status) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->service != service) continue;
    if (--it->remaining == 0) {
      *status = it->status;
      failures_.erase(it);
      return true;
    }
  }
  return false;
}

bool guidEqual(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

std::optional<size_t> devicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(path);
  const uint8_t *node = start;
  for (;;) {
    size_t length = node[2] | (node[3] << 8);
    // A node shorter than its own header would be read again and again, or from inside itself.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return static_cast<size_t>(node - start) + length;
    }
    node += length;
  }
}

size_t devicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::optional<size_t> bytes = devicePathBytes(path);
  if (!bytes) throw std::invalid_argument("malformed device path");
  return *bytes;
}

std::u16string ucs2(const CHAR16 *text) { return text == nullptr ? std::u16string() : std::u16string(text); }

}  // namespace hearth
