// VirtioBlockDxe: a UEFI driver that binds QEMU's transitional virtio-blk-pci functions (their legacy registers in
// I/O BAR 0, which every QEMU machine type offers by default) and installs Block I/O on the function's own handle,
// whose PCI device path names the disk.
#include <Library/BaseMemoryLib.h>
#include <Library/BlockIoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Protocol/DriverBinding.h>

#include "Virtio.h"

// Turns a legacy virtio disk function into a Block I/O disk. The entry point only publishes the
// driver binding; the firmware then calls Supported, which probes and lets go, and Start, which
// enables the function, has StartDevice negotiate features and set up the queue, and installs
// Block I/O last. Reads and writes go through Transfer, which cuts them into requests for
// VirtqSubmit, while a flush submits a single request itself. These paths share the VIRTIO_BLOCK
// that Start allocates, recovered by casting the Block I/O pointer. Stop takes things down in
// order: interface, device, queue memory, PCI attributes, PCI I/O.
#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_REVISION_OFFSET 0x08
// The legacy interface exists only on revision 0; a modern-only device (0x1042) has none.
#define VIRTIO_LEGACY_REVISION 0
// Without VIRTIO_BLOCK_F_SIZE_MAX one data descriptor takes a request of any length; 1 MiB keeps a single request
// well inside what QEMU maps at once.
#define VIRTIO_BLOCK_REQUEST_LIMIT 0x100000u
// Offered bits outside this set are not accepted. SIZE_MAX and BLK_SIZE also decide whether
// StartDevice reads the matching configuration field or keeps its default.
#define VIRTIO_BLOCK_WANTED_FEATURES \
  (VIRTIO_BLOCK_F_SIZE_MAX | VIRTIO_BLOCK_F_RO | VIRTIO_BLOCK_F_BLK_SIZE | VIRTIO_BLOCK_F_FLUSH)

// One per bound controller, allocated zeroed by Start and freed by Stop. It must outlive the
// installed interface, because BlockIo.Media points at the Media member inside it.
typedef struct {
  // First: the Block I/O pointer a caller hands back is the disk's.
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_PCI_IO_PROTOCOL *PciIo;
  // The function's PCI attributes before Start enabled any, put back when Start fails late or Stop
  // runs.
  UINT64 OriginalAttributes;
  // The bits that were both offered and wanted; VirtioBlockFlush tests this copy instead of asking
  // the device again.
  UINT32 Features;
  UINT32 RequestLimit;  // bytes of one request, a whole number of blocks
  VIRTQ Queue;
} VIRTIO_BLOCK;

static EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
static EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
static EFI_GUID mDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// Moves one value of the given width; Write picks the direction, so Value is the source for a
// write and the destination for a read.
static EFI_STATUS Register(EFI_PCI_IO_PROTOCOL *PciIo, BOOLEAN Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT64 Offset,
                           VOID *Value) {
  return (Write ? PciIo->Io.Write : PciIo->Io.Read)(PciIo, Width, VIRTIO_LEGACY_BAR, Offset, 1, Value);
}

// A write replaces the whole status register, so StartDevice repeats the bits already set whenever
// it adds one. Writing 0 resets the device.
static EFI_STATUS SetStatus(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Status) {
  return Register(PciIo, TRUE, EfiPciIoWidthUint8, VIRTIO_DEVICE_STATUS, &Status);
}

