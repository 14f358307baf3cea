// PEI pool memory: allocations that belong to the foundation and are never freed.
#pragma once

#include "../Base.h"

EFI_STATUS PeiAllocatePool(UINTN Size, VOID **Buffer);
VOID *PeiPoolAllocate(UINTN AllocationSize);
VOID *PeiPoolAllocateZeroed(UINTN AllocationSize);
VOID *PeiPoolAllocateCopy(UINTN AllocationSize, const VOID *Buffer);
