// Boot-services-data pool memory; a failed free means a corrupted or foreign pointer and is fatal.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>

VOID *PoolAlloc(UINTN AllocationSize) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Buffer;
}

VOID *PoolAllocZero(UINTN AllocationSize) {
  VOID *Buffer = PoolAlloc(AllocationSize);
  if (Buffer != NULL) {
    MemZero(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID PoolFree(VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
}
