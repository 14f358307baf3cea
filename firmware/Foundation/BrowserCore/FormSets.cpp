// The browser core's way into the HII database: the protocols it works through, the platform-setup form sets of
// the package lists, and their texts in the language shown.
#include <Guid/HiiPlatformSetupFormset.h>

#include "BrowserCoreInternal.h"

static VOID *Locate(EFI_BOOT_SERVICES *BootServices, EFI_GUID Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&Guid, NULL, &Interface))) return NULL;
  return Interface;
}

EFI_STATUS BrowserCoreInitialize(BROWSER_CORE *Core, EFI_SYSTEM_TABLE *SystemTable,
                                 const BROWSER_CORE_OBSERVER *Observer) {
  FoundationFill(Core, sizeof(*Core), 0);
  Core->BootServices = SystemTable->BootServices;
  Core->Observer = Observer;
  Core->Database = (EFI_HII_DATABASE_PROTOCOL *)Locate(Core->BootServices, EFI_HII_DATABASE_PROTOCOL_GUID);
  Core->Strings = (EFI_HII_STRING_PROTOCOL *)Locate(Core->BootServices, EFI_HII_STRING_PROTOCOL_GUID);
  Core->Routing = (EFI_HII_CONFIG_ROUTING_PROTOCOL *)Locate(Core->BootServices, EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID);
  if (Core->Database == NULL || Core->Strings == NULL || Core->Routing == NULL) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

VOID BrowserCoreRelease(BROWSER_CORE *Core) {
  if (Core->Open != NULL) {
    BrowserFreeFormSet(Core->BootServices, Core->Open);
    Core->Open = NULL;
  }
  BrowserFree(Core->BootServices, Core->ValueStrings);
  Core->ValueStrings = NULL;
  Core->ValueStringCount = 0;
  Core->ValueStringCapacity = 0;
}

// The text of a string in the language, in pool. A string or language the list does not hold has no text (NULL
// and success); any other failure, the pool's included, is the status.
static EFI_STATUS HiiStringText(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, const CHAR8 *Language, EFI_STRING_ID Id,
                                CHAR16 **Result) {
  *Result = NULL;
  if (Id == 0) return EFI_SUCCESS;
  EFI_HII_STRING_PROTOCOL *Strings = Core->Strings;
  UINTN Size = 0;
  EFI_STATUS Status = Strings->GetString(Strings, Language, Handle, Id, NULL, &Size, NULL);
  if (Status == EFI_NOT_FOUND || Status == EFI_INVALID_LANGUAGE) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  // An odd size still gets room for its last byte; the text ends at its terminator or the room's end, behind which
  // one more character always holds a terminator.
  UINTN Room = Size / sizeof(CHAR16) + (Size % sizeof(CHAR16));
  if (Room >= MAX_UINTN / sizeof(CHAR16) - 1) return EFI_BAD_BUFFER_SIZE;
  CHAR16 *Text = (CHAR16 *)BrowserAllocate(Core->BootServices, (Room + 1) * sizeof(CHAR16));
  if (Text == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Capacity = Room * sizeof(CHAR16);
  Status = Strings->GetString(Strings, Language, Handle, Id, Text, &Capacity, NULL);
  if (EFI_ERROR(Status)) {
    BrowserFree(Core->BootServices, Text);
    return Status;
  }
  Text[Room] = 0;
  *Result = Text;
  return EFI_SUCCESS;
}

CHAR16 *BrowserHiiString(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, const CHAR8 *Language, EFI_STRING_ID Id) {
  CHAR16 *Text = NULL;
  HiiStringText(Core, Handle, Language, Id, &Text);
  return Text;
}

// The first language that is not a configuration language is the one shown; none (NULL and success) when the list
// has none. A failure to read the list is the status.
static EFI_STATUS DisplayLanguage(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, CHAR8 **Shown) {
  EFI_HII_STRING_PROTOCOL *Strings = Core->Strings;
  *Shown = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = Strings->GetLanguages(Strings, Handle, NULL, &Size);
  if (Status == EFI_NOT_FOUND || Status == EFI_SUCCESS) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  if (Size == MAX_UINTN) return EFI_BAD_BUFFER_SIZE;
  CHAR8 *Languages = (CHAR8 *)BrowserAllocate(Core->BootServices, Size + 1);
  if (Languages == NULL) return EFI_OUT_OF_RESOURCES;
  Status = Strings->GetLanguages(Strings, Handle, Languages, &Size);
  if (EFI_ERROR(Status)) {
    BrowserFree(Core->BootServices, Languages);
    return Status;
  }
  for (CHAR8 *Tag = Languages;;) {
    CHAR8 *End = Tag;
    while (*End != '\0' && *End != ';') End++;
    BOOLEAN Last = *End == '\0';
    static const CHAR8 mConfigPrefix[] = "x-UEFI";
    BOOLEAN Config = (UINTN)(End - Tag) >= sizeof(mConfigPrefix) - 1 &&
                     FoundationSame(Tag, mConfigPrefix, sizeof(mConfigPrefix) - 1);
    if (End != Tag && !Config) {
      *Shown = (CHAR8 *)BrowserAllocate(Core->BootServices, (UINTN)(End - Tag) + 1);
      if (*Shown == NULL) Status = EFI_OUT_OF_RESOURCES;
      if (*Shown != NULL) FoundationCopy(*Shown, Tag, (UINTN)(End - Tag));
      break;
    }
    if (Last) break;
    Tag = End + 1;
  }
  BrowserFree(Core->BootServices, Languages);
  return Status;
}

// The exported package list and its length as it states it. A list that is gone or empty gives no bytes and
// success; any other failure is the status, so that a form set is never left out of a listing unsaid.
static EFI_STATUS ExportList(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, UINT8 **Bytes, UINTN *Size) {
  EFI_HII_DATABASE_PROTOCOL *Database = Core->Database;
  *Bytes = NULL;
  *Size = 0;
  EFI_STATUS Status = Database->ExportPackageLists(Database, Handle, Size, NULL);
  if (Status == EFI_NOT_FOUND || (Status == EFI_SUCCESS && *Size == 0)) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  UINTN Room = *Size;
  UINT8 *Buffer = (UINT8 *)BrowserAllocate(Core->BootServices, Room);
  if (Buffer == NULL) return EFI_OUT_OF_RESOURCES;
  Status = Database->ExportPackageLists(Database, Handle, Size, (EFI_HII_PACKAGE_LIST_HEADER *)Buffer);
  if (EFI_ERROR(Status)) {
    BrowserFree(Core->BootServices, Buffer);
    return Status;
  }
  if (*Size > Room) *Size = Room;
  *Bytes = Buffer;
  return EFI_SUCCESS;
}

static BOOLEAN IsPlatformSetup(const BROWSER_FORM_SET *FormSet) {
  EFI_GUID Platform = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
  for (UINTN Index = 0; Index < FormSet->ClassGuidCount; Index++) {
    if (FoundationSame(&FormSet->ClassGuids[Index], &Platform, sizeof(EFI_GUID))) return TRUE;
  }
  return FALSE;
}

// Every text of the form set; the first that cannot be read is the status, so a form is never shown blank unsaid.
static EFI_STATUS ResolveTexts(BROWSER_CORE *Core, BROWSER_FORM_SET *Set) {
  EFI_STATUS Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Set->TitleId, &Set->Title);
  if (!EFI_ERROR(Status)) Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Set->HelpId, &Set->Help);
  for (UINTN Form = 0; Form < Set->FormCount && !EFI_ERROR(Status); Form++) {
    BROWSER_FORM *Current = &Set->Forms[Form];
    Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Current->TitleId, &Current->Title);
    for (UINTN Index = 0; Index < Current->StatementCount && !EFI_ERROR(Status); Index++) {
      BROWSER_STATEMENT *Statement = &Current->Statements[Index];
      Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Statement->PromptId, &Statement->Prompt);
      if (!EFI_ERROR(Status)) {
        Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Statement->HelpId, &Statement->Help);
      }
      for (UINTN Option = 0; Option < Statement->OptionCount && !EFI_ERROR(Status); Option++) {
        BROWSER_OPTION *Choice = &Statement->Options[Option];
        Status = HiiStringText(Core, Set->HiiHandle, Set->Language, Choice->TextId, &Choice->Text);
      }
    }
  }
  return Status;
}

