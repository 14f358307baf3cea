// Reading a UEFI variable into a pool buffer of exactly its size: a size query first, then the read.
#include <Library/DebugLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_STATUS ReadVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  *Value = NULL;
  *Size = 0;

  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  *Value = PoolAlloc(DataSize);
  ASSERT_TEXT(*Value != NULL, "*Value != ((void *) 0)");
  if (*Value == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, *Value);
  if (EFI_ERROR(Status)) {
    PoolFree(*Value);
    *Value = NULL;
    return Status;
  }
  *Size = DataSize;
  return EFI_SUCCESS;
}
