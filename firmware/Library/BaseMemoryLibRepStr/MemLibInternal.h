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
