// Block copy that tolerates overlapping source and destination.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "MemLibInternal.h"

namespace {

// Whole machine words first: one repeated string move of the native width. The tail of fewer than a word's
// bytes is moved by a plain loop, since a second repeated move would cost its start-up for a few bytes.
VOID CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  UINTN Words = Length / sizeof(UINTN);
  UINTN Tail = Length % sizeof(UINTN);
#if defined(__x86_64__)
  __asm__ __volatile__("cld; rep movsq" : "+D"(Destination), "+S"(Source), "+c"(Words) : : "memory");
#else
  __asm__ __volatile__("cld; rep movsl" : "+D"(Destination), "+S"(Source), "+c"(Words) : : "memory");
#endif
  for (UINTN Index = 0; Index < Tail; Index++) {
    Destination[Index] = Source[Index];
  }
}

// The destination starts inside the source: move the last byte first so that no source byte is overwritten
// before it has been read. The direction flag is cleared again at once, as the calling convention requires.
VOID CopyBackward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  UINT8 *LastDestination = Destination + Length - 1;
  const UINT8 *LastSource = Source + Length - 1;
  __asm__ __volatile__("std; rep movsb; cld" : "+D"(LastDestination), "+S"(LastSource), "+c"(Length) : : "memory");
}

}  // namespace

VOID *MemCopy(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  if (Length == 0) {
    return DestinationBuffer;
  }
  ASSERT_TEXT((Length - 1) <= (MAX_UINTN - reinterpret_cast<UINTN>(DestinationBuffer)),
              "(Length - 1) <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)DestinationBuffer)");
  ASSERT_TEXT((Length - 1) <= (MAX_UINTN - reinterpret_cast<UINTN>(SourceBuffer)),
              "(Length - 1) <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)SourceBuffer)");
  MEM_LIB_CHECK_READ(SourceBuffer, Length);
  MEM_LIB_CHECK_WRITE(DestinationBuffer, Length);
  if (DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }

  UINT8 *Destination = static_cast<UINT8 *>(DestinationBuffer);
  const UINT8 *Source = static_cast<const UINT8 *>(SourceBuffer);
  UINTN DestinationAddress = reinterpret_cast<UINTN>(DestinationBuffer);
  UINTN SourceAddress = reinterpret_cast<UINTN>(SourceBuffer);
  if (SourceAddress >= DestinationAddress || SourceAddress + Length - 1 < DestinationAddress) {
    CopyForward(Destination, Source, Length);
  } else {
    CopyBackward(Destination, Source, Length);
  }
  return DestinationBuffer;
}
