// The language list of a package list, as a pool copy that the caller frees.
#include <Library/DebugLib.h>
#include <Library/UefiHiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiMemoryAllocationLib.h>

CHAR8 *QueryPackageLanguages(EFI_HII_HANDLE HiiHandle) {
  ASSERT_TEXT(HiiHandle != NULL, "HiiHandle != ((void *) 0)");

  UINTN LanguagesSize = 0;
  EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, NULL, &LanguagesSize);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  CHAR8 *Languages = (CHAR8 *)PoolAllocZero(LanguagesSize);
  if (Languages == NULL) {
    return NULL;
  }
  Status = gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &LanguagesSize);
  if (EFI_ERROR(Status)) {
    PoolFree(Languages);
    return NULL;
  }
  return Languages;
}
