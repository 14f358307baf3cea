// Block I/O request checks, shared by the disk drivers so that each refuses alike.
#include <Library/BlockIoLib.h>

EFI_STATUS BlockIoCheckRequest(const EFI_BLOCK_IO_MEDIA *Media, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               const VOID *Buffer, UINT64 *Blocks) {
  if (MediaId != Media->MediaId) return EFI_MEDIA_CHANGED;
  if (!Media->MediaPresent) return EFI_NO_MEDIA;
  if (Buffer == NULL) return EFI_INVALID_PARAMETER;
  *Blocks = 0;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Media->BlockSize == 0 || BufferSize % Media->BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (Media->IoAlign > 1 && ((UINTN)Buffer & (Media->IoAlign - 1)) != 0) return EFI_INVALID_PARAMETER;
  UINT64 Count = BufferSize / Media->BlockSize;
  // Both ends inside the media, formed so that nothing wraps.
  if (Lba > Media->LastBlock || Count - 1 > Media->LastBlock - Lba) return EFI_INVALID_PARAMETER;
  *Blocks = Count;
  return EFI_SUCCESS;
}
