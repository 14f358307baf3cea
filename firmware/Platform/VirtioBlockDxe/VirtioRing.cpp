// The split virtqueue of the legacy transport: one queue, one request at a time, polled for the used ring's index.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Virtio.h"

// Runs a block request through a virtqueue and waits for its answer. VirtqInitialize allocates two
// shared areas, the ring and a page for the request header and status byte, and gives the ring to
// the device; VirtqRelease takes it back and frees both. VirtqSubmit in between builds a chain of
// two or three descriptors, publishes it, notifies the device and polls. Descriptors, header and
// status byte are reused by every request, so callers must not overlap calls on one queue.
#define VIRTQ_PAGE_SIZE 0x1000
// Rounds up to whole pages: 4096 bytes take 1 page, 4097 take 2.
#define VIRTQ_PAGES(Bytes) (((Bytes) + VIRTQ_PAGE_SIZE - 1) / VIRTQ_PAGE_SIZE)
// A request gets 30 s to complete, polled every 10 us: QEMU answers a local image in microseconds.
#define VIRTQ_POLL_US 10
#define VIRTQ_POLLS 3000000u

// Restrains the compiler only. No fence instruction is emitted, so the order the device sees also
// rests on the processor keeping its stores in order, as x86 does.
static inline VOID Barrier(VOID) { __asm__ __volatile__("" ::: "memory"); }

// The available ring is Size entries plus three 16-bit words and directly follows the descriptors.
// With 16-byte descriptors, 4096-byte alignment and Size 256 that is 4096 + 518 = 4614 bytes, so
// the used ring starts at 8192.
static UINTN UsedOffset(UINT16 Size) {
  return ALIGN_VALUE(sizeof(VIRTQ_DESC) * Size + sizeof(UINT16) * (3 + (UINTN)Size), (UINTN)VIRTQ_ALIGNMENT);
}

// Continuing with Size 256 and 8-byte used elements, the used ring takes 6 + 2048 = 2054 bytes,
// rounded up to 4096, for 12288 bytes or 3 pages in all.
static UINTN RingBytes(UINT16 Size) {
  return UsedOffset(Size) +
         ALIGN_VALUE(sizeof(UINT16) * 3 + sizeof(VIRTQ_USED_ELEMENT) * (UINTN)Size, (UINTN)VIRTQ_ALIGNMENT);
}

static EFI_STATUS Register16(EFI_PCI_IO_PROTOCOL *PciIo, BOOLEAN Write, UINT64 Offset, UINT16 *Value) {
  return (Write ? PciIo->Io.Write : PciIo->Io.Read)(PciIo, EfiPciIoWidthUint16, VIRTIO_LEGACY_BAR, Offset, 1, Value);
}

// A common buffer the device and the driver both use for the life of the queue.
static EFI_STATUS AllocateShared(EFI_PCI_IO_PROTOCOL *PciIo, UINTN Pages, UINT8 **Buffer, VOID **Mapping,
                                 EFI_PHYSICAL_ADDRESS *DeviceAddress) {
  VOID *Host = NULL;
  EFI_STATUS Status = PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Host,
                                            EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
  if (EFI_ERROR(Status)) return Status;
  // Both ring indexes must start at 0, to agree with the LastUsed that VirtqInitialize clears.
  MemZero(Host, Pages * VIRTQ_PAGE_SIZE);
  UINTN Bytes = Pages * VIRTQ_PAGE_SIZE;
  Status = PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, DeviceAddress, Mapping);
  // Map may cover less than was asked for. The device needs the whole range at one address, so a
  // shorter mapping is undone and counts as a failure.
  if (!EFI_ERROR(Status) && Bytes != Pages * VIRTQ_PAGE_SIZE) {
    PciIo->Unmap(PciIo, *Mapping);
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    PciIo->FreeBuffer(PciIo, Pages, Host);
    return Status;
  }
  *Buffer = (UINT8 *)Host;
  return EFI_SUCCESS;
}

EFI_STATUS VirtqInitialize(VIRTQ *Queue, EFI_PCI_IO_PROTOCOL *PciIo) {
  MemZero(Queue, sizeof(*Queue));
  Queue->PciIo = PciIo;
  UINT16 Select = 0;
  EFI_STATUS Status = Register16(PciIo, TRUE, VIRTIO_QUEUE_SELECT, &Select);
  if (!EFI_ERROR(Status)) Status = Register16(PciIo, FALSE, VIRTIO_QUEUE_SIZE, &Queue->Size);
  if (EFI_ERROR(Status)) return Status;
  // The legacy transport fixes the size; three descriptors are all a request takes.
  if (Queue->Size < 3) return EFI_UNSUPPORTED;
  Queue->Pages = VIRTQ_PAGES(RingBytes(Queue->Size));
  EFI_PHYSICAL_ADDRESS RingAddress;
  Status = AllocateShared(PciIo, Queue->Pages, &Queue->Ring, &Queue->RingMapping, &RingAddress);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *RequestPage;
  Status = AllocateShared(PciIo, 1, &RequestPage, &Queue->RequestMapping, &Queue->RequestAddress);
  if (EFI_ERROR(Status)) {
    PciIo->Unmap(PciIo, Queue->RingMapping);
    PciIo->FreeBuffer(PciIo, Queue->Pages, Queue->Ring);
    return Status;
  }
  Queue->Request = (VIRTIO_BLOCK_REQUEST *)RequestPage;
  // The status byte sits right behind the header in the same page, so one mapping and one device
  // address serve both.
  Queue->Status = RequestPage + sizeof(VIRTIO_BLOCK_REQUEST);
  Queue->Descriptors = (volatile VIRTQ_DESC *)Queue->Ring;
  // Seen as 16-bit words, element 0 holds the flags, element 1 the index, and the entries start at
  // element 2. Used[1] is the used ring's index in the same way.
  Queue->Available = (volatile UINT16 *)(Queue->Ring + sizeof(VIRTQ_DESC) * Queue->Size);
  Queue->Used = (volatile UINT16 *)(Queue->Ring + UsedOffset(Queue->Size));
  // The legacy register takes a page number, not an address: with 4096-byte alignment a ring at
  // 0x7F123000 is written as 0x7F123. This write comes last because it hands the ring to the
  // device.
  UINT32 Pfn = (UINT32)(RingAddress / VIRTQ_ALIGNMENT);
  return PciIo->Io.Write(PciIo, EfiPciIoWidthUint32, VIRTIO_LEGACY_BAR, VIRTIO_QUEUE_PFN, 1, &Pfn);
}

