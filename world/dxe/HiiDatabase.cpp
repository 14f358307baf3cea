// The HII database protocol over the stand-in's package lists, and the three HII protocol tables.
#include "dxe/HiiDatabase.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hearth {

namespace {

const EFI_GUID kHiiDatabaseProtocol = EFI_HII_DATABASE_PROTOCOL_GUID;
const EFI_GUID kHiiStringProtocol = EFI_HII_STRING_PROTOCOL_GUID;
const EFI_GUID kHiiConfigRoutingProtocol = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;

HiiDatabase &hii() { return DxeFoundation::current().hii(); }

uint32_t load32(const uint8_t *bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

[[noreturn]] void unused(const char *member) {
  throw UnsupportedService(std::string("HII member ") + member + " is not provided");
}

struct DatabaseEntries {
  static EFI_STATUS EFIAPI newPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *list,
                                          EFI_HANDLE driver, EFI_HII_HANDLE *handle) {
    return hii().newPackageList(list, driver, handle);
  }
  static EFI_STATUS EFIAPI removePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle) {
    return hii().removePackageList(handle);
  }
  static EFI_STATUS EFIAPI updatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle,
                                             const EFI_HII_PACKAGE_LIST_HEADER *list) {
    return hii().updatePackageList(handle, list);
  }
  static EFI_STATUS EFIAPI listPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8 type, const EFI_GUID *guid,
                                            UINTN *length, EFI_HII_HANDLE *handles) {
    return hii().listPackageLists(type, guid, length, handles);
  }
  static EFI_STATUS EFIAPI exportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle, UINTN *size,
                                              EFI_HII_PACKAGE_LIST_HEADER *buffer) {
    return hii().exportPackageLists(handle, size, buffer);
  }
  static EFI_STATUS EFIAPI registerPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                                 EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
    unused("RegisterPackageNotify");
  }
  static EFI_STATUS EFIAPI unregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
    unused("UnregisterPackageNotify");
  }
  static EFI_STATUS EFIAPI findKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
    unused("FindKeyboardLayouts");
  }
  static EFI_STATUS EFIAPI getKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                             EFI_HII_KEYBOARD_LAYOUT *) {
    unused("GetKeyboardLayout");
  }
  static EFI_STATUS EFIAPI setKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
    unused("SetKeyboardLayout");
  }
  static EFI_STATUS EFIAPI getPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE handle,
                                                EFI_HANDLE *driver) {
    return hii().getPackageListHandle(handle, driver);
  }
};

struct StringEntries {
  static EFI_STATUS EFIAPI newString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE list, EFI_STRING_ID *id,
                                     const CHAR8 *language, const CHAR16 *, const EFI_STRING text,
                                     const EFI_FONT_INFO *) {
    return hii().newString(list, id, language, text);
  }
  static EFI_STATUS EFIAPI getString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *language, EFI_HII_HANDLE list,
                                     EFI_STRING_ID id, EFI_STRING text, UINTN *size, EFI_FONT_INFO **font) {
    return hii().getString(language, list, id, text, size, font);
  }
  static EFI_STATUS EFIAPI setString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE list, EFI_STRING_ID id,
                                     const CHAR8 *language, const EFI_STRING text, const EFI_FONT_INFO *) {
    return hii().setString(list, id, language, text);
  }
  static EFI_STATUS EFIAPI getLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE list, CHAR8 *languages,
                                        UINTN *size) {
    return hii().getLanguages(list, languages, size);
  }
  static EFI_STATUS EFIAPI getSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *,
                                                 CHAR8 *, UINTN *) {
    unused("GetSecondaryLanguages");
  }
};

