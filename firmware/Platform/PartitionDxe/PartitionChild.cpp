// A partition's child handle: Block I/O and Disk I/O bounded to the partition's blocks and passed to the disk's,
// the disk's device path with the partition's hard drive node, and the EFI system partition's marker.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDevicePathLib.h>
#include <Library/UefiMemoryAllocationLib.h>

#include "PartitionDxe.h"

static EFI_STATUS EFIAPI ChildReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  EFI_BLOCK_IO_PROTOCOL *Disk = PARTITION_CHILD_FROM_BLOCK_IO(This)->Parent->BlockIo;
  return Disk->Reset(Disk, ExtendedVerification);
}

static EFI_STATUS ChildBlocks(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Write, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID *Buffer) {
  PARTITION_CHILD *Child = PARTITION_CHILD_FROM_BLOCK_IO(This);
  EFI_BLOCK_IO_PROTOCOL *Disk = Child->Parent->BlockIo;
  if (MediaId != Disk->Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (BufferSize % Child->Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Count = BufferSize / Child->Media.BlockSize;
  if (Buffer == nullptr || Lba > Child->Blocks || Count > Child->Blocks - Lba) {
    return EFI_INVALID_PARAMETER;
  }
  return Write ? Disk->WriteBlocks(Disk, MediaId, Child->StartLba + Lba, BufferSize, Buffer)
               : Disk->ReadBlocks(Disk, MediaId, Child->StartLba + Lba, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI ChildRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                   VOID *Buffer) {
  return ChildBlocks(This, FALSE, MediaId, Lba, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI ChildWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                    VOID *Buffer) {
  return ChildBlocks(This, TRUE, MediaId, Lba, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI ChildFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  EFI_BLOCK_IO_PROTOCOL *Disk = PARTITION_CHILD_FROM_BLOCK_IO(This)->Parent->BlockIo;
  return Disk->FlushBlocks(Disk);
}

static EFI_STATUS ChildBytes(EFI_DISK_IO_PROTOCOL *This, BOOLEAN Write, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                             VOID *Buffer) {
  PARTITION_CHILD *Child = PARTITION_CHILD_FROM_DISK_IO(This);
  const UINT64 Size = Child->Blocks * Child->Media.BlockSize;
  if (Offset > Size || BufferSize > Size - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DISK_IO_PROTOCOL *Disk = &Child->Parent->DiskIo;
  const UINT64 Start = Child->StartLba * Child->Media.BlockSize;
  return Write ? Disk->WriteDisk(Disk, MediaId, Start + Offset, BufferSize, Buffer)
               : Disk->ReadDisk(Disk, MediaId, Start + Offset, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI ChildReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                       VOID *Buffer) {
  return ChildBytes(This, FALSE, MediaId, Offset, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI ChildWriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                        VOID *Buffer) {
  return ChildBytes(This, TRUE, MediaId, Offset, BufferSize, Buffer);
}

EFI_STATUS PartitionChildCreate(EFI_DRIVER_BINDING_PROTOCOL *This, PARTITION_DISK_DEVICE *Disk,
                                const PARTITION_ENTRY *Entry) {
  if (Entry->Blocks == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PARTITION_CHILD *Child = (PARTITION_CHILD *)PoolAllocZero(sizeof(*Child));
  if (Child == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Child->Signature = PARTITION_CHILD_SIGNATURE;
  Child->Parent = Disk;
  Child->StartLba = Entry->StartLba;
  Child->Blocks = Entry->Blocks;
  Child->SystemPartition = Entry->SystemPartition;
  Child->Media = *Disk->BlockIo->Media;
  Child->Media.LogicalPartition = TRUE;
  Child->Media.LastBlock = Entry->Blocks - 1;
  Child->Media.LowestAlignedLba = 0;
  Child->BlockIo.Revision = Disk->BlockIo->Revision;
  Child->BlockIo.Media = &Child->Media;
  Child->BlockIo.Reset = ChildReset;
  Child->BlockIo.ReadBlocks = ChildRead;
  Child->BlockIo.WriteBlocks = ChildWrite;
  Child->BlockIo.FlushBlocks = ChildFlush;
  Child->DiskIo.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  Child->DiskIo.ReadDisk = ChildReadDisk;
  Child->DiskIo.WriteDisk = ChildWriteDisk;

  HARDDRIVE_DEVICE_PATH Node;
  MemZero(&Node, sizeof(Node));
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_HARDDRIVE_DP;
  Node.Header.Length[0] = (UINT8)sizeof(Node);
  Node.PartitionNumber = Entry->Number;
  Node.PartitionStart = Entry->StartLba;
  Node.PartitionSize = Entry->Blocks;
  MemCopy(Node.Signature, Entry->Signature, sizeof(Node.Signature));
  Node.MBRType = Entry->Scheme;
  Node.SignatureType = Entry->SignatureType;
  Child->DevicePath = mDevicePathLibDevicePathUtilities->AppendDeviceNode(Disk->DevicePath, &Node.Header);
  if (Child->DevicePath == nullptr) {
    PoolFree(Child);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;
  if (Child->SystemPartition) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Child->Handle, &gPartitionDevicePathGuid, Child->DevicePath,
                                                    &gPartitionBlockIoGuid, &Child->BlockIo, &gPartitionDiskIoGuid,
                                                    &Child->DiskIo, &gPartitionSystemPartitionGuid, nullptr, nullptr);
  } else {
    Status = gBS->InstallMultipleProtocolInterfaces(&Child->Handle, &gPartitionDevicePathGuid, Child->DevicePath,
                                                    &gPartitionBlockIoGuid, &Child->BlockIo, &gPartitionDiskIoGuid,
                                                    &Child->DiskIo, nullptr);
  }
  if (EFI_ERROR(Status)) {
    PoolFree(Child->DevicePath);
    PoolFree(Child);
    return Status;
  }
  // The child's open of the disk's Block I/O is what DisconnectController finds the children by.
  EFI_BLOCK_IO_PROTOCOL *Opened;
  return gBS->OpenProtocol(Disk->Controller, &gPartitionBlockIoGuid, (VOID **)&Opened, This->DriverBindingHandle,
                           Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

EFI_STATUS PartitionChildDestroy(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Handle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gPartitionBlockIoGuid, (VOID **)&BlockIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PARTITION_CHILD *Child = PARTITION_CHILD_FROM_BLOCK_IO(BlockIo);
  if (Child->Signature != PARTITION_CHILD_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  gBS->CloseProtocol(Controller, &gPartitionBlockIoGuid, This->DriverBindingHandle, Handle);
  if (Child->SystemPartition) {
    Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gPartitionDevicePathGuid, Child->DevicePath,
                                                      &gPartitionBlockIoGuid, &Child->BlockIo, &gPartitionDiskIoGuid,
                                                      &Child->DiskIo, &gPartitionSystemPartitionGuid, nullptr, nullptr);
  } else {
    Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gPartitionDevicePathGuid, Child->DevicePath,
                                                      &gPartitionBlockIoGuid, &Child->BlockIo, &gPartitionDiskIoGuid,
                                                      &Child->DiskIo, nullptr);
  }
  if (EFI_ERROR(Status)) {
    // Something still holds the child: it stays, opened by it again.
    EFI_BLOCK_IO_PROTOCOL *Opened;
    gBS->OpenProtocol(Controller, &gPartitionBlockIoGuid, (VOID **)&Opened, This->DriverBindingHandle, Handle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  PoolFree(Child->DevicePath);
  Child->Signature = 0;
  PoolFree(Child);
  return EFI_SUCCESS;
}