// Checks only the pointer. The device is not touched, so the queue, the features and the media
// data stay as Start left them.
static EFI_STATUS EFIAPI VirtioBlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  return This == NULL ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Splits the request into the device's transfer limit; the lock level keeps a timer callback from starting a
// second request on the one queue.
static EFI_STATUS Transfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer,
                           BOOLEAN Write) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  VIRTIO_BLOCK *Disk = (VIRTIO_BLOCK *)This;
  UINT64 Blocks;
  EFI_STATUS Status = BlockIoCheckRequest(&Disk->Media, MediaId, Lba, BufferSize, Buffer, &Blocks);
  // A request for zero blocks ends here with the check's own status. As this comes before the
  // write-protect test, an empty write to a read-only disk does not return EFI_WRITE_PROTECTED.
  if (EFI_ERROR(Status) || Blocks == 0) return Status;
  if (Write && Disk->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  // The device counts 512-byte sectors whatever the block size. With 4096-byte blocks this is 8,
  // so LBA 10 becomes sector 80.
  UINT64 SectorsPerBlock = Disk->Media.BlockSize / VIRTIO_BLOCK_SECTOR_SIZE;
  UINT8 *At = (UINT8 *)Buffer;
  UINTN Left = BufferSize;
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_NOTIFY);
  // Under a 1 MiB limit, a 2.5 MiB transfer goes out as 1 MiB, 1 MiB and 512 KiB; with 4096-byte
  // blocks Lba moves on by 256, 256 and 128. The first failure ends the loop, and the requests
  // completed before it are not undone. Nothing returns from inside the loop, so RestoreTPL is
  // reached either way.
  while (Left != 0 && !EFI_ERROR(Status)) {
    // The cast loses nothing: on that branch Left is below a 32-bit limit.
    UINT32 Bytes = Left < Disk->RequestLimit ? (UINT32)Left : Disk->RequestLimit;
    Status = VirtqSubmit(&Disk->Queue, Write ? VIRTIO_BLOCK_T_OUT : VIRTIO_BLOCK_T_IN, Lba * SectorsPerBlock, At, Bytes,
                         !Write);
    Lba += Bytes / Disk->Media.BlockSize;
    At += Bytes;
    Left -= Bytes;
  }
  gBS->RestoreTPL(Tpl);
  return Status;
}

static EFI_STATUS EFIAPI VirtioBlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         VOID *Buffer) {
  return Transfer(This, MediaId, Lba, BufferSize, Buffer, FALSE);
}

static EFI_STATUS EFIAPI VirtioBlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                          VOID *Buffer) {
  return Transfer(This, MediaId, Lba, BufferSize, Buffer, TRUE);
}

// Without the flush feature the device writes through, and there is nothing to flush.
static EFI_STATUS EFIAPI VirtioBlockFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  VIRTIO_BLOCK *Disk = (VIRTIO_BLOCK *)This;
  if ((Disk->Features & VIRTIO_BLOCK_F_FLUSH) == 0) return EFI_SUCCESS;
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_NOTIFY);
  // With zero Bytes, VirtqSubmit maps nothing and leaves the data descriptor out of the chain. The
  // raised level matters here as in Transfer, since a flush uses the same queue and request
  // header.
  EFI_STATUS Status = VirtqSubmit(&Disk->Queue, VIRTIO_BLOCK_T_FLUSH, 0, NULL, 0, FALSE);
  gBS->RestoreTPL(Tpl);
  return Status;
}

static EFI_STATUS EFIAPI VirtioBlockSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  EFI_PCI_IO_PROTOCOL *PciIo;
  // Opening BY_DRIVER fails while a driver already holds PCI I/O on this handle, and that status
  // is returned unchanged.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mPciIoGuid, (VOID **)&PciIo, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  UINT16 Ids[2];
  UINT8 Revision = 0xFF;
  // Two 16-bit values from offset 0: the vendor ID lands in Ids[0] and the device ID in Ids[1].
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, Ids);
  if (!EFI_ERROR(Status)) Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_REVISION_OFFSET, 1, &Revision);
  if (!EFI_ERROR(Status) && (Ids[0] != VIRTIO_VENDOR_ID || Ids[1] != VIRTIO_BLOCK_TRANSITIONAL_DEVICE_ID ||
                             Revision != VIRTIO_LEGACY_REVISION)) {
    Status = EFI_UNSUPPORTED;
  }
  // The probe leaves nothing open, whatever it found; Start opens the protocol again for itself.
  gBS->CloseProtocol(Controller, &mPciIoGuid, This->DriverBindingHandle, Controller);
  return Status;
}

