// Image handles: LoadImage places a PE32+ image from a buffer, a file system or a load-file device in pages of its
// code type, or
// the binding places one itself (a host shared object, a driver of the boot volume); the core gives it a handle with
// its loaded-image protocols, calls its entry, lets Exit end it from any depth, and calls its Unload.
#include <Guid/FileInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/SimpleFileSystem.h>

#include "DxeCoreInternal.h"

#define SUBSYSTEM_APPLICATION 10
#define SUBSYSTEM_BOOT_SERVICE_DRIVER 11
#define SUBSYSTEM_RUNTIME_DRIVER 12

static const EFI_GUID mLoadedImageProtocol = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static const EFI_GUID mLoadedImageDevicePathProtocol = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
static const EFI_GUID mDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;
static const EFI_GUID mLoadFileProtocol = EFI_LOAD_FILE_PROTOCOL_GUID;
static const EFI_GUID mLoadFile2Protocol = EFI_LOAD_FILE2_PROTOCOL_GUID;
static const EFI_GUID mSimpleFileSystemProtocol = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
static const EFI_GUID mFileInfoGuid = EFI_FILE_INFO_ID;

// The longest file name LoadImage opens on a volume, in characters with its NUL.
#define FILE_NAME_CHARS 512

static DXE_CORE_IMAGE *FindImage(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  for (DXE_CORE_IMAGE *Image = Instance->Images; Image != nullptr; Image = Image->Next) {
    if (Image->Handle == ImageHandle) {
      return Image;
    }
  }
  return nullptr;
}

static VOID NoteImage(DXE_CORE_INSTANCE *Instance, const CHAR8 *What, const DXE_CORE_IMAGE *Image) {
  DXE_CORE_NOTE Note = {{0}, 0};
  DxeCoreNoteText(&Note, What);
  DxeCoreNoteText(&Note, " ");
  DxeCoreNoteText(&Note, Image->Name);
  DxeCoreNoteSend(Instance, &Note);
}

// The record goes once its loaded image is gone. Pages LoadImage took go with it; the code of an image the binding
// placed stays where the binding put it, for whatever the image left behind.
static VOID DropImage(DXE_CORE_INSTANCE *Instance, DXE_CORE_IMAGE *Image) {
  DxeCoreUninstallProtocol(Instance, Image->Handle, &mLoadedImageProtocol, &Image->LoadedImage);
  if (Image->PageCount != 0) {
    DxeCoreUninstallProtocol(Instance, Image->Handle, &mLoadedImageDevicePathProtocol, Image->DevicePath);
    (VOID) DxeCoreFreePages(Instance, Image->Pages, Image->PageCount);
  }
  if (Image->DevicePath != nullptr) {
    DxeCoreFreeRecord(Instance, Image->DevicePath);
  }
  if (Image->FilePath != nullptr) {
    DxeCoreFreeRecord(Instance, Image->FilePath);
  }
  DXE_CORE_IMAGE **Link = &Instance->Images;
  while (*Link != Image) {
    Link = &(*Link)->Next;
  }
  *Link = Image->Next;
  DxeCoreFreeRecord(Instance, Image);
}

static DXE_CORE_IMAGE *NewImage(DXE_CORE_INSTANCE *Instance, const CHAR8 *Name) {
  DXE_CORE_IMAGE *Image = (DXE_CORE_IMAGE *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_IMAGE));
  if (Image == nullptr) {
    return nullptr;
  }
  UINTN Length = 0;
  if (Name != nullptr) {
    while (Length + 1 < DXE_CORE_IMAGE_NAME_CHARS && Name[Length] != 0) {
      Image->Name[Length] = Name[Length];
      Length++;
    }
  }
  Image->Name[Length] = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &Image->LoadedImage;
  Loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded->SystemTable = &Instance->SystemTable;
  Loaded->ImageCodeType = EfiBootServicesCode;
  Loaded->ImageDataType = EfiBootServicesData;
  return Image;
}

