// One string in every language of a package list: the first usable language creates it, the others set it.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiHiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiMemoryAllocationLib.h>

// Tags of this prefix name configuration languages, which hold no display text.
static const CHAR8 mConfigLanguagePrefix[] = "x-UEFI";

EFI_STRING_ID SetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const EFI_STRING String) {
  ASSERT_TEXT(HiiHandle != NULL, "HiiHandle != ((void *) 0)");
  CHAR8 *Languages = QueryPackageLanguages(HiiHandle);
  if (Languages == NULL) {
    return 0;
  }

  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (CHAR8 *Tag = Languages; *Tag != '\0';) {
    CHAR8 *Next = Tag;
    while (*Next != '\0' && *Next != ';') {
      Next++;
    }
    if (*Next == ';') {
      *Next = '\0';
      Next++;
    }
    if (AsciiCompareN(Tag, mConfigLanguagePrefix, sizeof(mConfigLanguagePrefix) - 1) != 0) {
      if (StringId == 0) {
        Status = gHiiString->NewString(gHiiString, HiiHandle, &StringId, Tag, NULL, String, NULL);
      } else {
        Status = gHiiString->SetString(gHiiString, HiiHandle, StringId, Tag, String, NULL);
      }
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Tag = Next;
  }

  PoolFree(Languages);
  if (EFI_ERROR(Status)) {
    return 0;
  }
  return StringId;
}
