// The order of the boot options: BootNext once, then BootOrder; each option loaded from its path and started.
#include <Library/BootOptionLib.h>
#include <Protocol/LoadedImage.h>

static const EFI_GUID mGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
static const EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static CHAR16 mBootNextName[] = u"BootNext";
static CHAR16 mBootOrderName[] = u"BootOrder";
static CHAR16 mBootCurrentName[] = u"BootCurrent";
static CHAR16 mTimeoutName[] = u"Timeout";

static VOID Report(const BOOT_OPTIONS *Boot, UINT16 Number, const LOAD_OPTION *Option, const CHAR8 *Step,
                   EFI_STATUS Status) {
  if (Boot->Report != nullptr) {
    Boot->Report(Boot->Context, Number, Option, Step, Status);
  }
}

EFI_STATUS BootOptionStart(const BOOT_OPTIONS *Boot, EFI_HANDLE Image, UINT16 Number, const VOID *LoadOptions,
                           UINT32 LoadOptionsSize) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(Boot->BootServices->HandleProtocol(Image, (EFI_GUID *)&mLoadedImageGuid, (VOID **)&Loaded)) &&
      Loaded != nullptr) {
    Loaded->LoadOptions = (VOID *)LoadOptions;
    Loaded->LoadOptionsSize = LoadOptionsSize;
  }
  // BootCurrent says which option runs, for this boot only; a store that refuses it does not stop the boot.
  (VOID) Boot->RuntimeServices->SetVariable(mBootCurrentName, (EFI_GUID *)&mGlobalVariableGuid,
                                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                            sizeof(Number), &Number);
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  EFI_STATUS Status = Boot->BootServices->StartImage(Image, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    (VOID) Boot->BootServices->FreePool(ExitData);
  }
  (VOID) Boot->RuntimeServices->SetVariable(mBootCurrentName, (EFI_GUID *)&mGlobalVariableGuid, 0, 0, nullptr);
  return Status;
}

// Reads a variable of the global vendor into a pool buffer of its own size; nullptr when absent, unreadable or
// larger than Limit (Size then says how large it is, 0 when absent).
static VOID *ReadVariable(const BOOT_OPTIONS *Boot, CHAR16 *Name, UINTN Limit, UINTN *Size) {
  *Size = 0;
  EFI_STATUS Status =
      Boot->RuntimeServices->GetVariable(Name, (EFI_GUID *)&mGlobalVariableGuid, nullptr, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || *Size == 0 || *Size > Limit) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Boot->BootServices->AllocatePool(EfiBootServicesData, *Size, &Buffer)) || Buffer == nullptr) {
    return nullptr;
  }
  UINTN Read = *Size;
  Status = Boot->RuntimeServices->GetVariable(Name, (EFI_GUID *)&mGlobalVariableGuid, nullptr, &Read, Buffer);
  if (EFI_ERROR(Status) || Read != *Size) {
    (VOID) Boot->BootServices->FreePool(Buffer);
    return nullptr;
  }
  return Buffer;
}

