// FatDxe's binding: a handle with Disk I/O and Block I/O whose first sector is a FAT boot sector that holds
// together gets the Simple File System protocol; a volume that fails its checks is refused with a message.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DriverBinding.h>

#include "FatDxe.h"

// Binds FAT volumes to controllers in the UEFI driver model. FatSupported probes a handle,
// FatStart mounts the volume and publishes OpenVolume, and FatStop takes it all back. One
// FAT_FILE_SYSTEM per volume carries the state: it is the context VolumeIo gets from the FAT
// library, and the protocol pointer handed to callers leads back to it. Disk I/O stays open by
// driver from a successful start to the stop, which claims the controller. FatStop refuses while
// OpenFiles, counted by the file handles, is above zero.
static EFI_GUID mDiskIoGuid = EFI_DISK_IO_PROTOCOL_GUID;
static EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
static EFI_GUID mFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
static EFI_GUID mDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// The FAT library's route to the disk, by byte offset rather than block. It passes the media id
// saved at start, so Disk I/O can report a changed medium instead of reading or writing the wrong
// one.
static EFI_STATUS VolumeIo(VOID *Context, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer) {
  FAT_FILE_SYSTEM *FileSystem = (FAT_FILE_SYSTEM *)Context;
  EFI_DISK_IO_PROTOCOL *DiskIo = FileSystem->DiskIo;
  return Write ? DiskIo->WriteDisk(DiskIo, FileSystem->MediaId, Offset, Size, Buffer)
               : DiskIo->ReadDisk(DiskIo, FileSystem->MediaId, Offset, Size, Buffer);
}

// The time of day as FAT stamps it; 1980-01-01 when the clock cannot be read.
static VOID VolumeClock(VOID *Context, UINT16 *Date, UINT16 *Time) {
  (void)Context;
  EFI_TIME Now;
  // Seven bits hold the year, so 1980 + 127 = 2107 is the last that fits. The fallback date has
  // month 1 and day 1, since FAT counts both from one.
  if (gRT == nullptr || EFI_ERROR(gRT->GetTime(&Now, nullptr)) || Now.Year < 1980 || Now.Year > 2107) {
    *Date = (1 << 5) | 1;
    *Time = 0;
    return;
  }
  *Date = (UINT16)(((Now.Year - 1980) << 9) | (Now.Month << 5) | Now.Day);
  *Time = (UINT16)((Now.Hour << 11) | (Now.Minute << 5) | (Now.Second / 2));
}

static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FAT_FILE_SYSTEM *FileSystem = FAT_FILE_SYSTEM_FROM_PROTOCOL(This);
  // The mounted state describes the medium seen at start; with another one in the drive, its
  // cached layout would not apply.
  if (FileSystem->BlockIo->Media->MediaId != FileSystem->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  // The root has no directory entry to look up, so its node is built directly and its name is left
  // empty.
  FAT_LISTED_ENTRY Listed;
  FatRootNode(&FileSystem->Volume, &Listed.Node);
  Listed.Name[0] = 0;
  static const CHAR16 RootPath[] = {'\\', 0};
  return FatFileOpenHandle(FileSystem, &Listed, RootPath, !FileSystem->Volume.Disk.ReadOnly, Root);
}

