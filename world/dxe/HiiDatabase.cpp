// The HII core bound to the host foundation, and the three protocols installed on a handle of their own.
#include "dxe/HiiDatabase.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace hearth {

namespace {

// Connects the HII core to the host: the core calls back through a binding for memory, device
// lookups, injected failures and logging, and its three protocols are published on one handle. The
// callbacks recover the database object from the context pointer and pass the work to the
// foundation. Inspection methods read the core's linked package lists directly and copy their
// contents into host containers.
const EFI_GUID kHiiDatabaseProtocol = EFI_HII_DATABASE_PROTOCOL_GUID;
const EFI_GUID kHiiStringProtocol = EFI_HII_STRING_PROTOCOL_GUID;
const EFI_GUID kHiiConfigRoutingProtocol = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
const EFI_GUID kConfigAccessProtocol = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
const EFI_GUID kDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;

// By the core's service numbers.
constexpr DxeService kServices[DXE_HII_SERVICE_COUNT] = {
    DxeService::NewPackageList, DxeService::UpdatePackageList, DxeService::ExportPackageLists,
    DxeService::NewString,      DxeService::SetString,         DxeService::GetLanguages,
    DxeService::BlockToConfig,  DxeService::ConfigToBlock,
};
// Pins both ends of the numbering that indexes kServices. The entries between must keep the core's
// order, or an injected failure would hit the wrong service.
static_assert(DXE_HII_SERVICE_NEW_PACKAGE_LIST == 0 && DXE_HII_SERVICE_CONFIG_TO_BLOCK == 7);

}  // namespace

struct HiiDatabase::Binding {
  static HiiDatabase &of(void *context) { return *static_cast<HiiDatabase *>(context); }

  // Blocks for a caller come from the foundation's pool under the caller's name, as a module's own would. The
  // core's own records stay out of that pool, as the database's copies always have: the module tests count what
  // a module leaves behind in it and fail its calls by number.
  static EFI_STATUS allocatePool(void *context, UINTN size, void **buffer, const void *caller) {
    // A non-null caller selects the foundation's pool and null selects the C heap. freePool makes
    // the same choice, so a block must be released with the same kind of caller it was allocated
    // with.
    if (caller != nullptr) return of(context).foundation_.allocatePool(EfiBootServicesData, size, buffer, caller);
    *buffer = std::malloc(size == 0 ? 1 : size);
    // Null can only mean exhausted memory here: a size of 0 was raised to 1 because malloc(0) may
    // itself return null.
    return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  static void freePool(void *context, void *buffer, const void *caller) {
    if (caller != nullptr) {
      of(context).foundation_.freePool(buffer, caller);
    } else {
      std::free(buffer);
    }
  }
  static EFI_HII_CONFIG_ACCESS_PROTOCOL *configAccessByPath(void *context, const EFI_DEVICE_PATH_PROTOCOL *path,
                                                            UINTN pathSize) {
    DxeFoundation &foundation = of(context).foundation_;
    for (EFI_HANDLE handle : foundation.handlesWith(kConfigAccessProtocol)) {
      auto *installed =
          static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(foundation.handleProtocol(handle, kDevicePathProtocol));
      // A handle may offer configuration access without a device path, and such a handle cannot be
      // matched.
      if (installed == nullptr) continue;
      // A malformed path names nothing.
      std::optional<size_t> size = devicePathBytes(installed);
      // An empty optional is unequal to a number, so the size is dereferenced only when it exists,
      // and memcmp runs only on paths of equal length.
      if (size == pathSize && std::memcmp(installed, path, *size) == 0) {
        return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(foundation.handleProtocol(handle, kConfigAccessProtocol));
      }
    }
    return nullptr;
  }
  static BOOLEAN shouldFail(void *context, UINT32 service, EFI_STATUS *status) {
    // The bound protects the table lookup below; a service number outside the table simply never
    // fails.
    if (service >= DXE_HII_SERVICE_COUNT) return FALSE;
    return of(context).foundation_.takeFailure(kServices[service], status) ? TRUE : FALSE;
  }
  static void note(void *context, const CHAR8 *entry) { of(context).foundation_.note(entry); }
  [[noreturn]] static void unsupported(void *, const CHAR8 *member) {
    throw UnsupportedService(std::string("HII member ") + member + " is not provided");
  }
};

HiiDatabase::HiiDatabase(DxeFoundation &foundation) : foundation_(foundation) {
  DXE_HII_BINDING binding{};
  // The callbacks cast this pointer back to HiiDatabase, so the object must stay at its address
  // while the core uses it.
  binding.Context = this;
  binding.AllocatePool = Binding::allocatePool;
  binding.FreePool = Binding::freePool;
  binding.ConfigAccessByPath = Binding::configAccessByPath;
  binding.ShouldFail = Binding::shouldFail;
  binding.Note = Binding::note;
  binding.Unsupported = Binding::unsupported;
  // The instance must exist before the installations below, which publish the addresses of its
  // members.
  if (EFI_ERROR(DxeHiiCreate(&binding, &instance_))) throw std::bad_alloc();
  // This installation fills handle_, and the next two add their protocols to that same handle.
  foundation_.installProtocol(&handle_, kHiiDatabaseProtocol, &instance_->Database);
  foundation_.installProtocol(&handle_, kHiiStringProtocol, &instance_->Strings);
  foundation_.installProtocol(&handle_, kHiiConfigRoutingProtocol, &instance_->Routing);
}

HiiDatabase::~HiiDatabase() { DxeHiiDestroy(instance_); }

std::vector<EFI_HII_HANDLE> HiiDatabase::handles() const {
  std::vector<EFI_HII_HANDLE> result;
  // The address of a list record is itself the HII handle, so no translation is needed.
  for (DXE_HII_PACKAGE_LIST *list = instance_->Lists; list != nullptr; list = list->Next) result.push_back(list);
  return result;
}

const PackageList *HiiDatabase::list(EFI_HII_HANDLE handle) const {
  const DXE_HII_PACKAGE_LIST *list = DxeHiiFindList(instance_, handle);
  if (list == nullptr) {
    // The cached view goes together with its list, so a later list at the same address does not
    // start from old contents.
    views_.erase(handle);
    return nullptr;
  }
  // The view is rebuilt on each call. The returned pointer leads into views_, so another call for
  // the same handle rewrites what an earlier caller sees.
  PackageList &view = views_[handle];
  view.guid = list->Guid;
  view.driverHandle = list->DriverHandle;
  // The entry may be left from an earlier call; without clearing, its packages would appear twice.
  view.packages.clear();
  for (const DXE_HII_PACKAGE *package = list->Packages; package != nullptr; package = package->Next) {
    const uint8_t *bytes = DxeHiiPackageBytes(package);
    view.packages.emplace_back(bytes, bytes + package->Length);
  }
  return &view;
}

std::vector<uint8_t> HiiDatabase::exported(EFI_HII_HANDLE handle) const {
  const DXE_HII_PACKAGE_LIST *list = DxeHiiFindList(instance_, handle);
  if (list == nullptr) return {};
  // The first call, without a buffer, only reports the size; the second fills a vector of exactly
  // that size. The list must not change between them.
  std::vector<uint8_t> bytes(DxeHiiExportList(list, nullptr));
  DxeHiiExportList(list, bytes.data());
  return bytes;
}

}  // namespace hearth
