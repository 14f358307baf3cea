// Byte-offset reads and writes over a disk's whole blocks: the aligned middle straight to the caller's buffer, the
// partial head and tail blocks (and any block the buffer's alignment would refuse) through the bounce block.
#include <Library/BaseMemoryLib.h>
#include <Library/PartitionLib.h>

// Counts up until 1 << Shift reaches BlockSize: 512 gives 9, 4096 gives 12. The shifts and the
// offset mask below need a power of two.
static UINT32 BlockShift(UINT32 BlockSize) {
  UINT32 Shift = 0;
  while ((1u << Shift) < BlockSize) {
    Shift++;
  }
  return Shift;
}

EFI_STATUS PartitionDiskTransfer(const PARTITION_DISK *Disk, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer) {
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  const UINT32 Shift = BlockShift(Disk->BlockSize);
  const UINT64 DiskBytes = (Disk->LastBlock + 1) << Shift;
  // Size is compared with what is left after Offset, because Offset + Size could wrap. The Offset
  // test has to come first so that the subtraction cannot go below zero.
  if (Buffer == nullptr || Offset > DiskBytes || Size > DiskBytes - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINT8 *Bounce = (UINT8 *)Disk->Bounce;
  const UINTN Align = Disk->IoAlign > 1 ? Disk->IoAlign : 1;
  UINT64 Lba = Offset >> Shift;
  UINTN Head = (UINTN)(Offset & (Disk->BlockSize - 1));
  while (Size > 0) {
    EFI_STATUS Status;
    // With 512-byte blocks and no alignment demand, 1000 bytes at offset 1000 start at Lba 1 with
    // Head 488: 24 bytes bounce, one whole block goes direct, and the last 464 bytes bounce.
    if (Head != 0 || Size < Disk->BlockSize || ((UINTN)Bytes & (Align - 1)) != 0) {
      UINTN Count = Disk->BlockSize - Head < Size ? Disk->BlockSize - Head : Size;
      // Writes read the block first too, so its bytes outside the caller's range survive.
      Status = Disk->Transfer(Disk->Context, FALSE, Lba, 1, Bounce);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Write) {
        MemCopy(Bounce + Head, Bytes, Count);
        Status = Disk->Transfer(Disk->Context, TRUE, Lba, 1, Bounce);
        if (EFI_ERROR(Status)) {
          return Status;
        }
      } else {
        MemCopy(Bytes, Bounce + Head, Count);
      }
      Bytes += Count;
      Size -= Count;
      Lba++;
      Head = 0;
      continue;
    }
    UINTN Blocks = Size >> Shift;
    Status = Disk->Transfer(Disk->Context, Write, Lba, Blocks, Bytes);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Bytes += Blocks << Shift;
    Size -= Blocks << Shift;
    Lba += Blocks;
  }
  return EFI_SUCCESS;
}
