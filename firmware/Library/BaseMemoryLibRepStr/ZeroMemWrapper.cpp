// Zero fill of a memory block.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "MemLibInternal.h"

VOID *MemZero(VOID *Buffer, UINTN Length) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT_TEXT(Buffer != nullptr, "Buffer != ((void *) 0)");
  ASSERT_TEXT(Length <= (MAX_UINTN - reinterpret_cast<UINTN>(Buffer) + 1),
              "Length <= (" MEM_LIB_MAX_ADDRESS_TEXT " - (UINTN)Buffer + 1)");

  MEM_LIB_CHECK_WRITE(Buffer, Length);

  // Whole machine words with one repeated store of the native width; the few tail bytes by a plain loop,
  // which is cheaper than the start-up of a second repeated store.
  UINT8 *Destination = static_cast<UINT8 *>(Buffer);
  UINTN Words = Length / sizeof(UINTN);
  UINTN Tail = Length % sizeof(UINTN);
  UINTN Zero = 0;
#if defined(__x86_64__)
  __asm__ __volatile__("cld; rep stosq" : "+D"(Destination), "+c"(Words) : "a"(Zero) : "memory");
#else
  __asm__ __volatile__("cld; rep stosl" : "+D"(Destination), "+c"(Words) : "a"(Zero) : "memory");
#endif
  for (UINTN Index = 0; Index < Tail; Index++) {
    Destination[Index] = 0;
  }
  return Buffer;
}
