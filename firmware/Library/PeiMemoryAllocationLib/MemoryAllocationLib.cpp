// Pool allocations from the PEI foundation; a failed allocation is reported only by a NULL result.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

// Wraps the PEI AllocatePool service and builds plain, zeroed and copying allocators on it. The
// zeroed and copying variants both go through PeiPoolAllocate, which turns an error status into a
// null pointer.
EFI_STATUS PeiAllocatePool(UINTN Size, VOID **Buffer) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  return (*PeiServices)->AllocatePool(PeiServices, Size, Buffer);
}

VOID *PeiPoolAllocate(UINTN AllocationSize) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PeiAllocatePool(AllocationSize, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PeiPoolAllocateZeroed(UINTN AllocationSize) {
  VOID *Buffer = PeiPoolAllocate(AllocationSize);
  if (Buffer != nullptr && AllocationSize != 0) {
    MemZero(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *PeiPoolAllocateCopy(UINTN AllocationSize, const VOID *Buffer) {
  // The source may not run past 4 GiB: from 0xFFFFF000 at most 0x1000 bytes can be copied.
  ASSERT(AllocationSize <= (0xFFFFFFFF - (UINTN) Buffer + 1));
  VOID *Memory = PeiPoolAllocate(AllocationSize);
  if (Memory == nullptr) {
    return nullptr;
  }
  return MemCopy(Memory, Buffer, AllocationSize);
}