static EFI_STATUS Malformed(BROWSER_CORE *Core, const CHAR8 *What) {
  Core->Malformed = What;
  return BROWSER_CORE_MALFORMED;
}

// The platform-setup form sets of one package list, appended behind *Last.
static EFI_STATUS CollectFromList(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, const UINT8 *Bytes, UINTN Size,
                                  BROWSER_FORM_SET **First, BROWSER_FORM_SET **Last) {
  UINT32 Total = 0;
  if (Size >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) FoundationCopy(&Total, Bytes + 16, sizeof(Total));
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || Total > Size) {
    return Malformed(Core, "package list length outside the exported bytes");
  }
  CHAR8 *Language = NULL;
  EFI_STATUS Status = DisplayLanguage(Core, Handle, &Language);
  for (UINTN Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset < Total && !EFI_ERROR(Status);) {
    if (Total - Offset < sizeof(UINT32)) {
      Status = Malformed(Core, "truncated package header");
      break;
    }
    UINT32 Header;
    FoundationCopy(&Header, Bytes + Offset, sizeof(Header));
    UINTN Length = Header & 0x00FFFFFF;
    if (Length < sizeof(UINT32) || Length > Total - Offset) {
      Status = Malformed(Core, "package length outside its list");
      break;
    }
    if ((Header >> 24) == EFI_HII_PACKAGE_END) break;
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      BROWSER_FORM_SET *Decoded = NULL;
      Status = BrowserCoreDecodeFormsPackage(Core->BootServices, Bytes + Offset, Length, &Decoded, &Core->Malformed);
      if (EFI_ERROR(Status)) break;
      while (Decoded != NULL) {
        BROWSER_FORM_SET *Set = Decoded;
        Decoded = Set->Next;
        Set->Next = NULL;
        if (!IsPlatformSetup(Set)) {
          BrowserFreeFormSet(Core->BootServices, Set);
          continue;
        }
        Set->HiiHandle = Handle;
        // A list without a display language is shown in none: its strings come back empty.
        UINTN LanguageLength = 0;
        while (Language != NULL && Language[LanguageLength] != '\0') LanguageLength++;
        Set->Language = (CHAR8 *)BrowserAllocate(Core->BootServices, LanguageLength + 1);
        if (Set->Language != NULL && LanguageLength != 0) FoundationCopy(Set->Language, Language, LanguageLength);
        if (Set->Language == NULL) {
          BrowserFreeFormSet(Core->BootServices, Set);
          BrowserCoreFreeFormSets(Core->BootServices, Decoded);
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
        // A set is freed with whatever texts it holds, so one that cannot be shown whole goes at once.
        Status = ResolveTexts(Core, Set);
        if (EFI_ERROR(Status)) {
          BrowserFreeFormSet(Core->BootServices, Set);
          BrowserCoreFreeFormSets(Core->BootServices, Decoded);
          break;
        }
        if (*Last == NULL) {
          *First = Set;
        } else {
          (*Last)->Next = Set;
        }
        *Last = Set;
      }
      if (EFI_ERROR(Status)) break;
    }
    Offset += Length;
  }
  BrowserFree(Core->BootServices, Language);
  return Status;
}