struct RoutingEntries {
  static EFI_STATUS EFIAPI extractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING request,
                                         EFI_STRING *progress, EFI_STRING *results) {
    if (This == nullptr || progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
    return hii().extractConfig(request, progress, results, __builtin_return_address(0));
  }
  static EFI_STATUS EFIAPI exportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) {
    unused("ExportConfig");
  }
  static EFI_STATUS EFIAPI routeConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING configuration,
                                       EFI_STRING *progress) {
    if (This == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
    return hii().routeConfig(configuration, progress);
  }
  static EFI_STATUS EFIAPI blockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING request,
                                         const UINT8 *block, const UINTN blockSize, EFI_STRING *config,
                                         EFI_STRING *progress) {
    if (This == nullptr || progress == nullptr || config == nullptr) return EFI_INVALID_PARAMETER;
    return hii().blockToConfig(request, block, blockSize, config, progress, __builtin_return_address(0));
  }
  static EFI_STATUS EFIAPI configToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING response,
                                         UINT8 *block, UINTN *blockSize, EFI_STRING *progress) {
    if (This == nullptr || progress == nullptr || blockSize == nullptr) return EFI_INVALID_PARAMETER;
    return hii().configToBlock(response, block, blockSize, progress);
  }
  static EFI_STATUS EFIAPI getAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING, const EFI_GUID *,
                                        const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *,
                                        EFI_STRING *) {
    unused("GetAltConfig");
  }
};

}  // namespace

uint8_t packageType(const Package &package) { return package.size() >= 4 ? package[3] : 0; }

HiiDatabase::HiiDatabase(DxeFoundation &foundation) : foundation_(foundation) {
  database_ = {DatabaseEntries::newPackageList,      DatabaseEntries::removePackageList,
               DatabaseEntries::updatePackageList,   DatabaseEntries::listPackageLists,
               DatabaseEntries::exportPackageLists,  DatabaseEntries::registerPackageNotify,
               DatabaseEntries::unregisterPackageNotify, DatabaseEntries::findKeyboardLayouts,
               DatabaseEntries::getKeyboardLayout,   DatabaseEntries::setKeyboardLayout,
               DatabaseEntries::getPackageListHandle};
  strings_ = {StringEntries::newString, StringEntries::getString, StringEntries::setString,
              StringEntries::getLanguages, StringEntries::getSecondaryLanguages};
  routing_ = {RoutingEntries::extractConfig, RoutingEntries::exportConfig,  RoutingEntries::routeConfig,
              RoutingEntries::blockToConfig, RoutingEntries::configToBlock, RoutingEntries::getAltConfig};
  foundation_.installProtocol(&handle_, kHiiDatabaseProtocol, &database_);
  foundation_.installProtocol(&handle_, kHiiStringProtocol, &strings_);
  foundation_.installProtocol(&handle_, kHiiConfigRoutingProtocol, &routing_);
}

HiiDatabase::~HiiDatabase() = default;

PackageList *HiiDatabase::find(EFI_HII_HANDLE handle) const {
  for (const auto &list : lists_) {
    if (list.get() == handle) return list.get();
  }
  return nullptr;
}

std::vector<EFI_HII_HANDLE> HiiDatabase::handles() const {
  std::vector<EFI_HII_HANDLE> result;
  for (const auto &list : lists_) result.push_back(list.get());
  return result;
}

const PackageList *HiiDatabase::list(EFI_HII_HANDLE handle) const { return find(handle); }

bool HiiDatabase::splitPackages(const EFI_HII_PACKAGE_LIST_HEADER *list, std::vector<Package> *packages) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(list);
  uint32_t total = list->PackageLength;
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) return false;
  for (uint32_t offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); offset < total;) {
    if (total - offset < 4) return false;
    uint32_t header = load32(bytes + offset);
    uint32_t length = header & 0x00FFFFFF;
    uint8_t type = static_cast<uint8_t>(header >> 24);
    if (length < 4 || length > total - offset) return false;
    if (type == EFI_HII_PACKAGE_END) return length == 4 && offset + length == total;
    Package package(bytes + offset, bytes + offset + length);
    if (type == EFI_HII_PACKAGE_STRINGS) {
      try {
        decodeStringPackage(package);
      } catch (const std::invalid_argument &) {
        return false;
      }
    }
    packages->push_back(std::move(package));
    offset += length;
  }
  return false;  // no end package
}

