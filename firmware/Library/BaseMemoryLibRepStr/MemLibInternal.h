// What the block routines share: the spelling of the address-space end in their range assertions.
#pragma once

#include <Base.h>

// The range checks report the end of the address space as a literal of the build's width.
static_assert(sizeof(UINTN) == __SIZEOF_POINTER__, "UINTN is the native pointer width");
#if __SIZEOF_POINTER__ == 8
#define MEM_LIB_MAX_ADDRESS_TEXT "0xFFFFFFFFFFFFFFFFULL"
#else
#define MEM_LIB_MAX_ADDRESS_TEXT "0xFFFFFFFF"
#endif

// AddressSanitizer does not see inside inline assembly, so a string instruction that runs past its buffer would go
// unreported. Under the sanitizer each routine first hands its whole ranges to the sanitizer's region check, and a
// range that leaves its object is reported at its first bad byte, from the routine that was handed it, before any
// byte moves. Elsewhere the checks are nothing.
#if defined(__SANITIZE_ADDRESS__)
extern "C" VOID *__asan_region_is_poisoned(VOID *Address, UINTN Length);
extern "C" VOID __asan_report_error(VOID *Pc, VOID *Bp, VOID *Sp, VOID *Address, int IsWrite, UINTN Length);

// Not inlined, so that its return address is the routine's own call site, where the report's stack begins.
__attribute__((noinline, unused)) static VOID MemLibCheckRange(const VOID *Buffer, UINTN Length, int IsWrite) {
  VOID *Bad = __asan_region_is_poisoned(const_cast<VOID *>(Buffer), Length);
  if (Bad != nullptr) {
    VOID *Frame = __builtin_frame_address(0);
    __asan_report_error(__builtin_return_address(0), Frame, Frame, Bad, IsWrite, Length);
  }
}
#define MEM_LIB_CHECK_READ(Buffer, Length) MemLibCheckRange((Buffer), (Length), 0)
#define MEM_LIB_CHECK_WRITE(Buffer, Length) MemLibCheckRange((Buffer), (Length), 1)
#else
#define MEM_LIB_CHECK_READ(Buffer, Length) ((void)0)
#define MEM_LIB_CHECK_WRITE(Buffer, Length) ((void)0)
#endif
