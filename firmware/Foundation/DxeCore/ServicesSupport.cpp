// The device-path utilities (size, duplicate, a node appended, multi-instance test) and the HII font and image
// protocols, which drivers locate at start-up; the other members that build paths or draw are not provided.
#include "DxeCoreInternal.h"

static const EFI_GUID mDevicePathUtilitiesProtocol = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
static const EFI_GUID mHiiFontProtocol = EFI_HII_FONT_PROTOCOL_GUID;
static const EFI_GUID mHiiImageProtocol = EFI_HII_IMAGE_PROTOCOL_GUID;

// A malformed path has no size: 0, as for no path, and no copy.
static UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = 0;
  if (DevicePath == nullptr || !DxeCoreDevicePathSize(DevicePath, &Size)) {
    return 0;
  }
  return Size;
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = 0;
  if (DevicePath == nullptr || !DxeCoreDevicePathSize(DevicePath, &Size)) {
    return nullptr;
  }
  VOID *Copy = nullptr;
  if (EFI_ERROR(DxeCoreAllocatePool(DxeCoreCurrent(), EfiBootServicesData, Size, &Copy, __builtin_return_address(0)))) {
    return nullptr;
  }
  FoundationCopy(Copy, DevicePath, Size);
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

static BOOLEAN EFIAPI IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = 0;
  if (DevicePath == nullptr || !DxeCoreDevicePathSize(DevicePath, &Size)) {
    return FALSE;
  }
  const UINT8 *Node = (const UINT8 *)DevicePath;
  while (!(Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
      return TRUE;
    }
    Node += Node[2] | ((UINTN)Node[3] << 8);
  }
  return FALSE;
}

// The path without its end node, then the node, then an end node: how a bus or partition driver names a child.
// No path is the end node alone; a malformed path or a node shorter than its header gives nothing.
static EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  static const EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  UINTN PathSize = sizeof(End);
  if (DevicePath != nullptr && !DxeCoreDevicePathSize(DevicePath, &PathSize)) {
    return nullptr;
  }
  UINTN NodeSize = DeviceNode == nullptr ? 0 : DeviceNode->Length[0] | ((UINTN)DeviceNode->Length[1] << 8);
  if (DeviceNode != nullptr && NodeSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  const UINTN Kept = PathSize - sizeof(End);
  VOID *Copy = nullptr;
  if (EFI_ERROR(DxeCoreAllocatePool(DxeCoreCurrent(), EfiBootServicesData, Kept + NodeSize + sizeof(End), &Copy,
                                    __builtin_return_address(0)))) {
    return nullptr;
  }
  UINT8 *Bytes = (UINT8 *)Copy;
  if (DevicePath != nullptr) {
    FoundationCopy(Bytes, DevicePath, Kept);
  }
  if (DeviceNode != nullptr) {
    FoundationCopy(Bytes + Kept, DeviceNode, NodeSize);
  }
  FoundationCopy(Bytes + Kept + NodeSize, &End, sizeof(End));
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

#define SUPPORT_UNPROVIDED(Name) \
  static EFI_STATUS EFIAPI Unprovided##Name(VOID) { return DxeCoreUnsupported(DxeCoreCurrent(), #Name); }

SUPPORT_UNPROVIDED(AppendDevicePath)
SUPPORT_UNPROVIDED(AppendDevicePathInstance)
SUPPORT_UNPROVIDED(GetNextDevicePathInstance)
SUPPORT_UNPROVIDED(CreateDeviceNode)
SUPPORT_UNPROVIDED(StringToImage)
SUPPORT_UNPROVIDED(StringIdToImage)
SUPPORT_UNPROVIDED(GetGlyph)
SUPPORT_UNPROVIDED(GetFontInfo)
SUPPORT_UNPROVIDED(NewImage)
SUPPORT_UNPROVIDED(GetImage)
SUPPORT_UNPROVIDED(SetImage)
SUPPORT_UNPROVIDED(DrawImage)
SUPPORT_UNPROVIDED(DrawImageId)

EFI_STATUS DxeCoreInstallSupportProtocols(DXE_CORE_INSTANCE *Instance) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Paths = &Instance->DevicePathUtilities;
  Paths->GetDevicePathSize = GetDevicePathSize;
  Paths->DuplicateDevicePath = DuplicateDevicePath;
  DXE_CORE_SLOT(Paths->AppendDevicePath, UnprovidedAppendDevicePath);
  Paths->AppendDeviceNode = AppendDeviceNode;
  DXE_CORE_SLOT(Paths->AppendDevicePathInstance, UnprovidedAppendDevicePathInstance);
  DXE_CORE_SLOT(Paths->GetNextDevicePathInstance, UnprovidedGetNextDevicePathInstance);
  Paths->IsDevicePathMultiInstance = IsDevicePathMultiInstance;
  DXE_CORE_SLOT(Paths->CreateDeviceNode, UnprovidedCreateDeviceNode);

  EFI_HII_FONT_PROTOCOL *Font = &Instance->HiiFont;
  DXE_CORE_SLOT(Font->StringToImage, UnprovidedStringToImage);
  DXE_CORE_SLOT(Font->StringIdToImage, UnprovidedStringIdToImage);
  DXE_CORE_SLOT(Font->GetGlyph, UnprovidedGetGlyph);
  DXE_CORE_SLOT(Font->GetFontInfo, UnprovidedGetFontInfo);

  EFI_HII_IMAGE_PROTOCOL *Image = &Instance->HiiImage;
  DXE_CORE_SLOT(Image->NewImage, UnprovidedNewImage);
  DXE_CORE_SLOT(Image->GetImage, UnprovidedGetImage);
  DXE_CORE_SLOT(Image->SetImage, UnprovidedSetImage);
  DXE_CORE_SLOT(Image->DrawImage, UnprovidedDrawImage);
  DXE_CORE_SLOT(Image->DrawImageId, UnprovidedDrawImageId);

  EFI_STATUS Status = DxeCoreInstallProtocol(Instance, &Instance->SupportHandle, &mDevicePathUtilitiesProtocol, Paths);
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreInstallProtocol(Instance, &Instance->SupportHandle, &mHiiFontProtocol, Font);
  }
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreInstallProtocol(Instance, &Instance->SupportHandle, &mHiiImageProtocol, Image);
  }
  return Status;
}
