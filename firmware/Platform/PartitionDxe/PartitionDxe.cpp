// PartitionDxe's binding to a disk: any handle with Block I/O of a whole disk (not a partition) gets Disk I/O, then
// its partition table is read and each partition becomes a child handle.
#include "PartitionDxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDevicePathLib.h>
#include <Library/UefiMemoryAllocationLib.h>

EFI_GUID gPartitionBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
EFI_GUID gPartitionDiskIoGuid = EFI_DISK_IO_PROTOCOL_GUID;
EFI_GUID gPartitionDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID gPartitionSystemPartitionGuid = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
static EFI_GUID mDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

static EFI_STATUS BlockTransfer(VOID *Context, BOOLEAN Write, UINT64 Lba, UINTN Count, VOID *Buffer) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = (EFI_BLOCK_IO_PROTOCOL *)Context;
  UINTN Size = Count * BlockIo->Media->BlockSize;
  return Write ? BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Size, Buffer)
               : BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Size, Buffer);
}

static EFI_STATUS DiskTransfer(EFI_DISK_IO_PROTOCOL *This, BOOLEAN Write, UINT32 MediaId, UINT64 Offset,
                               UINTN BufferSize, VOID *Buffer) {
  PARTITION_DISK_DEVICE *Disk = PARTITION_DISK_FROM_DISK_IO(This);
  const EFI_BLOCK_IO_MEDIA *Media = Disk->BlockIo->Media;
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (!Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (Write && Media->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // The media's size is read at each call: removable media may have changed it.
  Disk->Disk.LastBlock = Media->LastBlock;
  return PartitionDiskTransfer(&Disk->Disk, Write, Offset, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                  VOID *Buffer) {
  return DiskTransfer(This, FALSE, MediaId, Offset, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                   VOID *Buffer) {
  return DiskTransfer(This, TRUE, MediaId, Offset, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gPartitionBlockIoGuid, (VOID **)&BlockIo,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A partition's own Block I/O is this driver's child: partitions are not looked for inside partitions.
  BOOLEAN Disk = !BlockIo->Media->LogicalPartition;
  gBS->CloseProtocol(Controller, &gPartitionBlockIoGuid, This->DriverBindingHandle, Controller);
  if (!Disk) {
    return EFI_UNSUPPORTED;
  }
  return gBS->OpenProtocol(Controller, &gPartitionDevicePathGuid, nullptr, This->DriverBindingHandle, Controller,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

typedef struct {
  EFI_DRIVER_BINDING_PROTOCOL *This;
  PARTITION_DISK_DEVICE *Disk;
} PARTITION_SCAN_CONTEXT;

static VOID PartitionFound(VOID *Context, const PARTITION_ENTRY *Entry) {
  PARTITION_SCAN_CONTEXT *Scan = (PARTITION_SCAN_CONTEXT *)Context;
  EFI_STATUS Status = PartitionChildCreate(Scan->This, Scan->Disk, Entry);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_LEVEL_ERROR, "PartitionDxe: partition %u: %r\n", Entry->Number, Status));
  }
}

static EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gPartitionBlockIoGuid, (VOID **)&BlockIo,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->OpenProtocol(Controller, &gPartitionDevicePathGuid, (VOID **)&DevicePath, This->DriverBindingHandle,
                             Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  const UINT32 BlockSize = BlockIo->Media->BlockSize;
  const UINT32 Align = BlockIo->Media->IoAlign > 1 ? BlockIo->Media->IoAlign : 1;
  PARTITION_DISK_DEVICE *Disk = nullptr;
  if (!EFI_ERROR(Status) &&
      (BlockSize < 512 || BlockSize > 4096 || (BlockSize & (BlockSize - 1)) != 0 || (Align & (Align - 1)) != 0)) {
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR(Status)) {
    Disk = (PARTITION_DISK_DEVICE *)PoolAllocZero(sizeof(*Disk));
    Status = Disk == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Disk->BounceAllocation = PoolAlloc(BlockSize + Align);
    Status = Disk->BounceAllocation == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    if (Disk != nullptr) {
      PoolFree(Disk);
    }
    gBS->CloseProtocol(Controller, &gPartitionBlockIoGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  Disk->Signature = PARTITION_DISK_SIGNATURE;
  Disk->Controller = Controller;
  Disk->BlockIo = BlockIo;
  Disk->DevicePath = DevicePath;
  Disk->DiskIo.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  Disk->DiskIo.ReadDisk = DiskRead;
  Disk->DiskIo.WriteDisk = DiskWrite;
  Disk->Disk.Context = BlockIo;
  Disk->Disk.Transfer = BlockTransfer;
  Disk->Disk.BlockSize = BlockSize;
  Disk->Disk.IoAlign = Align;
  Disk->Disk.LastBlock = BlockIo->Media->LastBlock;
  Disk->Disk.Bounce = (VOID *)(((UINTN)Disk->BounceAllocation + Align - 1) & ~(UINTN)(Align - 1));
  Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &gPartitionDiskIoGuid, &Disk->DiskIo, nullptr);
  if (EFI_ERROR(Status)) {
    PoolFree(Disk->BounceAllocation);
    PoolFree(Disk);
    gBS->CloseProtocol(Controller, &gPartitionBlockIoGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  // A disk without a table (a whole-disk file system, or none) keeps its Disk I/O and has no children.
  if (BlockIo->Media->MediaPresent) {
    PARTITION_SCAN_CONTEXT Scan = {This, Disk};
    PARTITION_TABLE Table;
    Status = PartitionScan(&Disk->Disk, &Table, PartitionFound, &Scan);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      DEBUG((DEBUG_LEVEL_ERROR, "PartitionDxe: the disk's partition table: %r\n", Status));
    }
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                       EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren > 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_STATUS Status = PartitionChildDestroy(This, Controller, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status)) {
        Result = EFI_DEVICE_ERROR;
      }
    }
    return Result;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gPartitionDiskIoGuid, (VOID **)&DiskIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  PARTITION_DISK_DEVICE *Disk = PARTITION_DISK_FROM_DISK_IO(DiskIo);
  if (Disk->Signature != PARTITION_DISK_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gPartitionDiskIoGuid, &Disk->DiskIo, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gPartitionBlockIoGuid, This->DriverBindingHandle, Controller);
  PoolFree(Disk->BounceAllocation);
  Disk->Signature = 0;
  PoolFree(Disk);
  return EFI_SUCCESS;
}

static EFI_DRIVER_BINDING_PROTOCOL mPartitionBinding = {
    PartitionSupported, PartitionStart, PartitionStop, 0x10, nullptr, nullptr};

extern "C" EFI_STATUS EFIAPI PartitionDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiDevicePathLibConstructor(ImageHandle, SystemTable);
  mPartitionBinding.ImageHandle = ImageHandle;
  mPartitionBinding.DriverBindingHandle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &mDriverBindingGuid, &mPartitionBinding, nullptr);
}
