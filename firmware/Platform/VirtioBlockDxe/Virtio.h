// The legacy virtio PCI transport as QEMU's transitional virtio-blk-pci presents it in BAR 0 (I/O), the split
// virtqueue in guest memory, and the virtio-blk requests and configuration.
#pragma once

#include <Protocol/PciIo.h>

#define VIRTIO_VENDOR_ID 0x1AF4
// The transitional block device: legacy registers in BAR 0 beside the modern capabilities.
#define VIRTIO_BLOCK_TRANSITIONAL_DEVICE_ID 0x1001
#define VIRTIO_LEGACY_BAR 0

// Legacy registers (BAR 0), with MSI-X off so that the device configuration starts at 0x14.
#define VIRTIO_DEVICE_FEATURES 0x00
#define VIRTIO_GUEST_FEATURES 0x04
#define VIRTIO_QUEUE_PFN 0x08  // the queue's address in 4 KiB pages
#define VIRTIO_QUEUE_SIZE 0x0C
#define VIRTIO_QUEUE_SELECT 0x0E
#define VIRTIO_QUEUE_NOTIFY 0x10
#define VIRTIO_DEVICE_STATUS 0x12
#define VIRTIO_STATUS_ACKNOWLEDGE 0x01
#define VIRTIO_STATUS_DRIVER 0x02
#define VIRTIO_STATUS_DRIVER_OK 0x04
#define VIRTIO_STATUS_FAILED 0x80
#define VIRTIO_DEVICE_CONFIG 0x14

// virtio-blk configuration, from VIRTIO_DEVICE_CONFIG.
#define VIRTIO_BLOCK_CAPACITY 0x00  // 64 bits, in 512-byte sectors
#define VIRTIO_BLOCK_SIZE_MAX 0x08
#define VIRTIO_BLOCK_BLK_SIZE 0x14
#define VIRTIO_BLOCK_F_SIZE_MAX (1u << 1)
#define VIRTIO_BLOCK_F_RO (1u << 5)
#define VIRTIO_BLOCK_F_BLK_SIZE (1u << 6)
#define VIRTIO_BLOCK_F_FLUSH (1u << 9)
#define VIRTIO_BLOCK_SECTOR_SIZE 512

#define VIRTIO_BLOCK_T_IN 0
#define VIRTIO_BLOCK_T_OUT 1
#define VIRTIO_BLOCK_T_FLUSH 4
#define VIRTIO_BLOCK_S_OK 0

#define VIRTQ_DESC_F_NEXT 1
#define VIRTQ_DESC_F_WRITE 2  // the device writes the buffer
// The legacy layout puts the used ring on the next 4 KiB boundary after the available ring.
#define VIRTQ_ALIGNMENT 0x1000

#pragma pack(push, 1)
typedef struct {
  UINT64 Address;
  UINT32 Length;
  UINT16 Flags;
  UINT16 Next;
} VIRTQ_DESC;
static_assert(sizeof(VIRTQ_DESC) == 16, "a virtqueue descriptor is 16 bytes");

typedef struct {
  UINT32 Id;
  UINT32 Length;
} VIRTQ_USED_ELEMENT;

typedef struct {
  UINT32 Type;
  UINT32 Reserved;
  UINT64 Sector;
} VIRTIO_BLOCK_REQUEST;
static_assert(sizeof(VIRTIO_BLOCK_REQUEST) == 16, "a virtio-blk request header is 16 bytes");
#pragma pack(pop)

// One queue, one request in flight: three descriptors (header, data, status) reused for every request.
typedef struct {
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINT16 Size;
  UINT16 LastUsed;
  UINTN Pages;
  UINT8 *Ring;  // descriptors, available ring, used ring
  VOID *RingMapping;
  volatile VIRTQ_DESC *Descriptors;
  volatile UINT16 *Available;  // flags, index, ring[Size]
  volatile UINT16 *Used;       // flags, index, then VIRTQ_USED_ELEMENT[Size]
  // The header and the status byte the device reads and writes, in a page of their own.
  VIRTIO_BLOCK_REQUEST *Request;
  volatile UINT8 *Status;
  VOID *RequestMapping;
  EFI_PHYSICAL_ADDRESS RequestAddress;
} VIRTQ;

// Allocates queue 0 for the device's size and hands its page number to the device.
EFI_STATUS VirtqInitialize(VIRTQ *Queue, EFI_PCI_IO_PROTOCOL *PciIo);
VOID VirtqRelease(VIRTQ *Queue);
// One request: header, then Bytes of Data (written by the device when DeviceWrites), then the status byte; polled
// to completion. EFI_DEVICE_ERROR for a failed status or a device that does not answer.
EFI_STATUS VirtqSubmit(VIRTQ *Queue, UINT32 Type, UINT64 Sector, VOID *Data, UINT32 Bytes, BOOLEAN DeviceWrites);