static EFI_STATUS EFIAPI FatSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  // Opening by driver fails when a driver already holds Disk I/O, which keeps a started controller
  // from being offered again.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mDiskIoGuid, (VOID **)&DiskIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The probe must leave no claim behind, or FatStart's own open by driver would not be a fresh
  // one.
  gBS->CloseProtocol(Controller, &mDiskIoGuid, This->DriverBindingHandle, Controller);
  return gBS->OpenProtocol(Controller, &mBlockIoGuid, nullptr, This->DriverBindingHandle, Controller,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

static EFI_STATUS EFIAPI FatStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  // This open only fetches the interface and claims nothing, so the error paths below have just
  // Disk I/O to close.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mBlockIoGuid, (VOID **)&BlockIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!BlockIo->Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo;
  Status = gBS->OpenProtocol(Controller, &mDiskIoGuid, (VOID **)&DiskIo, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FAT_FILE_SYSTEM *FileSystem = (FAT_FILE_SYSTEM *)PoolAllocZero(sizeof(*FileSystem));
  if (FileSystem == nullptr) {
    gBS->CloseProtocol(Controller, &mDiskIoGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  FileSystem->Signature = FAT_FILE_SYSTEM_SIGNATURE;
  FileSystem->Controller = Controller;
  FileSystem->DiskIo = DiskIo;
  FileSystem->BlockIo = BlockIo;
  // Saved before the mount, because FatMount may already read through VolumeIo, which uses this id
  // and DiskIo.
  FileSystem->MediaId = BlockIo->Media->MediaId;
  FileSystem->FileSystem.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  FileSystem->FileSystem.OpenVolume = OpenVolume;
  FAT_DISK Disk;
  Disk.Context = FileSystem;
  Disk.Io = VolumeIo;
  // LastBlock is the last valid block number, hence the added one: 2047 with 512-byte blocks gives
  // 2048 * 512 = 1048576 bytes.
  Disk.Size = (BlockIo->Media->LastBlock + 1) * BlockIo->Media->BlockSize;
  Disk.Clock = VolumeClock;
  Disk.ReadOnly = BlockIo->Media->ReadOnly;
  Status = FatMount(&FileSystem->Volume, &Disk);
  if (Status == EFI_VOLUME_CORRUPTED) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatDxe: a FAT volume that fails its checks is skipped\n"));
  }
  // The protocol is published only after a successful mount, as OpenVolume may be called as soon
  // as it is installed.
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &mFileSystemGuid, &FileSystem->FileSystem, nullptr);
  }
  // A failed mount and a failed install unwind alike: the memory goes first, then the claim on
  // Disk I/O, so that another driver can try the controller.
  if (EFI_ERROR(Status)) {
    PoolFree(FileSystem);
    gBS->CloseProtocol(Controller, &mDiskIoGuid, This->DriverBindingHandle, Controller);
    return Status == EFI_VOLUME_CORRUPTED ? EFI_UNSUPPORTED : Status;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FatStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                 EFI_HANDLE *ChildHandleBuffer) {
  (void)NumberOfChildren;
  (void)ChildHandleBuffer;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mFileSystemGuid, (VOID **)&Protocol, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  FAT_FILE_SYSTEM *FileSystem = FAT_FILE_SYSTEM_FROM_PROTOCOL(Protocol);
  // The protocol on the handle may come from another file system driver; the signature tells
  // whether the surrounding structure is this driver's.
  if (FileSystem->Signature != FAT_FILE_SYSTEM_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  // Open files point into the volume: it stays while any is open.
  if (FileSystem->OpenFiles > 0) {
    return EFI_ACCESS_DENIED;
  }
  // Uninstalling comes before any teardown: if it is refused, the volume is still whole and goes
  // on working.
  Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &mFileSystemGuid, &FileSystem->FileSystem, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Cached changes go out while Disk I/O is still open and the volume's memory still exists.
  FatFlush(&FileSystem->Volume);
  gBS->CloseProtocol(Controller, &mDiskIoGuid, This->DriverBindingHandle, Controller);
  FileSystem->Signature = 0;
  PoolFree(FileSystem);
  return EFI_SUCCESS;
}

static EFI_DRIVER_BINDING_PROTOCOL mFatBinding = {FatSupported, FatStart, FatStop, 0x10, nullptr, nullptr};

extern "C" EFI_STATUS EFIAPI FatDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  // Both handles are filled in before the install, since FatSupported and FatStart open protocols
  // in the name of DriverBindingHandle.
  mFatBinding.ImageHandle = ImageHandle;
  mFatBinding.DriverBindingHandle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &mDriverBindingGuid, &mFatBinding, nullptr);
}
