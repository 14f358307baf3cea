// The HII database stand-in: package lists kept as copies, the string protocol on their string packages,
// and configuration routing between configuration strings and storage blocks.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dxe/DxeFoundation.h"

namespace hearth {

using Package = std::vector<uint8_t>;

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
// Rewrites the package's blocks from the table (UCS-2 blocks, SKIP blocks for gaps), keeping its header.
void encodeStringPackage(Package &package, const StringTable &table);
std::string stringPackageLanguage(const Package &package);
uint8_t packageType(const Package &package);

class HiiDatabase {
 public:
  explicit HiiDatabase(DxeFoundation &foundation);
  ~HiiDatabase();

  EFI_HII_DATABASE_PROTOCOL *databaseProtocol() { return &database_; }
  EFI_HII_STRING_PROTOCOL *stringProtocol() { return &strings_; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routingProtocol() { return &routing_; }

  std::vector<EFI_HII_HANDLE> handles() const;
  const PackageList *list(EFI_HII_HANDLE handle) const;
  // The list as ExportPackageLists writes it.
  std::vector<uint8_t> exported(EFI_HII_HANDLE handle) const;

  // The protocol operations, reached through the tables above.
  EFI_STATUS newPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  EFI_STATUS removePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS updatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER *list);
  EFI_STATUS listPackageLists(UINT8 type, const EFI_GUID *guid, UINTN *bufferLength, EFI_HII_HANDLE *buffer);
  EFI_STATUS exportPackageLists(EFI_HII_HANDLE handle, UINTN *bufferSize, EFI_HII_PACKAGE_LIST_HEADER *buffer);
  EFI_STATUS getPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE *driverHandle);

  EFI_STATUS newString(EFI_HII_HANDLE handle, EFI_STRING_ID *id, const CHAR8 *language, const CHAR16 *text);
  EFI_STATUS getString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING text, UINTN *size,
                       EFI_FONT_INFO **font);
  EFI_STATUS setString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8 *language, const CHAR16 *text);
  EFI_STATUS getLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size);

  EFI_STATUS blockToConfig(const CHAR16 *request, const UINT8 *block, UINTN blockSize, EFI_STRING *config,
                           EFI_STRING *progress, const void *caller);
  EFI_STATUS configToBlock(const CHAR16 *response, UINT8 *block, UINTN *blockSize, EFI_STRING *progress);
  // Each <ConfigRequest> or <ConfigResp> goes to the configuration access of the handle its PATH names.
  EFI_STATUS extractConfig(const CHAR16 *request, EFI_STRING *progress, EFI_STRING *results, const void *caller);
  EFI_STATUS routeConfig(const CHAR16 *configuration, EFI_STRING *progress);

 private:
  PackageList *find(EFI_HII_HANDLE handle) const;
  // The configuration access on the handle whose device path is exactly these bytes.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *driverByPath(const std::vector<uint8_t> &path) const;
  // Splits a list into its packages; false when the framing is broken.
  static bool splitPackages(const EFI_HII_PACKAGE_LIST_HEADER *list, std::vector<Package> *packages);

  DxeFoundation &foundation_;
  std::vector<std::unique_ptr<PackageList>> lists_;
  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL strings_{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hearth
