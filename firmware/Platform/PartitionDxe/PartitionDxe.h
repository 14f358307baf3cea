// What PartitionDxe's two halves share: the disk it binds (its Disk I/O over the disk's Block I/O) and a partition
// child of it.
#pragma once

#include <Library/PartitionLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>

#define PARTITION_DISK_SIGNATURE 0x4B534450u   // "PDSK"
#define PARTITION_CHILD_SIGNATURE 0x54524150u  // "PART"

typedef struct {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  PARTITION_DISK Disk;
  VOID *BounceAllocation;
} PARTITION_DISK_DEVICE;

typedef struct {
  UINT32 Signature;
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  PARTITION_DISK_DEVICE *Parent;
  UINT64 StartLba;
  UINT64 Blocks;
  BOOLEAN SystemPartition;
} PARTITION_CHILD;

#define PARTITION_DISK_FROM_DISK_IO(Protocol) \
  ((PARTITION_DISK_DEVICE *)((UINT8 *)(Protocol)-OFFSET_OF(PARTITION_DISK_DEVICE, DiskIo)))
#define PARTITION_CHILD_FROM_BLOCK_IO(Protocol) \
  ((PARTITION_CHILD *)((UINT8 *)(Protocol)-OFFSET_OF(PARTITION_CHILD, BlockIo)))
#define PARTITION_CHILD_FROM_DISK_IO(Protocol) \
  ((PARTITION_CHILD *)((UINT8 *)(Protocol)-OFFSET_OF(PARTITION_CHILD, DiskIo)))

extern EFI_GUID gPartitionBlockIoGuid;
extern EFI_GUID gPartitionDiskIoGuid;
extern EFI_GUID gPartitionDevicePathGuid;
extern EFI_GUID gPartitionSystemPartitionGuid;

// Makes the child handle of one partition: Block I/O over its blocks, Disk I/O, the parent's path with the hard
// drive node, the system partition's marker; the disk's Block I/O opened by the child.
EFI_STATUS PartitionChildCreate(EFI_DRIVER_BINDING_PROTOCOL *This, PARTITION_DISK_DEVICE *Disk,
                                const PARTITION_ENTRY *Entry);
// Undoes PartitionChildCreate for the child handle.
EFI_STATUS PartitionChildDestroy(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child);
