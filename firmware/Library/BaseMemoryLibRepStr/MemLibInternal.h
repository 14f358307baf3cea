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
// unreported. Under the sanitizer each routine first hands its whole ranges to the sanitizer's own range checks,
// which report a range that leaves its object at the routine that was handed it; elsewhere they cost nothing.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_loadN(const void *Address, UINTN Length);
extern "C" void __asan_storeN(void *Address, UINTN Length);
#define MEM_LIB_CHECK_READ(Buffer, Length) __asan_loadN((Buffer), (Length))
#define MEM_LIB_CHECK_WRITE(Buffer, Length) __asan_storeN((Buffer), (Length))
#else
#define MEM_LIB_CHECK_READ(Buffer, Length) ((void)0)
#define MEM_LIB_CHECK_WRITE(Buffer, Length) ((void)0)
#endif
