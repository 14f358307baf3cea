// Device-path utilities (size, duplicate, multi-instance test) and the font and image tables, which draw nothing.
#include "dxe/SupportProtocols.h"

#include <cstring>
#include <string>

namespace hearth {

namespace {

// Publishes three protocol tables on one handle for drivers that look them up. Of the device-path
// utilities, size, duplicate and the multi-instance test do real work, and each lets
// devicePathBytes check the path first. The remaining entries, with the whole of the font and
// image tables, throw UnsupportedService with the member's name. The constructor fills the tables
// and hands the foundation pointers to them.
const EFI_GUID kDevicePathUtilitiesProtocol = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
const EFI_GUID kHiiFontProtocol = EFI_HII_FONT_PROTOCOL_GUID;
const EFI_GUID kHiiImageProtocol = EFI_HII_IMAGE_PROTOCOL_GUID;

// Never returns, which is why the stubs below need no return value. With a stub in each slot, a
// call ends in an error naming the member, not in a jump through a null pointer.
[[noreturn]] void unused(const char *member) {
  throw UnsupportedService(std::string(member) + " is not provided");
}

// A malformed path has no size: 0, as for no path, and no copy.
UINTN EFIAPI getDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return path == nullptr ? 0 : devicePathBytes(path).value_or(0);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI duplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // No path and a malformed one both come out as an empty optional, so nothing is allocated for
  // either.
  std::optional<size_t> size = path == nullptr ? std::nullopt : devicePathBytes(path);
  if (!size) return nullptr;
  void *copy = nullptr;
  // Passes the address this function returns to, so the block is recorded under the code that
  // asked for the copy, not under this helper.
  if (EFI_ERROR(
          DxeFoundation::current().allocatePool(EfiBootServicesData, *size, &copy, __builtin_return_address(0)))) {
    return nullptr;
  }
  std::memcpy(copy, path, *size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

BOOLEAN EFIAPI isMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // The walk below has no bounds of its own and relies on this check: a node of length 0 would
  // otherwise hold it in place for ever.
  if (path == nullptr || !devicePathBytes(path)) return FALSE;
  const uint8_t *node = reinterpret_cast<const uint8_t *>(path);
  while (!(node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) return TRUE;
    // Bytes 2 and 3 are the node's length, header included, low byte first: 0C 00 moves on by 12.
    node += node[2] | (node[3] << 8);
  }
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI appendPath(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  unused("AppendDevicePath");
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI appendNode(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  unused("AppendDeviceNode");
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI appendInstance(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  unused("AppendDevicePathInstance");
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI nextInstance(EFI_DEVICE_PATH_PROTOCOL **, UINTN *) {
  unused("GetNextDevicePathInstance");
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI createNode(UINT8, UINT8, UINT16) { unused("CreateDeviceNode"); }

EFI_STATUS EFIAPI stringToImage(const EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, const EFI_STRING,
                                const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN, EFI_HII_ROW_INFO **,
                                UINTN *, UINTN *) {
  unused("StringToImage");
}
EFI_STATUS EFIAPI stringIdToImage(const EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, EFI_HII_HANDLE, EFI_STRING_ID,
                                  const CHAR8 *, const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN,
                                  EFI_HII_ROW_INFO **, UINTN *, UINTN *) {
  unused("StringIdToImage");
}
EFI_STATUS EFIAPI getGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16, const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **,
                           UINTN *) {
  unused("GetGlyph");
}
EFI_STATUS EFIAPI getFontInfo(const EFI_HII_FONT_PROTOCOL *, EFI_FONT_HANDLE *, const EFI_FONT_DISPLAY_INFO *,
                              EFI_FONT_DISPLAY_INFO **, const EFI_STRING) {
  unused("GetFontInfo");
}

EFI_STATUS EFIAPI newImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID *, const EFI_IMAGE_INPUT *) {
  unused("NewImage");
}
EFI_STATUS EFIAPI getImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID, EFI_IMAGE_INPUT *) {
  unused("GetImage");
}
EFI_STATUS EFIAPI setImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID, const EFI_IMAGE_INPUT *) {
  unused("SetImage");
}
EFI_STATUS EFIAPI drawImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_DRAW_FLAGS, const EFI_IMAGE_INPUT *,
                            EFI_IMAGE_OUTPUT **, UINTN, UINTN) {
  unused("DrawImage");
}
EFI_STATUS EFIAPI drawImageId(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_DRAW_FLAGS, EFI_HII_HANDLE, EFI_IMAGE_ID,
                              EFI_IMAGE_OUTPUT **, UINTN, UINTN) {
  unused("DrawImageId");
}

}  // namespace

SupportProtocols::SupportProtocols(DxeFoundation &foundation) : foundation_(foundation) {
  // Filled by position, so the order must be that of the protocol's struct. appendPath, appendNode
  // and appendInstance share a signature, and the compiler would not notice a swap.
  devicePathUtilities_ = {getDevicePathSize, duplicateDevicePath, appendPath,       appendNode,
                          appendInstance,    nextInstance,        isMultiInstance,  createNode};
  font_ = {stringToImage, stringIdToImage, getGlyph, getFontInfo};
  image_ = {newImage, getImage, setImage, drawImage, drawImageId};
  // The foundation gets the addresses of member tables, so this object must stay in place while
  // drivers can use them. The same handle_ goes into all three calls, to keep the protocols on one
  // handle.
  foundation_.installProtocol(&handle_, kDevicePathUtilitiesProtocol, &devicePathUtilities_);
  foundation_.installProtocol(&handle_, kHiiFontProtocol, &font_);
  foundation_.installProtocol(&handle_, kHiiImageProtocol, &image_);
}

}  // namespace hearth
