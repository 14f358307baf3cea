// The PlatformConfig variable: a stored record of any size read back into the 8-byte record, and its write.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Platform.h"

static CHAR16 mPlatformConfigName[] = u"PlatformConfig";
static EFI_GUID mPlatformConfigGuid = PANEL_FORMSET_GUID;

EFI_STATUS FetchPlatformConfig(PLATFORM_SETTINGS_RECORD *Config, UINT64 *Elements) {
  VOID *Data = NULL;
  UINTN DataSize = 0;
  EFI_STATUS Status = ReadVariableAlloc(mPlatformConfigName, &mPlatformConfigGuid, &Data, &DataSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT64 Loaded = 0;
  if (DataSize > sizeof(*Config)) {
    MemCopy(Config, Data, sizeof(*Config));
    Loaded |= CONFIG_ELEMENT_EXCESS;
    Loaded |= CONFIG_ELEMENT_RESOLUTION;
  } else {
    // A shorter record from an older layout is zero-extended.
    MemCopy(Config, Data, DataSize);
    MemZero((UINT8 *)Config + DataSize, sizeof(*Config) - DataSize);
    if (DataSize == sizeof(*Config)) {
      Loaded |= CONFIG_ELEMENT_RESOLUTION;
    }
  }
  *Elements = Loaded;
  PoolFree(Data);
  return EFI_SUCCESS;
}

EFI_STATUS StorePlatformConfig(PLATFORM_SETTINGS_RECORD *Config) {
  return gRT->SetVariable(mPlatformConfigName, &mPlatformConfigGuid, PLATFORM_CONFIG_ATTRIBUTES, sizeof(*Config),
                          Config);
}
