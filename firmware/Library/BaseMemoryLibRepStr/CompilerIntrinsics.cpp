// The block routines that a compiler may call behind the code's back (structure copies and initialisers).
//
// Images link with no runtime library, so each carries these. They use the string instructions directly
// rather than loops, which the compiler could turn back into calls to themselves.
#include <Base.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  __asm__ __volatile__("cld; rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  __asm__ __volatile__("cld; rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

}  // extern "C"
