// The device-path utilities (size, duplicate, append, instances, new nodes) and the HII font and image protocols,
// which drivers locate at start-up; the members that draw are not provided. A path the utilities build is pool of
// the caller's to free; a malformed path in gives no path out.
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

// Caller: the driver's return address, which the pool block is recorded under.
static EFI_DEVICE_PATH_PROTOCOL *NewPath(UINTN Size, const VOID *Caller) {
  VOID *Path = nullptr;
  if (EFI_ERROR(DxeCoreAllocatePool(DxeCoreCurrent(), EfiBootServicesData, Size, &Path, Caller))) {
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

static VOID SetEndNode(UINT8 *Node, UINT8 SubType) {
  Node[0] = END_DEVICE_PATH_TYPE;
  Node[1] = SubType;
  Node[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  Node[3] = 0;
}

// The path, or the end node alone for none; FALSE for a malformed one.
static BOOLEAN SizeOrEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size) {
  if (Path == nullptr) {
    *Size = sizeof(EFI_DEVICE_PATH_PROTOCOL);
    return TRUE;
  }
  return DxeCoreDevicePathSize(Path, Size);
}

// First's nodes without its end, then Second's whole; either may be absent.
static EFI_DEVICE_PATH_PROTOCOL *Join(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second,
                                      UINT8 JoinSubType, const VOID *Caller) {
  UINTN FirstSize = 0, SecondSize = 0;
  if (!SizeOrEnd(First, &FirstSize) || !SizeOrEnd(Second, &SecondSize)) {
    return nullptr;
  }
  UINTN Head = FirstSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  EFI_DEVICE_PATH_PROTOCOL *Path =
      NewPath(Head + SecondSize + (JoinSubType != 0 ? sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0), Caller);
  if (Path == nullptr) {
    return nullptr;
  }
  UINT8 *Out = (UINT8 *)Path;
  if (First != nullptr) {
    FoundationCopy(Out, First, Head);
  }
  // Between instances, an end-of-instance node.
  if (JoinSubType != 0) {
    SetEndNode(Out + Head, JoinSubType);
    Head += sizeof(EFI_DEVICE_PATH_PROTOCOL);
  }
  if (Second != nullptr) {
    FoundationCopy(Out + Head, Second, SecondSize);
  } else {
    SetEndNode(Out + Head, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  }
  return Path;
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                         const EFI_DEVICE_PATH_PROTOCOL *Second) {
  return Join(First, Second, 0, __builtin_return_address(0));
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  if (DeviceNode == nullptr) {
    return Join(DevicePath, nullptr, 0, __builtin_return_address(0));
  }
  const UINT8 *Node = (const UINT8 *)DeviceNode;
  UINTN NodeLength = Node[2] | ((UINTN)Node[3] << 8);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  // The node alone, ended, as a path of its own.
  EFI_DEVICE_PATH_PROTOCOL *Tail = NewPath(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL), nullptr);
  if (Tail == nullptr) {
    return nullptr;
  }
  FoundationCopy(Tail, Node, NodeLength);
  SetEndNode((UINT8 *)Tail + NodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  EFI_DEVICE_PATH_PROTOCOL *Path = Join(DevicePath, Tail, 0, __builtin_return_address(0));
  (VOID) DxeCoreFreePool(DxeCoreCurrent(), Tail, nullptr);
  return Path;
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                 const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Instance == nullptr) {
    return nullptr;
  }
  if (DevicePath == nullptr) {
    return Join(nullptr, Instance, 0, __builtin_return_address(0));
  }
  return Join(DevicePath, Instance, END_INSTANCE_DEVICE_PATH_SUBTYPE, __builtin_return_address(0));
}

// A copy of the instance *Instance points at, ended as a whole path; *Instance moves to the next one, or to NULL
// after the last. *Size is the instance's size with its end node.
static EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **Instance, UINTN *Size) {
  if (Size == nullptr) {
    return nullptr;
  }
  *Size = 0;
  UINTN Whole = 0;
  if (Instance == nullptr || *Instance == nullptr || !DxeCoreDevicePathSize(*Instance, &Whole)) {
    return nullptr;
  }
  const UINT8 *Start = (const UINT8 *)*Instance;
  const UINT8 *Node = Start;
  while (Node[0] != END_DEVICE_PATH_TYPE) {
    Node += Node[2] | ((UINTN)Node[3] << 8);
  }
  UINTN Bytes = (UINTN)(Node - Start);
  EFI_DEVICE_PATH_PROTOCOL *Copy = NewPath(Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), __builtin_return_address(0));
  if (Copy == nullptr) {
    return nullptr;
  }
  FoundationCopy(Copy, Start, Bytes);
  SetEndNode((UINT8 *)Copy + Bytes, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  *Size = Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  BOOLEAN Last = Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  *Instance = Last ? nullptr : (EFI_DEVICE_PATH_PROTOCOL *)(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return Copy;
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = NewPath(NodeLength, __builtin_return_address(0));
  if (Node == nullptr) {
    return nullptr;
  }
  FoundationFill(Node, NodeLength, 0);
  UINT8 *Header = (UINT8 *)Node;
  Header[0] = NodeType;
  Header[1] = NodeSubType;
  Header[2] = (UINT8)NodeLength;
  Header[3] = (UINT8)(NodeLength >> 8);
  return Node;
}

#define SUPPORT_UNPROVIDED(Name) \
  static EFI_STATUS EFIAPI Unprovided##Name(VOID) { return DxeCoreUnsupported(DxeCoreCurrent(), #Name); }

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
  Paths->AppendDevicePath = AppendDevicePath;
  Paths->AppendDeviceNode = AppendDeviceNode;
  Paths->AppendDevicePathInstance = AppendDevicePathInstance;
  Paths->GetNextDevicePathInstance = GetNextDevicePathInstance;
  Paths->IsDevicePathMultiInstance = IsDevicePathMultiInstance;
  Paths->CreateDeviceNode = CreateDeviceNode;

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