EFI_STATUS BrowserCorePlatformFormSets(BROWSER_CORE *Core, BROWSER_FORM_SET **FormSets) {
  EFI_HII_DATABASE_PROTOCOL *Database = Core->Database;
  *FormSets = NULL;
  Core->Malformed = NULL;
  UINTN Length = 0;
  if (Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, NULL, &Length, NULL) != EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }
  UINTN Count = Length / sizeof(EFI_HII_HANDLE);
  if (Count == 0) return EFI_SUCCESS;
  EFI_HII_HANDLE *Handles = (EFI_HII_HANDLE *)BrowserAllocate(Core->BootServices, Count * sizeof(EFI_HII_HANDLE));
  if (Handles == NULL) return EFI_OUT_OF_RESOURCES;
  Length = Count * sizeof(EFI_HII_HANDLE);
  if (EFI_ERROR(Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, NULL, &Length, Handles))) {
    BrowserFree(Core->BootServices, Handles);
    return EFI_SUCCESS;
  }
  if (Length / sizeof(EFI_HII_HANDLE) < Count) Count = Length / sizeof(EFI_HII_HANDLE);

  BROWSER_FORM_SET *First = NULL;
  BROWSER_FORM_SET *Last = NULL;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    UINTN Size = 0;
    UINT8 *Bytes = NULL;
    Status = ExportList(Core, Handles[Index], &Bytes, &Size);
    if (EFI_ERROR(Status) || Bytes == NULL) continue;
    Status = CollectFromList(Core, Handles[Index], Bytes, Size, &First, &Last);
    BrowserFree(Core->BootServices, Bytes);
  }
  BrowserFree(Core->BootServices, Handles);
  if (EFI_ERROR(Status)) {
    BrowserCoreFreeFormSets(Core->BootServices, First);
    return Status;
  }
  *FormSets = First;
  return EFI_SUCCESS;
}