// Reset, acknowledge, take the features wanted, set up the queue, then DRIVER_OK; a failure on the way leaves the
// device marked FAILED.
static EFI_STATUS StartDevice(VIRTIO_BLOCK *Disk) {
  EFI_PCI_IO_PROTOCOL *PciIo = Disk->PciIo;
  // Status carries the first error down the function: each later step tests it, so a failure skips
  // straight to the cleanup branch.
  EFI_STATUS Status = SetStatus(PciIo, 0);
  if (!EFI_ERROR(Status)) Status = SetStatus(PciIo, VIRTIO_STATUS_ACKNOWLEDGE);
  if (!EFI_ERROR(Status)) Status = SetStatus(PciIo, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER);
  UINT32 Offered = 0;
  if (!EFI_ERROR(Status)) Status = Register(PciIo, FALSE, EfiPciIoWidthUint32, VIRTIO_DEVICE_FEATURES, &Offered);
  // After a failed read Offered is still 0, so no feature counts as accepted.
  Disk->Features = Offered & VIRTIO_BLOCK_WANTED_FEATURES;
  if (!EFI_ERROR(Status)) Status = Register(PciIo, TRUE, EfiPciIoWidthUint32, VIRTIO_GUEST_FEATURES, &Disk->Features);
  UINT32 Capacity[2] = {0, 0};
  // These defaults stand when the device does not offer the matching feature, since its
  // configuration field is then not read.
  UINT32 BlockSize = VIRTIO_BLOCK_SECTOR_SIZE, SizeMax = VIRTIO_BLOCK_REQUEST_LIMIT;
  if (!EFI_ERROR(Status)) {
    Status = Register(PciIo, FALSE, EfiPciIoWidthUint32, VIRTIO_DEVICE_CONFIG + VIRTIO_BLOCK_CAPACITY, &Capacity[0]);
  }
  if (!EFI_ERROR(Status)) {
    Status =
        Register(PciIo, FALSE, EfiPciIoWidthUint32, VIRTIO_DEVICE_CONFIG + VIRTIO_BLOCK_CAPACITY + 4, &Capacity[1]);
  }
  if (!EFI_ERROR(Status) && (Disk->Features & VIRTIO_BLOCK_F_BLK_SIZE) != 0) {
    Status = Register(PciIo, FALSE, EfiPciIoWidthUint32, VIRTIO_DEVICE_CONFIG + VIRTIO_BLOCK_BLK_SIZE, &BlockSize);
  }
  if (!EFI_ERROR(Status) && (Disk->Features & VIRTIO_BLOCK_F_SIZE_MAX) != 0) {
    Status = Register(PciIo, FALSE, EfiPciIoWidthUint32, VIRTIO_DEVICE_CONFIG + VIRTIO_BLOCK_SIZE_MAX, &SizeMax);
  }
  // The capacity is in sectors, not blocks: a high half of 1 and a low half of 0 mean 4294967296
  // sectors, or 2 TiB.
  UINT64 Sectors = (UINT64)Capacity[1] << 32 | Capacity[0];
  // A block is a whole number of sectors, as the request's sector field counts them.
  if (!EFI_ERROR(Status) && (BlockSize < VIRTIO_BLOCK_SECTOR_SIZE || BlockSize % VIRTIO_BLOCK_SECTOR_SIZE != 0 ||
                             Sectors < BlockSize / VIRTIO_BLOCK_SECTOR_SIZE)) {
    // Refusing a disk smaller than one block also keeps LastBlock from wrapping: 7 sectors with
    // 4096-byte blocks would give 7 / 8 - 1. A BlockSize of 0 fails the first test, before
    // anything divides by it.
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR(Status)) Status = VirtqInitialize(&Disk->Queue, PciIo);
  if (!EFI_ERROR(Status)) {
    // DRIVER_OK comes last because it tells the device that the driver is ready, so the queue must
    // already be registered.
    Status = SetStatus(PciIo, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK);
  }
  if (EFI_ERROR(Status)) {
    VirtqRelease(&Disk->Queue);
    SetStatus(PciIo, VIRTIO_STATUS_FAILED);
    return Status;
  }
  UINT32 Limit = SizeMax < VIRTIO_BLOCK_REQUEST_LIMIT ? SizeMax : VIRTIO_BLOCK_REQUEST_LIMIT;
  // Rounding down keeps each request a whole number of blocks, which Transfer needs to advance Lba
  // exactly. A SizeMax of 65535 with 512-byte blocks gives 65024, or 127 blocks. The result is
  // never 0, so Transfer's loop always moves forward.
  Disk->RequestLimit = Limit < BlockSize ? BlockSize : Limit - Limit % BlockSize;
  EFI_BLOCK_IO_MEDIA *Media = &Disk->Media;
  Media->MediaId = 0;
  Media->MediaPresent = TRUE;
  Media->ReadOnly = (Disk->Features & VIRTIO_BLOCK_F_RO) != 0;
  Media->BlockSize = BlockSize;
  // Sectors beyond the last whole block are left out: 17 sectors with 4096-byte blocks make 2
  // blocks, so LastBlock is 1.
  Media->LastBlock = Sectors / (BlockSize / VIRTIO_BLOCK_SECTOR_SIZE) - 1;
  Media->LogicalBlocksPerPhysicalBlock = 1;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI VirtioBlockStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  // The zeroing matters beyond tidy fields: StartDevice can fail before VirtqInitialize has run
  // and still call VirtqRelease, which returns early because Ring is NULL.
  VIRTIO_BLOCK *Disk = (VIRTIO_BLOCK *)PoolAllocZero(sizeof(VIRTIO_BLOCK));
  if (Disk == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mPciIoGuid, (VOID **)&Disk->PciIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    PoolFree(Disk);
    return Status;
  }
  EFI_PCI_IO_PROTOCOL *PciIo = Disk->PciIo;
  // Read before the enable below changes them.
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Disk->OriginalAttributes);
  if (!EFI_ERROR(Status)) {
    // I/O decoding has to be on before StartDevice touches a register, and bus mastering before
    // the device can fetch the ring. Dual address cycle allows buffers above 4 GiB.
    Status = PciIo->Attributes(
        PciIo, EfiPciIoAttributeOperationEnable,
        EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, NULL);
  }
  if (!EFI_ERROR(Status)) Status = StartDevice(Disk);
  if (!EFI_ERROR(Status)) {
    // The table is complete before it is installed, because the installation can notify other code
    // that uses the disk at once.
    Disk->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    Disk->BlockIo.Media = &Disk->Media;
    Disk->BlockIo.Reset = VirtioBlockReset;
    Disk->BlockIo.ReadBlocks = VirtioBlockRead;
    Disk->BlockIo.WriteBlocks = VirtioBlockWrite;
    Disk->BlockIo.FlushBlocks = VirtioBlockFlush;
    Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &mBlockIoGuid, &Disk->BlockIo, NULL);
    if (EFI_ERROR(Status)) {
      // The device is running by now, so it is reset before the memory it uses is freed.
      SetStatus(PciIo, 0);
      VirtqRelease(&Disk->Queue);
    }
  }
  if (EFI_ERROR(Status)) {
    // PoolFree comes last, since the attributes to restore are read from Disk.
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Disk->OriginalAttributes, NULL);
    gBS->CloseProtocol(Controller, &mPciIoGuid, This->DriverBindingHandle, Controller);
    PoolFree(Disk);
  }
  return Status;
}

