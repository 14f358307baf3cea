// The block routines that a compiler may call behind the code's back (structure copies and initialisers).
//
// Images link with no runtime library, so each carries these. They use the string instructions directly
// rather than loops, which the compiler could turn back into calls to themselves.
#include <Base.h>

#include "MemLibInternal.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  MEM_LIB_CHECK_READ(Source, Length);
  MEM_LIB_CHECK_WRITE(Destination, Length);
  __asm__ __volatile__("cld; rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  MEM_LIB_CHECK_WRITE(Buffer, Length);
  __asm__ __volatile__("cld; rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

}  // extern "C"
