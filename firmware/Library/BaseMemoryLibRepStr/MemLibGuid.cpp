// GUID comparison, copy and search; a GUID is handled as two unaligned 64-bit halves.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "MemLibInternal.h"

// The second halves are loaded only when the first eight bytes match; neither pointer needs any
// alignment.
BOOLEAN GuidIsEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  const UINT8 *First = reinterpret_cast<const UINT8 *>(Guid1);
  const UINT8 *Second = reinterpret_cast<const UINT8 *>(Guid2);
  return LoadUnaligned64(First) == LoadUnaligned64(Second) && LoadUnaligned64(First + 8) == LoadUnaligned64(Second + 8);
}

EFI_GUID *GuidAssign(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid) {
  UINT8 *Destination = reinterpret_cast<UINT8 *>(DestinationGuid);
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(SourceGuid);
  // This store happens before the source's second half is read, so a destination eight bytes into
  // the source would corrupt the copy; identical pointers are harmless.
  StoreUnaligned64(Destination, LoadUnaligned64(Source));
  StoreUnaligned64(Destination + 8, LoadUnaligned64(Source + 8));
  return DestinationGuid;
}

VOID *GuidScan(const VOID *Buffer, UINTN Length, const EFI_GUID *Guid) {
  const EFI_GUID *GuidPtr = static_cast<const EFI_GUID *>(Buffer);
  ASSERT_TEXT((reinterpret_cast<UINTN>(Buffer) & (sizeof(Guid->Data1) - 1)) == 0,
              "((UINTN)Buffer & (sizeof (Guid->Data1) - 1)) == 0");
  // For a NULL buffer the right side wraps to 0, so any nonzero length trips this assertion.
  ASSERT_TEXT(Length <= (MAX_UINTN - reinterpret_cast<UINTN>(Buffer) + 1),
              "Length <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)Buffer + 1)");
  ASSERT_TEXT((Length & (sizeof(*GuidPtr) - 1)) == 0, "(Length & (sizeof (*GuidPtr) - 1)) == 0");

  // Counts whole 16-byte entries: a length of 48 gives three, and 0 makes the loop end at once
  // with nullptr.
  const EFI_GUID *End = GuidPtr + Length / sizeof(*GuidPtr);
  for (; GuidPtr < End; GuidPtr++) {
    // Only entry boundaries are tried, so a GUID straddling two entries is not found.
    if (GuidIsEqual(GuidPtr, Guid)) {
      return const_cast<EFI_GUID *>(GuidPtr);
    }
  }
  return nullptr;
}