static EFI_STATUS EFIAPI VirtioBlockStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                         UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  (VOID) NumberOfChildren;
  (VOID) ChildHandleBuffer;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  // A GET_PROTOCOL open needs no matching close.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mBlockIoGuid, (VOID **)&BlockIo, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  VIRTIO_BLOCK *Disk = (VIRTIO_BLOCK *)BlockIo;
  // This goes first: if a user of the disk does not let go, the status is returned while the
  // device and its queue are still working.
  Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &mBlockIoGuid, &Disk->BlockIo, NULL);
  if (EFI_ERROR(Status)) return Status;
  // A reset stops the queue before its memory goes back.
  SetStatus(Disk->PciIo, 0);
  VirtqRelease(&Disk->Queue);
  Disk->PciIo->Attributes(Disk->PciIo, EfiPciIoAttributeOperationSet, Disk->OriginalAttributes, NULL);
  gBS->CloseProtocol(Controller, &mPciIoGuid, This->DriverBindingHandle, Controller);
  PoolFree(Disk);
  return EFI_SUCCESS;
}

// Both handles are NULL only until the entry point fills them in, ahead of publishing the table.
static EFI_DRIVER_BINDING_PROTOCOL mVirtioBlockBinding = {
    VirtioBlockSupported, VirtioBlockStart, VirtioBlockStop, 0x10, NULL, NULL};

extern "C" EFI_STATUS EFIAPI VirtioBlockEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Has to run first, because it sets the gBS used below.
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  mVirtioBlockBinding.ImageHandle = ImageHandle;
  mVirtioBlockBinding.DriverBindingHandle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &mDriverBindingGuid, &mVirtioBlockBinding, NULL);
}
