// The host's binding of the HII core: its pool through the foundation's (under the caller's name), the drivers'
// configuration access by device path, fault injection and the journal; and views of the package lists for tests.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dxe/DxeFoundation.h"
#include <Foundation/HiiCore.h>

namespace hearth {

using Package = std::vector<uint8_t>;

// A copy of a package list as the database holds it.
struct PackageList {
  EFI_GUID guid{};
  EFI_HANDLE driverHandle = nullptr;
  std::vector<Package> packages;  // without the end package
};

// The strings of one string package, by ID; IDs that a SKIP block passes over are absent.
struct StringTable {
  std::map<uint16_t, std::u16string> strings;
  uint16_t lastId = 0;
};

// Decodes the string blocks of a string package; throws std::invalid_argument on a malformed package.
StringTable decodeStringPackage(const Package &package);
// Rewrites the package's blocks from the table (UCS-2 blocks, SKIP blocks for gaps), keeping its header; throws
// std::invalid_argument for a header that does not fit the package, std::length_error beyond 24 bits of length.
void encodeStringPackage(Package &package, const StringTable &table);
std::string stringPackageLanguage(const Package &package);
uint8_t packageType(const Package &package);

class HiiDatabase {
 public:
  explicit HiiDatabase(DxeFoundation &foundation);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *databaseProtocol() { return &instance_->Database; }
  EFI_HII_STRING_PROTOCOL *stringProtocol() { return &instance_->Strings; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routingProtocol() { return &instance_->Routing; }

  std::vector<EFI_HII_HANDLE> handles() const;
  // A copy of the list as it is now, valid until the next call for the same handle; nullptr for no such list.
  const PackageList *list(EFI_HII_HANDLE handle) const;
  // The list as ExportPackageLists writes it.
  std::vector<uint8_t> exported(EFI_HII_HANDLE handle) const;

 private:
  struct Binding;

  DxeFoundation &foundation_;
  DXE_HII_INSTANCE *instance_ = nullptr;
  mutable std::map<EFI_HII_HANDLE, PackageList> views_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hearth