static EFI_STATUS PublishImage(DXE_CORE_INSTANCE *Instance, DXE_CORE_IMAGE *Image, EFI_HANDLE *ImageHandle) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = DxeCoreInstallProtocol(Instance, &Handle, &mLoadedImageProtocol, &Image->LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // An image from a buffer alone has the protocol with no path, as UEFI has it.
  if (Image->PageCount != 0) {
    Status = DxeCoreInstallProtocol(Instance, &Handle, &mLoadedImageDevicePathProtocol, Image->DevicePath);
    if (EFI_ERROR(Status)) {
      DxeCoreUninstallProtocol(Instance, Handle, &mLoadedImageProtocol, &Image->LoadedImage);
      return Status;
    }
  }
  Image->Handle = Handle;
  Image->Next = Instance->Images;
  Instance->Images = Image;
  *ImageHandle = Handle;
  NoteImage(Instance, "LoadImage", Image);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreInstallImage(DXE_CORE_INSTANCE *Instance, const DXE_CORE_IMAGE_INFO *Info, EFI_HANDLE *ImageHandle) {
  if (Info == nullptr || ImageHandle == nullptr || Info->EntryPoint == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_IMAGE *Image = NewImage(Instance, Info->Name);
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Image->EntryPoint = Info->EntryPoint;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &Image->LoadedImage;
  Loaded->DeviceHandle = Info->DeviceHandle;
  Loaded->FilePath = Info->FilePath;
  Loaded->ImageBase = Info->ImageBase;
  Loaded->ImageSize = Info->ImageSize;
  EFI_STATUS Status = PublishImage(Instance, Image, ImageHandle);
  if (EFI_ERROR(Status)) {
    DxeCoreFreeRecord(Instance, Image);
  }
  return Status;
}

static EFI_DEVICE_PATH_PROTOCOL *CopyPath(DXE_CORE_INSTANCE *Instance, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  if (Path == nullptr || !DxeCoreDevicePathSize(Path, &Size)) {
    return nullptr;
  }
  VOID *Copy = DxeCoreAllocateRecord(Instance, Size);
  if (Copy != nullptr) {
    FoundationCopy(Copy, Path, Size);
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

// The file path nodes that follow a volume's part of a path, joined into one name with a backslash between parts;
// FALSE when anything else follows or the name does not fit.
static BOOLEAN FileName(const EFI_DEVICE_PATH_PROTOCOL *Remaining, CHAR16 *Name) {
  UINTN Length = 0;
  const UINT8 *Node = (const UINT8 *)Remaining;
  while (Node[0] != END_DEVICE_PATH_TYPE) {
    UINTN NodeLength = Node[2] | ((UINTN)Node[3] << 8);
    if (Node[0] != MEDIA_DEVICE_PATH || Node[1] != MEDIA_FILEPATH_DP) {
      return FALSE;
    }
    // The node's text may lie at an odd address: read byte by byte, up to its NUL or the node's end.
    for (UINTN At = SIZE_OF_FILEPATH_DEVICE_PATH; At + 1 < NodeLength; At += 2) {
      CHAR16 Char = (CHAR16)(Node[At] | Node[At + 1] << 8);
      if (Char == 0) {
        break;
      }
      BOOLEAN Separator = Char == u'\\';
      if (At == SIZE_OF_FILEPATH_DEVICE_PATH && Length != 0 && !Separator && Name[Length - 1] != u'\\') {
        if (Length + 1 >= FILE_NAME_CHARS) {
          return FALSE;
        }
        Name[Length++] = u'\\';
      }
      if (Length + 1 >= FILE_NAME_CHARS) {
        return FALSE;
      }
      Name[Length++] = Char;
    }
    Node += NodeLength;
  }
  Name[Length] = 0;
  return Length != 0;
}

// The file the rest of a path names on a volume, read whole through EFI_FILE_PROTOCOL into pool the caller frees.
static EFI_STATUS ReadVolumeFile(DXE_CORE_INSTANCE *Instance, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume,
                                 const EFI_DEVICE_PATH_PROTOCOL *Remaining, VOID **Buffer, UINTN *Size) {
  CHAR16 Name[FILE_NAME_CHARS];
  if (!FileName(Remaining, Name)) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  (VOID) Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The information with room for the name, which is not needed.
  UINT8 Info[SIZE_OF_EFI_FILE_INFO + FILE_NAME_CHARS * sizeof(CHAR16)];
  UINTN InfoSize = sizeof(Info);
  Status = File->GetInfo(File, (EFI_GUID *)&mFileInfoGuid, &InfoSize, Info);
  const EFI_FILE_INFO *FileInfo = (const EFI_FILE_INFO *)Info;
  if (!EFI_ERROR(Status) &&
      ((FileInfo->Attribute & EFI_FILE_DIRECTORY) != 0 || FileInfo->FileSize == 0 || FileInfo->FileSize > MAX_UINTN)) {
    Status = EFI_LOAD_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    *Size = (UINTN)FileInfo->FileSize;
    Status = DxeCoreAllocatePool(Instance, EfiBootServicesData, *Size, Buffer, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    UINTN Read = *Size;
    Status = File->Read(File, &Read, *Buffer);
    if (!EFI_ERROR(Status) && Read != *Size) {
      Status = EFI_LOAD_ERROR;
    }
    if (EFI_ERROR(Status)) {
      (VOID) DxeCoreFreePool(Instance, *Buffer, nullptr);
    }
  }
  (VOID) File->Close(File);
  return Status;
}

// The file a device path names, from the volume or the load-file device it leads to, in pool the caller frees.
static EFI_STATUS ReadFile(DXE_CORE_INSTANCE *Instance, EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN BootPolicy,
                           VOID **Buffer, UINTN *Size) {
  // A volume first, as UEFI has it: the handle with the longest start of the path, the file nodes after it.
  EFI_DEVICE_PATH_PROTOCOL *OnVolume = DevicePath;
  EFI_HANDLE VolumeHandle = nullptr;
  if (!EFI_ERROR(
          Instance->BootServices.LocateDevicePath((EFI_GUID *)&mSimpleFileSystemProtocol, &OnVolume, &VolumeHandle))) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume =
        (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)DxeCoreHandleProtocol(Instance, VolumeHandle, &mSimpleFileSystemProtocol);
    if (Volume != nullptr) {
      return ReadVolumeFile(Instance, Volume, OnVolume, Buffer, Size);
    }
  }
  const EFI_GUID *Protocols[] = {&mLoadFile2Protocol, &mLoadFileProtocol};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Protocols); Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
    EFI_HANDLE Device = nullptr;
    if (EFI_ERROR(Instance->BootServices.LocateDevicePath((EFI_GUID *)Protocols[Index], &Remaining, &Device))) {
      continue;
    }
    EFI_LOAD_FILE_PROTOCOL *LoadFile =
        (EFI_LOAD_FILE_PROTOCOL *)DxeCoreHandleProtocol(Instance, Device, Protocols[Index]);
    // LoadFile2 is never a boot option: it is asked with BootPolicy FALSE.
    BOOLEAN Policy = Protocols[Index] == &mLoadFileProtocol ? BootPolicy : FALSE;
    UINTN Needed = 0;
    EFI_STATUS Status = LoadFile->LoadFile(LoadFile, Remaining, Policy, &Needed, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL || Needed == 0) {
      return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
    }
    Status = DxeCoreAllocatePool(Instance, EfiBootServicesData, Needed, Buffer, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = LoadFile->LoadFile(LoadFile, Remaining, Policy, &Needed, *Buffer);
    if (EFI_ERROR(Status)) {
      (VOID) DxeCoreFreePool(Instance, *Buffer, nullptr);
      return Status;
    }
    *Size = Needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Checks the image, takes pages of its code type and loads it there.
static EFI_STATUS PlaceImage(DXE_CORE_INSTANCE *Instance, const VOID *File, UINTN FileSize, DXE_CORE_IMAGE *Image) {
  EFI_STATUS Status = PeImageInspect(File, FileSize, &Image->Pe);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &Image->LoadedImage;
  switch (Image->Pe.Subsystem) {
    case SUBSYSTEM_APPLICATION:
      Loaded->ImageCodeType = EfiLoaderCode;
      Loaded->ImageDataType = EfiLoaderData;
      break;
    case SUBSYSTEM_BOOT_SERVICE_DRIVER:
      break;
    case SUBSYSTEM_RUNTIME_DRIVER:
      Loaded->ImageCodeType = EfiRuntimeServicesCode;
      Loaded->ImageDataType = EfiRuntimeServicesData;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (Image->Pe.Machine != PE_IMAGE_MACHINE_X64) {
    return EFI_UNSUPPORTED;
  }
  // A section alignment above a page is met inside a run that has room to slide the image up to it.
  UINTN Alignment = Image->Pe.SectionAlignment > DXE_CORE_PAGE_SIZE ? Image->Pe.SectionAlignment : DXE_CORE_PAGE_SIZE;
  UINTN Bytes = (UINTN)Image->Pe.SizeOfImage + Alignment - DXE_CORE_PAGE_SIZE;
  Image->PageCount = (Bytes + DXE_CORE_PAGE_SIZE - 1) / DXE_CORE_PAGE_SIZE;
  Status = DxeCoreAllocatePages(Instance, AllocateAnyPages, Loaded->ImageCodeType, Image->PageCount, &Image->Pages);
  if (EFI_ERROR(Status)) {
    Image->PageCount = 0;
    return Status;
  }
  UINTN Base = ALIGN_VALUE((UINTN)Image->Pages, Alignment);
  UINTN Entry = 0;
  Status = PeImageLoad(File, FileSize, (VOID *)Base, Image->Pe.SizeOfImage, &Entry);
  if (!EFI_ERROR(Status)) {
    Image->EntryPoint =
        Instance->Binding.ImageEntry == nullptr
            ? (EFI_IMAGE_ENTRY_POINT)Entry
            : Instance->Binding.ImageEntry(Instance->Binding.Context, (VOID *)Base, Image->Pe.SizeOfImage, Entry);
    if (Image->EntryPoint == nullptr) {
      Status = EFI_UNSUPPORTED;
    }
  }
  if (EFI_ERROR(Status)) {
    (VOID) DxeCoreFreePages(Instance, Image->Pages, Image->PageCount);
    Image->PageCount = 0;
    return Status;
  }
  Loaded->ImageBase = (VOID *)Base;
  Loaded->ImageSize = Image->Pe.SizeOfImage;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreLoadImage(DXE_CORE_INSTANCE *Instance, BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                            EFI_HANDLE *ImageHandle) {
  UINTN PathSize = 0;
  if (ImageHandle == nullptr || FindImage(Instance, ParentImageHandle) == nullptr ||
      (DevicePath != nullptr && !DxeCoreDevicePathSize(DevicePath, &PathSize))) {
    return EFI_INVALID_PARAMETER;
  }
  if (SourceBuffer == nullptr && DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (SourceBuffer != nullptr && SourceSize == 0) {
    return EFI_LOAD_ERROR;
  }
  VOID *File = SourceBuffer;
  UINTN FileSize = SourceSize;
  if (File == nullptr) {
    EFI_STATUS Status = ReadFile(Instance, DevicePath, BootPolicy, &File, &FileSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  DXE_CORE_IMAGE *Image = NewImage(Instance, SourceBuffer != nullptr ? "buffer" : "file");
  EFI_STATUS Status = Image == nullptr ? EFI_OUT_OF_RESOURCES : PlaceImage(Instance, File, FileSize, Image);
  if (File != SourceBuffer) {
    (VOID) DxeCoreFreePool(Instance, File, nullptr);
  }
  if (!EFI_ERROR(Status) && DevicePath != nullptr) {
    // The device is whatever handle carries the longest start of the path; the rest is the image's file path.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
    EFI_HANDLE Device = nullptr;
    if (!EFI_ERROR(Instance->BootServices.LocateDevicePath((EFI_GUID *)&mDevicePathProtocol, &Remaining, &Device))) {
      Image->LoadedImage.DeviceHandle = Device;
    } else {
      Remaining = DevicePath;
    }
    Image->DevicePath = CopyPath(Instance, DevicePath);
    Image->FilePath = CopyPath(Instance, Remaining);
    if (Image->DevicePath == nullptr || Image->FilePath == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) {
    Image->LoadedImage.ParentHandle = ParentImageHandle;
    Image->LoadedImage.FilePath = Image->FilePath;
    Status = PublishImage(Instance, Image, ImageHandle);
  }
  if (EFI_ERROR(Status) && Image != nullptr) {
    if (Image->PageCount != 0) {
      (VOID) DxeCoreFreePages(Instance, Image->Pages, Image->PageCount);
    }
    if (Image->DevicePath != nullptr) {
      DxeCoreFreeRecord(Instance, Image->DevicePath);
    }
    if (Image->FilePath != nullptr) {
      DxeCoreFreeRecord(Instance, Image->FilePath);
    }
    DxeCoreFreeRecord(Instance, Image);
  }
  return Status;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeCoreLoadedImage(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  return Image == nullptr ? nullptr : &Image->LoadedImage;
}

EFI_STATUS DxeCoreStartImageWithExit(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                     CHAR16 **ExitData) {
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  if (Image == nullptr || Image->Started) {
    return EFI_INVALID_PARAMETER;
  }
  Image->Started = TRUE;
  BOOLEAN Application = Image->LoadedImage.ImageCodeType == EfiLoaderCode;
  NoteImage(Instance, "StartImage", Image);
  DXE_CORE_IMAGE *Outer = Instance->RunningImage;
  Instance->RunningImage = Image;
  EFI_TPL Tpl = Instance->Tpl;
  // Drivers are dispatched below TPL_CALLBACK, so notifications signalled by the entry run before it returns.
  EFI_STATUS Status;
  if (Instance->Binding.EnterImage != nullptr) {
    Status = Instance->Binding.EnterImage(Instance->Binding.Context, Image->EntryPoint, ImageHandle,
                                          &Instance->SystemTable, &Image->Frame);
  } else {
    Status = Image->EntryPoint(ImageHandle, &Instance->SystemTable);
  }
  Instance->RunningImage = Outer;
  Image = FindImage(Instance, ImageHandle);
  if (Image != nullptr && Image->Exited) {
    // Exit may leave from a raised TPL; the caller goes on at its own.
    if (Instance->Tpl > Tpl) {
      DxeCoreRestoreTpl(Instance, Tpl);
    }
    if (ExitDataSize != nullptr && ExitData != nullptr) {
      *ExitDataSize = Image->ExitDataSize;
      *ExitData = Image->ExitData;
    }
    Image->Exited = FALSE;
    Image->ExitDataSize = 0;
    Image->ExitData = nullptr;
  }
  // An application is done once its entry is; a driver that fails its entry is unloaded without its Unload.
  if (Image != nullptr && (Application || EFI_ERROR(Status))) {
    DropImage(Instance, Image);
  }
  return Status;
}

EFI_STATUS DxeCoreStartImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  return DxeCoreStartImageWithExit(Instance, ImageHandle, nullptr, nullptr);
}

EFI_STATUS DxeCoreExit(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Image->Started) {
    DropImage(Instance, Image);
    return EFI_SUCCESS;
  }
  // Only the image whose entry runs now can leave it: not one that returned, not one further out.
  if (Image != Instance->RunningImage) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Binding.LeaveImage == nullptr) {
    return DxeCoreUnsupported(Instance, "boot service Exit");
  }
  NoteImage(Instance, "Exit", Image);
  Image->Exited = TRUE;
  Image->ExitDataSize = ExitData != nullptr ? ExitDataSize : 0;
  Image->ExitData = ExitDataSize != 0 ? ExitData : nullptr;
  Instance->Binding.LeaveImage(Instance->Binding.Context, Image->Frame, ExitStatus);
  return EFI_ABORTED;  // a binding's LeaveImage does not return
}

EFI_STATUS DxeCoreUnloadImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An image that never ran has nothing to undo.
  if (!Image->Started) {
    NoteImage(Instance, "UnloadImage", Image);
    DropImage(Instance, Image);
    return EFI_SUCCESS;
  }
  if (Image->LoadedImage.Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  NoteImage(Instance, "UnloadImage", Image);
  EFI_STATUS Status = Image->LoadedImage.Unload(ImageHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Image = FindImage(Instance, ImageHandle);
  if (Image != nullptr) {
    DropImage(Instance, Image);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                   EFI_HANDLE *ImageHandle) {
  return DxeCoreLoadImage(DxeCoreCurrent(), BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize,
                          ImageHandle);
}

static EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return DxeCoreStartImageWithExit(DxeCoreCurrent(), ImageHandle, ExitDataSize, ExitData);
}

static EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  return DxeCoreExit(DxeCoreCurrent(), ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  return DxeCoreUnloadImage(DxeCoreCurrent(), ImageHandle);
}

VOID DxeCoreFillImageServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->LoadImage = LoadImage;
  BootServices->StartImage = StartImage;
  BootServices->Exit = Exit;
  BootServices->UnloadImage = UnloadImage;
}

const CHAR8 *DxeCoreImageAt(const DXE_CORE_INSTANCE *Instance, UINT64 Address, UINT64 *Base) {
  for (const DXE_CORE_IMAGE *Image = Instance->Images; Image != nullptr; Image = Image->Next) {
    UINT64 ImageBase = (UINTN)Image->LoadedImage.ImageBase;
    if (ImageBase <= Address && Address - ImageBase < Image->LoadedImage.ImageSize) {
      *Base = ImageBase;
      return Image->Name;
    }
  }
  return nullptr;
}
