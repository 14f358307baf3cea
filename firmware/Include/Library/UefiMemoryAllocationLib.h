// Boot-services pool memory for a DXE driver: a buffer belongs to whoever received it and is freed by it.
#pragma once

#include "../Base.h"

VOID *PoolAlloc(UINTN AllocationSize);
VOID *PoolAllocZero(UINTN AllocationSize);
VOID PoolFree(VOID *Buffer);
