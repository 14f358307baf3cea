// What every Block I/O driver checks of a read or write before it touches its device, in the order UEFI gives the
// errors.
#pragma once

#include "../Protocol/BlockIo.h"

// EFI_MEDIA_CHANGED for another MediaId, EFI_NO_MEDIA without media, EFI_INVALID_PARAMETER for no buffer, a buffer
// off the media's IoAlign or blocks past LastBlock, EFI_BAD_BUFFER_SIZE for a partial block; on success *Blocks is
// the request's block count (0 for an empty request, which needs no device access).
EFI_STATUS BlockIoCheckRequest(const EFI_BLOCK_IO_MEDIA *Media, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                               const VOID *Buffer, UINT64 *Blocks);