EFI_STATUS HiiDatabase::newPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle,
                                       EFI_HII_HANDLE *handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &existing : lists_) {
    if (guidEqual(existing->guid, list->PackageListGuid)) return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<PackageList>();
  if (!splitPackages(list, &record->packages)) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::NewPackageList, &injected)) return injected;
  record->guid = list->PackageListGuid;
  record->driverHandle = driverHandle;
  *handle = record.get();
  lists_.push_back(std::move(record));
  foundation_.note("NewPackageList");
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::removePackageList(EFI_HII_HANDLE handle) {
  PackageList *list = find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  std::erase_if(lists_, [list](const auto &entry) { return entry.get() == list; });
  foundation_.note("RemovePackageList");
  return EFI_SUCCESS;
}

// Packages of every type that the new list carries replace the old ones of that type; the rest stay.
EFI_STATUS HiiDatabase::updatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER *list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *target = find(handle);
  if (target == nullptr) return EFI_NOT_FOUND;
  std::vector<Package> incoming;
  if (!splitPackages(list, &incoming)) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::UpdatePackageList, &injected)) return injected;
  std::erase_if(target->packages, [&](const Package &old) {
    return std::any_of(incoming.begin(), incoming.end(),
                       [&](const Package &fresh) { return packageType(fresh) == packageType(old); });
  });
  for (Package &package : incoming) target->packages.push_back(std::move(package));
  foundation_.note("UpdatePackageList");
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::listPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *bufferLength,
                                         EFI_HII_HANDLE *buffer) {
  if (bufferLength == nullptr || (*bufferLength > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (type == EFI_HII_PACKAGE_TYPE_GUID && guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> matching;
  for (const auto &list : lists_) {
    bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Package &package : list->packages) {
      if (packageType(package) != type) continue;
      if (type == EFI_HII_PACKAGE_TYPE_GUID) {
        match = match || (package.size() >= 20 && std::memcmp(package.data() + 4, guid, sizeof(EFI_GUID)) == 0);
      } else {
        match = true;
      }
    }
    if (match) matching.push_back(list.get());
  }
  if (matching.empty()) return EFI_NOT_FOUND;
  UINTN needed = matching.size() * sizeof(EFI_HII_HANDLE);
  if (*bufferLength < needed) {
    *bufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(matching.begin(), matching.end(), buffer);
  *bufferLength = needed;
  return EFI_SUCCESS;
}

std::vector<uint8_t> HiiDatabase::exported(EFI_HII_HANDLE handle) const {
  const PackageList *list = find(handle);
  if (list == nullptr) return {};
  std::vector<uint8_t> bytes(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  for (const Package &package : list->packages) bytes.insert(bytes.end(), package.begin(), package.end());
  const uint8_t end[] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
  bytes.insert(bytes.end(), std::begin(end), std::end(end));
  EFI_HII_PACKAGE_LIST_HEADER header{list->guid, static_cast<UINT32>(bytes.size())};
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

EFI_STATUS HiiDatabase::exportPackageLists(EFI_HII_HANDLE handle, UINTN *bufferSize,
                                           EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (bufferSize == nullptr || (*bufferSize > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  if (handle == nullptr) {
    for (const auto &list : lists_) {
      std::vector<uint8_t> one = exported(list.get());
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
  } else {
    if (find(handle) == nullptr) return EFI_NOT_FOUND;
    bytes = exported(handle);
  }
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::ExportPackageLists, &injected)) return injected;
  if (*bufferSize < bytes.size()) {
    *bufferSize = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *bufferSize = bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::getPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle) {
  PackageList *list = find(handle);
  if (list == nullptr || driverHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (list->driverHandle == nullptr) return EFI_NOT_FOUND;
  *driverHandle = list->driverHandle;
  return EFI_SUCCESS;
}

}  // namespace hearth