VOID VirtqRelease(VIRTQ *Queue) {
  EFI_PCI_IO_PROTOCOL *PciIo = Queue->PciIo;
  if (Queue->Ring == NULL) return;
  UINT32 Pfn = 0;
  // Page number 0 detaches the ring, so this comes before its memory is freed.
  PciIo->Io.Write(PciIo, EfiPciIoWidthUint32, VIRTIO_LEGACY_BAR, VIRTIO_QUEUE_PFN, 1, &Pfn);
  PciIo->Unmap(PciIo, Queue->RequestMapping);
  PciIo->FreeBuffer(PciIo, 1, Queue->Request);
  PciIo->Unmap(PciIo, Queue->RingMapping);
  PciIo->FreeBuffer(PciIo, Queue->Pages, Queue->Ring);
  // Turns a second call into a no-op.
  Queue->Ring = NULL;
}

static VOID SetDescriptor(VIRTQ *Queue, UINT16 Index, UINT64 Address, UINT32 Length, UINT16 Flags) {
  volatile VIRTQ_DESC *Descriptor = &Queue->Descriptors[Index];
  Descriptor->Address = Address;
  Descriptor->Length = Length;
  Descriptor->Flags = Flags;
  // Set on every descriptor, but the device follows it only where VIRTQ_DESC_F_NEXT is set, so the
  // value in the last one does not matter.
  Descriptor->Next = (UINT16)(Index + 1);
}

EFI_STATUS VirtqSubmit(VIRTQ *Queue, UINT32 Type, UINT64 Sector, VOID *Data, UINT32 Bytes, BOOLEAN DeviceWrites) {
  EFI_PCI_IO_PROTOCOL *PciIo = Queue->PciIo;
  VOID *DataMapping = NULL;
  EFI_PHYSICAL_ADDRESS DataAddress = 0;
  if (Bytes != 0) {
    UINTN Mapped = Bytes;
    EFI_STATUS Status =
        PciIo->Map(PciIo, DeviceWrites ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead, Data,
                   &Mapped, &DataAddress, &DataMapping);
    if (EFI_ERROR(Status)) return Status;
    if (Mapped != Bytes) {
      PciIo->Unmap(PciIo, DataMapping);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Queue->Request->Type = Type;
  Queue->Request->Reserved = 0;
  Queue->Request->Sector = Sector;
  *Queue->Status = 0xFF;
  UINT16 Head = 0;
  SetDescriptor(Queue, 0, Queue->RequestAddress, sizeof(VIRTIO_BLOCK_REQUEST), VIRTQ_DESC_F_NEXT);
  // Last is the descriptor just before the status byte's. With data the chain is 0, 1, 2; a flush
  // has none, so it is 0, 1.
  UINT16 Last = 0;
  if (Bytes != 0) {
    SetDescriptor(Queue, 1, DataAddress, Bytes, (UINT16)(VIRTQ_DESC_F_NEXT | (DeviceWrites ? VIRTQ_DESC_F_WRITE : 0)));
    Last = 1;
  }
  SetDescriptor(Queue, (UINT16)(Last + 1), Queue->RequestAddress + sizeof(VIRTIO_BLOCK_REQUEST), 1, VIRTQ_DESC_F_WRITE);
  // The index runs freely and only its remainder picks a slot: at Size 256, index 300 uses slot
  // 44, which is Available[46].
  UINT16 Index = Queue->Available[1];
  Queue->Available[2 + Index % Queue->Size] = Head;
  // The chain is in memory before the index that publishes it, and the index before the notification.
  Barrier();
  Queue->Available[1] = (UINT16)(Index + 1);
  Barrier();
  UINT16 Notify = 0;
  EFI_STATUS Status = Register16(PciIo, TRUE, VIRTIO_QUEUE_NOTIFY, &Notify);
  UINT32 Polls = 0;
  // The counter is tested last, so it counts only the polls that found nothing new.
  while (!EFI_ERROR(Status) && Queue->Used[1] == Queue->LastUsed && Polls++ < VIRTQ_POLLS) {
    gBS->Stall(VIRTQ_POLL_US);
  }
  Barrier();
  // Reading the index again also catches a completion that arrived during the final stall.
  BOOLEAN Done = Queue->Used[1] != Queue->LastUsed;
  if (Done) Queue->LastUsed = (UINT16)(Queue->LastUsed + 1);
  // For a disk read, Unmap is what completes the transfer into Data if the mapping used a bounce
  // buffer, so it precedes the return.
  if (DataMapping != NULL) PciIo->Unmap(PciIo, DataMapping);
  if (EFI_ERROR(Status)) return Status;
  // The status byte was preset to 0xFF, so success requires that the device really wrote its OK
  // value.
  return Done && *Queue->Status == VIRTIO_BLOCK_S_OK ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
