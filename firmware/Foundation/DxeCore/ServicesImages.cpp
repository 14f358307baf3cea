// Image handles: the binding places an image's bytes (a host shared object, or a PE32+ image in pages); the core
// gives it a handle with its loaded-image protocol, calls its entry and its Unload.
#include "DxeCoreInternal.h"

static const EFI_GUID mLoadedImageProtocol = EFI_LOADED_IMAGE_PROTOCOL_GUID;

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

// The record goes once its loaded image is gone; the image's code stays where the binding put it, for whatever
// the image left behind.
static VOID DropImage(DXE_CORE_INSTANCE *Instance, DXE_CORE_IMAGE *Image) {
  DxeCoreUninstallProtocol(Instance, Image->Handle, &mLoadedImageProtocol, &Image->LoadedImage);
  DXE_CORE_IMAGE **Link = &Instance->Images;
  while (*Link != Image) {
    Link = &(*Link)->Next;
  }
  *Link = Image->Next;
  DxeCoreFreeRecord(Instance, Image);
}

EFI_STATUS DxeCoreInstallImage(DXE_CORE_INSTANCE *Instance, const DXE_CORE_IMAGE_INFO *Info, EFI_HANDLE *ImageHandle) {
  if (Info == nullptr || ImageHandle == nullptr || Info->EntryPoint == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_IMAGE *Image = (DXE_CORE_IMAGE *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_IMAGE));
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = 0;
  if (Info->Name != nullptr) {
    while (Length + 1 < DXE_CORE_IMAGE_NAME_CHARS && Info->Name[Length] != 0) {
      Image->Name[Length] = Info->Name[Length];
      Length++;
    }
  }
  Image->Name[Length] = 0;
  Image->EntryPoint = Info->EntryPoint;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &Image->LoadedImage;
  Loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded->SystemTable = &Instance->SystemTable;
  Loaded->DeviceHandle = Info->DeviceHandle;
  Loaded->FilePath = Info->FilePath;
  Loaded->ImageBase = Info->ImageBase;
  Loaded->ImageSize = Info->ImageSize;
  Loaded->ImageCodeType = EfiBootServicesCode;
  Loaded->ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = DxeCoreInstallProtocol(Instance, &Handle, &mLoadedImageProtocol, Loaded);
  if (EFI_ERROR(Status)) {
    DxeCoreFreeRecord(Instance, Image);
    return Status;
  }
  Image->Handle = Handle;
  Image->Next = Instance->Images;
  Instance->Images = Image;
  *ImageHandle = Handle;
  NoteImage(Instance, "LoadImage", Image);
  return EFI_SUCCESS;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeCoreLoadedImage(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  return Image == nullptr ? nullptr : &Image->LoadedImage;
}

EFI_STATUS DxeCoreStartImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  if (Image == nullptr || Image->Started) {
    return EFI_INVALID_PARAMETER;
  }
  Image->Started = TRUE;
  NoteImage(Instance, "StartImage", Image);
  // Drivers are dispatched below TPL_CALLBACK, so notifications signalled by the entry run before it returns.
  EFI_STATUS Status = Image->EntryPoint(ImageHandle, &Instance->SystemTable);
  if (EFI_ERROR(Status)) {
    // A driver that fails its entry is unloaded without its Unload.
    Image = FindImage(Instance, ImageHandle);
    if (Image != nullptr) {
      DropImage(Instance, Image);
    }
  }
  return Status;
}

EFI_STATUS DxeCoreUnloadImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle) {
  DXE_CORE_IMAGE *Image = FindImage(Instance, ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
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

static EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  // Entries return; nothing leaves through Exit, so there is never exit data.
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  return DxeCoreStartImage(DxeCoreCurrent(), ImageHandle);
}

static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  return DxeCoreUnloadImage(DxeCoreCurrent(), ImageHandle);
}

VOID DxeCoreFillImageServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->StartImage = StartImage;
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