// One option: TRUE when its image was started.
static BOOLEAN TryOption(const BOOT_OPTIONS *Boot, UINT16 Number, BOOLEAN Next) {
  CHAR16 Name[9];
  LoadOptionName(Number, Name);
  UINTN Size = 0;
  VOID *Data = ReadVariable(Boot, Name, LOAD_OPTION_MAX_BYTES, &Size);
  LOAD_OPTION Option;
  if (Data == nullptr || EFI_ERROR(LoadOptionParse(Data, Size, &Option))) {
    Report(Boot, Number, nullptr, "option", EFI_NOT_FOUND);
    if (Data != nullptr) {
      (VOID) Boot->BootServices->FreePool(Data);
    }
    return FALSE;
  }
  // BootNext is taken as it stands; the order skips what is switched off.
  if (!Next && (Option.Attributes & LOAD_OPTION_ACTIVE) == 0) {
    Report(Boot, Number, &Option, "inactive", EFI_SUCCESS);
    (VOID) Boot->BootServices->FreePool(Data);
    return FALSE;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Boot->BootServices->LoadImage(TRUE, Boot->ParentImage,
                                                    (EFI_DEVICE_PATH_PROTOCOL *)Option.FilePath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    Report(Boot, Number, &Option, "load", Status);
    (VOID) Boot->BootServices->FreePool(Data);
    return FALSE;
  }
  Status = BootOptionStart(Boot, Image, Number, Option.OptionalData, (UINT32)Option.OptionalDataSize);
  Report(Boot, Number, &Option, "start", Status);
  (VOID) Boot->BootServices->FreePool(Data);
  return TRUE;
}

UINTN BootOptionsRun(const BOOT_OPTIONS *Boot) {
  UINTN Started = 0;
  UINTN Size = 0;
  UINT16 *Next = (UINT16 *)ReadVariable(Boot, mBootNextName, sizeof(UINT16), &Size);
  // Taken once: it is gone before the option runs, whatever the option does; one of the wrong size goes too.
  if (Next != nullptr || Size != 0) {
    (VOID) Boot->RuntimeServices->SetVariable(mBootNextName, (EFI_GUID *)&mGlobalVariableGuid, 0, 0, nullptr);
  }
  if (Next != nullptr) {
    UINT16 Number = *Next;
    (VOID) Boot->BootServices->FreePool(Next);
    if (Size == sizeof(UINT16) && TryOption(Boot, Number, TRUE)) {
      Started++;
    }
  }
  UINT16 *Order = (UINT16 *)ReadVariable(Boot, mBootOrderName, BOOT_ORDER_MAX_ENTRIES * sizeof(UINT16), &Size);
  if (Order == nullptr) {
    return Started;
  }
  // An odd last byte is no entry.
  for (UINTN Index = 0; Index < Size / sizeof(UINT16); Index++) {
    if (TryOption(Boot, Order[Index], FALSE)) {
      Started++;
    }
  }
  (VOID) Boot->BootServices->FreePool(Order);
  return Started;
}

BOOLEAN BootOptionRun(const BOOT_OPTIONS *Boot, UINT16 Number) { return TryOption(Boot, Number, TRUE); }

UINTN BootMenuEntries(const BOOT_OPTIONS *Boot, BOOT_MENU_ENTRY *Entries, UINTN Capacity) {
  UINTN Size = 0;
  UINT16 *Order = (UINT16 *)ReadVariable(Boot, mBootOrderName, BOOT_ORDER_MAX_ENTRIES * sizeof(UINT16), &Size);
  if (Order == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Size / sizeof(UINT16) && Count < Capacity; Index++) {
    CHAR16 Name[9];
    LoadOptionName(Order[Index], Name);
    UINTN OptionSize = 0;
    VOID *Data = ReadVariable(Boot, Name, LOAD_OPTION_MAX_BYTES, &OptionSize);
    LOAD_OPTION Option;
    // What the order would not try, and what UEFI keeps out of menus, is not offered.
    if (Data != nullptr && !EFI_ERROR(LoadOptionParse(Data, OptionSize, &Option)) &&
        (Option.Attributes & (LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN)) == LOAD_OPTION_ACTIVE) {
      BOOT_MENU_ENTRY *Entry = &Entries[Count++];
      Entry->Number = Order[Index];
      UINTN Length = Option.DescriptionLength < BOOT_MENU_DESCRIPTION_CHARS - 1 ? Option.DescriptionLength
                                                                                : BOOT_MENU_DESCRIPTION_CHARS - 1;
      // The description may lie at an odd address in the variable's bytes: copied byte by byte.
      const UINT8 *From = (const UINT8 *)Option.Description;
      for (UINTN At = 0; At < Length; At++) {
        Entry->Description[At] = (CHAR16)(From[2 * At] | From[2 * At + 1] << 8);
      }
      Entry->Description[Length] = 0;
    }
    if (Data != nullptr) {
      (VOID) Boot->BootServices->FreePool(Data);
    }
  }
  (VOID) Boot->BootServices->FreePool(Order);
  return Count;
}

UINT16 BootTimeout(const BOOT_OPTIONS *Boot) {
  UINT16 Seconds = 0;
  UINTN Size = sizeof(Seconds);
  EFI_STATUS Status =
      Boot->RuntimeServices->GetVariable(mTimeoutName, (EFI_GUID *)&mGlobalVariableGuid, nullptr, &Size, &Seconds);
  return !EFI_ERROR(Status) && Size == sizeof(Seconds) ? Seconds : 0;
}
