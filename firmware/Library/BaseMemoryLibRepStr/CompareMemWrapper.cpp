// Byte-wise comparison of two memory blocks.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "MemLibInternal.h"

INTN MemCompare(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  // A zero length answers before the range checks, whose (Length - 1) would wrap.
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }
  ASSERT_TEXT(DestinationBuffer != nullptr, "DestinationBuffer != ((void *) 0)");
  ASSERT_TEXT(SourceBuffer != nullptr, "SourceBuffer != ((void *) 0)");
  ASSERT_TEXT((Length - 1) <= (MAX_UINTN - reinterpret_cast<UINTN>(DestinationBuffer)),
              "(Length - 1) <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)DestinationBuffer)");
  ASSERT_TEXT((Length - 1) <= (MAX_UINTN - reinterpret_cast<UINTN>(SourceBuffer)),
              "(Length - 1) <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)SourceBuffer)");

  MEM_LIB_CHECK_READ(DestinationBuffer, Length);
  MEM_LIB_CHECK_READ(SourceBuffer, Length);

  const UINT8 *Destination = static_cast<const UINT8 *>(DestinationBuffer);
  const UINT8 *Source = static_cast<const UINT8 *>(SourceBuffer);
  // repe cmpsb stops one past the first differing pair, or one past the last pair when all agree; either way
  // the bytes just behind the pointers give the answer.
  __asm__ __volatile__("cld; repe cmpsb" : "+S"(Destination), "+D"(Source), "+c"(Length) : : "memory", "cc");
  return static_cast<INTN>(Destination[-1]) - static_cast<INTN>(Source[-1]);
}
