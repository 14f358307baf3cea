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

CHAR16 *BrowserHiiString(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, const CHAR8 *Language, EFI_STRING_ID Id) {
  if (Id == 0) return NULL;
  EFI_HII_STRING_PROTOCOL *Strings = Core->Strings;
  UINTN Size = 0;
  if (Strings->GetString(Strings, Language, Handle, Id, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL) return NULL;
  // An odd size still gets room for its last byte; the text ends at its terminator or the room's end, behind which
  // one more character always holds a terminator.
  UINTN Room = Size / sizeof(CHAR16) + (Size % sizeof(CHAR16));
  if (Room >= MAX_UINTN / sizeof(CHAR16) - 1) return NULL;
  CHAR16 *Text = (CHAR16 *)BrowserAllocate(Core->BootServices, (Room + 1) * sizeof(CHAR16));
  if (Text == NULL) return NULL;
  UINTN Capacity = Room * sizeof(CHAR16);
  if (EFI_ERROR(Strings->GetString(Strings, Language, Handle, Id, Text, &Capacity, NULL))) {
    BrowserFree(Core->BootServices, Text);
    return NULL;
  }
  Text[Room] = 0;
  return Text;
}

// The first language that is not a configuration language is the one shown; NULL when the list has none.
static CHAR8 *DisplayLanguage(BROWSER_CORE *Core, EFI_HII_HANDLE Handle) {
  EFI_HII_STRING_PROTOCOL *Strings = Core->Strings;
  UINTN Size = 0;
  if (Strings->GetLanguages(Strings, Handle, NULL, &Size) != EFI_BUFFER_TOO_SMALL || Size == MAX_UINTN) return NULL;
  CHAR8 *Languages = (CHAR8 *)BrowserAllocate(Core->BootServices, Size + 1);
  if (Languages == NULL) return NULL;
  if (EFI_ERROR(Strings->GetLanguages(Strings, Handle, Languages, &Size))) {
    BrowserFree(Core->BootServices, Languages);
    return NULL;
  }
  CHAR8 *Shown = NULL;
  for (CHAR8 *Tag = Languages; Shown == NULL;) {
    CHAR8 *End = Tag;
    while (*End != '\0' && *End != ';') End++;
    BOOLEAN Last = *End == '\0';
    static const CHAR8 mConfigPrefix[] = "x-UEFI";
    BOOLEAN Config =
        (UINTN)(End - Tag) >= sizeof(mConfigPrefix) - 1 && FoundationSame(Tag, mConfigPrefix, sizeof(mConfigPrefix) - 1);
    if (End != Tag && !Config) {
      Shown = (CHAR8 *)BrowserAllocate(Core->BootServices, (UINTN)(End - Tag) + 1);
      if (Shown != NULL) FoundationCopy(Shown, Tag, (UINTN)(End - Tag));
      break;
    }
    if (Last) break;
    Tag = End + 1;
  }
  BrowserFree(Core->BootServices, Languages);
  return Shown;
}

// The exported package list, and its length as it states it; NULL when the database hands out nothing.
static UINT8 *ExportList(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, UINTN *Size) {
  EFI_HII_DATABASE_PROTOCOL *Database = Core->Database;
  *Size = 0;
  if (Database->ExportPackageLists(Database, Handle, Size, NULL) != EFI_BUFFER_TOO_SMALL || *Size == 0) return NULL;
  UINTN Room = *Size;
  UINT8 *Bytes = (UINT8 *)BrowserAllocate(Core->BootServices, Room);
  if (Bytes == NULL) return NULL;
  if (EFI_ERROR(Database->ExportPackageLists(Database, Handle, Size, (EFI_HII_PACKAGE_LIST_HEADER *)Bytes))) {
    BrowserFree(Core->BootServices, Bytes);
    return NULL;
  }
  if (*Size > Room) *Size = Room;
  return Bytes;
}

static BOOLEAN IsPlatformSetup(const BROWSER_FORM_SET *FormSet) {
  EFI_GUID Platform = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
  for (UINTN Index = 0; Index < FormSet->ClassGuidCount; Index++) {
    if (FoundationSame(&FormSet->ClassGuids[Index], &Platform, sizeof(EFI_GUID))) return TRUE;
  }
  return FALSE;
}

static VOID ResolveTexts(BROWSER_CORE *Core, BROWSER_FORM_SET *Set) {
  Set->Title = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Set->TitleId);
  Set->Help = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Set->HelpId);
  for (UINTN Form = 0; Form < Set->FormCount; Form++) {
    BROWSER_FORM *Current = &Set->Forms[Form];
    Current->Title = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Current->TitleId);
    for (UINTN Index = 0; Index < Current->StatementCount; Index++) {
      BROWSER_STATEMENT *Statement = &Current->Statements[Index];
      Statement->Prompt = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Statement->PromptId);
      Statement->Help = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Statement->HelpId);
      for (UINTN Option = 0; Option < Statement->OptionCount; Option++) {
        BROWSER_OPTION *Choice = &Statement->Options[Option];
        Choice->Text = BrowserHiiString(Core, Set->HiiHandle, Set->Language, Choice->TextId);
      }
    }
  }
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
  CHAR8 *Language = DisplayLanguage(Core, Handle);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset < Total;) {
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
        if (Language != NULL) {
          UINTN LanguageLength = 0;
          while (Language[LanguageLength] != '\0') LanguageLength++;
          Set->Language = (CHAR8 *)BrowserAllocate(Core->BootServices, LanguageLength + 1);
          if (Set->Language != NULL) FoundationCopy(Set->Language, Language, LanguageLength);
        }
        // A list without a display language is shown in none: its strings come back empty.
        if (Set->Language == NULL) Set->Language = (CHAR8 *)BrowserAllocate(Core->BootServices, 1);
        if (Set->Language == NULL) {
          BrowserFreeFormSet(Core->BootServices, Set);
          BrowserCoreFreeFormSets(Core->BootServices, Decoded);
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
        ResolveTexts(Core, Set);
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
    UINT8 *Bytes = ExportList(Core, Handles[Index], &Size);
    if (Bytes == NULL) continue;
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
