// The HII string protocol over the string packages of the database's lists: every change is a string package
// rewritten aside and swapped in whole.
#include <Foundation/HiiCore.h>

#define LANGUAGE_OFFSET ((UINT32)OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language))

static CHAR8 AsciiLower(CHAR8 Character) {
  return Character >= 'A' && Character <= 'Z' ? (CHAR8)(Character - 'A' + 'a') : Character;
}

// Language tags compare without regard to case.
static BOOLEAN SameLanguage(const DXE_HII_PACKAGE *Package, const CHAR8 *Language) {
  UINTN Length;
  const CHAR8 *Tag = DxeHiiPackageLanguage(DxeHiiPackageBytes(Package), Package->Length, &Length);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Language[Index] == 0 || AsciiLower(Language[Index]) != AsciiLower(Tag[Index])) {
      return FALSE;
    }
  }
  return Language[Length] == 0;
}

// The strings of a package that lies in the database (and so passed the check), in the core's own pool.
static EFI_STATUS IndexPackage(DXE_HII_INSTANCE *Instance, const DXE_HII_PACKAGE *Package,
                               DXE_HII_STRING_ENTRY **Entries, UINTN *Count, UINT16 *LastId) {
  *Entries = nullptr;
  const UINT8 *Bytes = DxeHiiPackageBytes(Package);
  if (EFI_ERROR(DxeHiiCheckStringPackage(Bytes, Package->Length, Count, LastId))) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Count == 0) {
    return EFI_SUCCESS;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, *Count * sizeof(DXE_HII_STRING_ENTRY), &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Entries = (DXE_HII_STRING_ENTRY *)Block;
  DxeHiiIndexStrings(Bytes, Package->Length, *Entries, *Count);
  return EFI_SUCCESS;
}

typedef struct {
  UINT16 Id;
  const CHAR16 *Text;
  UINTN Length;
} STRING_CHANGE;

// The package's strings with one replaced, or added behind the last when it has no string of that ID yet.
static VOID WriteChanged(DXE_HII_STRING_WRITER *Writer, const DXE_HII_PACKAGE *Package,
                         const DXE_HII_STRING_ENTRY *Entries, UINTN Count, const STRING_CHANGE *Change) {
  const UINT8 *Bytes = DxeHiiPackageBytes(Package);
  BOOLEAN Written = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!Written && Change->Id < Entries[Index].Id) {
      DxeHiiWriterAdd(Writer, Change->Id, (const UINT8 *)Change->Text, Change->Length, 2);
      Written = TRUE;
    }
    if (Entries[Index].Id == Change->Id) {
      DxeHiiWriterAdd(Writer, Change->Id, (const UINT8 *)Change->Text, Change->Length, 2);
      Written = TRUE;
    } else {
      DxeHiiWriterAdd(Writer, Entries[Index].Id, Bytes + Entries[Index].Offset, Entries[Index].Length,
                      Entries[Index].Width);
    }
  }
  if (!Written) {
    DxeHiiWriterAdd(Writer, Change->Id, (const UINT8 *)Change->Text, Change->Length, 2);
  }
}

static EFI_STATUS NewPackage(DXE_HII_INSTANCE *Instance, UINTN Size, DXE_HII_PACKAGE **Package) {
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, sizeof(DXE_HII_PACKAGE) + Size, &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Package = (DXE_HII_PACKAGE *)Block;
  (*Package)->Next = nullptr;
  (*Package)->Length = (UINT32)Size;
  return EFI_SUCCESS;
}

// Rewrites a string package aside with the change: measured, then written into a package of its own, so that
// the database's copy stays as it was until the caller swaps the two. MustExist: the ID is to be replaced, not
// added.
static EFI_STATUS RewritePackage(DXE_HII_INSTANCE *Instance, const DXE_HII_PACKAGE *Package,
                                 const STRING_CHANGE *Change, BOOLEAN MustExist, DXE_HII_PACKAGE **Rewritten) {
  DXE_HII_STRING_ENTRY *Entries;
  UINTN Count;
  UINT16 LastId;
  EFI_STATUS Status = IndexPackage(Instance, Package, &Entries, &Count, &LastId);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (MustExist && DxeHiiFindEntry(Entries, Count, Change->Id) == nullptr) {
    DxeHiiFree(Instance, Entries);
    return EFI_NOT_FOUND;
  }
  const UINT8 *Header = DxeHiiPackageBytes(Package);
  UINT32 HeaderSize = DxeHiiLoad32(Header + 4);
  DXE_HII_STRING_WRITER Writer;
  DxeHiiWriterStart(&Writer, nullptr, Header, HeaderSize);
  WriteChanged(&Writer, Package, Entries, Count, Change);
  UINTN Size;
  Status = DxeHiiWriterFinish(&Writer, &Size);
  if (!EFI_ERROR(Status)) {
    Status = NewPackage(Instance, Size, Rewritten);
  }
  if (!EFI_ERROR(Status)) {
    DxeHiiWriterStart(&Writer, DxeHiiPackageBytes(*Rewritten), Header, HeaderSize);
    WriteChanged(&Writer, Package, Entries, Count, Change);
    DxeHiiWriterFinish(&Writer, &Size);
  }
  DxeHiiFree(Instance, Entries);
  return Status;
}

// A language the list does not have yet gets a string package of its own, with the one string.
static EFI_STATUS LanguagePackage(DXE_HII_INSTANCE *Instance, const CHAR8 *Language, const STRING_CHANGE *Change,
                                  DXE_HII_PACKAGE **Created) {
  UINTN HeaderSize = LANGUAGE_OFFSET + FoundationAsciiLength(Language) + 1;
  if (HeaderSize > DXE_HII_LARGEST_PACKAGE) {
    return EFI_OUT_OF_RESOURCES;
  }
  DXE_HII_STRING_WRITER Writer;
  DxeHiiWriterStart(&Writer, nullptr, nullptr, (UINT32)HeaderSize);
  DxeHiiWriterAdd(&Writer, Change->Id, (const UINT8 *)Change->Text, Change->Length, 2);
  UINTN Size;
  EFI_STATUS Status = DxeHiiWriterFinish(&Writer, &Size);
  if (!EFI_ERROR(Status)) {
    Status = NewPackage(Instance, Size, Created);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Out = DxeHiiPackageBytes(*Created);
  for (UINTN Index = 0; Index < LANGUAGE_OFFSET; Index++) {
    Out[Index] = 0;
  }
  FoundationCopy(Out + LANGUAGE_OFFSET, Language, HeaderSize - LANGUAGE_OFFSET);
  DxeHiiStore32(Out + 4, (UINT32)HeaderSize);
  DxeHiiWriterStart(&Writer, Out, Out, (UINT32)HeaderSize);
  DxeHiiWriterAdd(&Writer, Change->Id, (const UINT8 *)Change->Text, Change->Length, 2);
  DxeHiiWriterFinish(&Writer, &Size);
  return EFI_SUCCESS;
}

// Puts Fresh where Old is in the list and frees Old.
static VOID ReplacePackage(DXE_HII_INSTANCE *Instance, DXE_HII_PACKAGE_LIST *List, DXE_HII_PACKAGE *Old,
                           DXE_HII_PACKAGE *Fresh) {
  DXE_HII_PACKAGE **Link = &List->Packages;
  while (*Link != Old) {
    Link = &(*Link)->Next;
  }
  Fresh->Next = Old->Next;
  *Link = Fresh;
  DxeHiiFree(Instance, Old);
}

static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                   EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *,
                                   const EFI_STRING String, const EFI_FONT_INFO *) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromStrings(This);
  if (Instance == nullptr || StringId == nullptr || Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST *List = DxeHiiFindList(Instance, PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_NEW_STRING, &Status)) {
    return Status;
  }
  // The new ID is unique in the list and reserved in every language; only the named language gets the text.
  UINT32 NewId = 1;
  for (DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    UINTN Count;
    UINT16 LastId;
    if (DxeHiiPackageType(Package) == EFI_HII_PACKAGE_STRINGS &&
        !EFI_ERROR(DxeHiiCheckStringPackage(DxeHiiPackageBytes(Package), Package->Length, &Count, &LastId)) &&
        (UINT32)LastId + 1 > NewId) {
      NewId = (UINT32)LastId + 1;
    }
  }
  if (NewId > 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16 Empty[1] = {0};
  STRING_CHANGE Mine = {(UINT16)NewId, String, FoundationTextLength(String)};
  STRING_CHANGE Reserved = {(UINT16)NewId, Empty, 0};
  // Every package is rewritten aside first: one that would outgrow its length field, or find no pool, leaves the
  // list as it was.
  DXE_HII_PACKAGE *Rewritten = nullptr;
  DXE_HII_PACKAGE **Tail = &Rewritten;
  BOOLEAN Matched = FALSE;
  for (DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    if (DxeHiiPackageType(Package) != EFI_HII_PACKAGE_STRINGS) {
      continue;
    }
    BOOLEAN Named = SameLanguage(Package, Language);
    Matched = Matched || Named;
    Status = RewritePackage(Instance, Package, Named ? &Mine : &Reserved, FALSE, Tail);
    if (EFI_ERROR(Status)) {
      DxeHiiFreePackages(Instance, Rewritten);
      return Status;
    }
    Tail = &(*Tail)->Next;
  }
  DXE_HII_PACKAGE *Added = nullptr;
  if (!Matched) {
    Status = LanguagePackage(Instance, Language, &Mine, &Added);
    if (EFI_ERROR(Status)) {
      DxeHiiFreePackages(Instance, Rewritten);
      return Status;
    }
  }
  // The rewritten packages are in the order of the string packages they replace.
  DXE_HII_PACKAGE *Package = List->Packages;
  while (Rewritten != nullptr) {
    while (DxeHiiPackageType(Package) != EFI_HII_PACKAGE_STRINGS) {
      Package = Package->Next;
    }
    DXE_HII_PACKAGE *Fresh = Rewritten;
    Rewritten = Rewritten->Next;
    ReplacePackage(Instance, List, Package, Fresh);
    Package = Fresh->Next;
  }
  if (Added != nullptr) {
    DXE_HII_PACKAGE **Link = &List->Packages;
    while (*Link != nullptr) {
      Link = &(*Link)->Next;
    }
    *Link = Added;
  }
  *StringId = (EFI_STRING_ID)NewId;
  DxeHiiNote(Instance, "NewString");
  return EFI_SUCCESS;
}

// The string of that ID in a package of the database: a walk, and an index only for a DUPLICATE, whose text lies
// at the string it repeats.
static EFI_STATUS FindString(DXE_HII_INSTANCE *Instance, const DXE_HII_PACKAGE *Package, UINT16 Id,
                             DXE_HII_STRING_ENTRY *Found) {
  BOOLEAN Duplicate;
  EFI_STATUS Status = DxeHiiLocateString(DxeHiiPackageBytes(Package), Package->Length, Id, Found, &Duplicate);
  if (EFI_ERROR(Status) || !Duplicate) {
    return Status;
  }
  DXE_HII_STRING_ENTRY *Entries;
  UINTN Count;
  UINT16 LastId;
  Status = IndexPackage(Instance, Package, &Entries, &Count, &LastId);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const DXE_HII_STRING_ENTRY *Entry = DxeHiiFindEntry(Entries, Count, Id);
  if (Entry == nullptr) {
    Status = EFI_NOT_FOUND;
  } else {
    *Found = *Entry;
  }
  DxeHiiFree(Instance, Entries);
  return Status;
}

static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                   EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                   UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromStrings(This);
  if (Instance == nullptr || Language == nullptr || StringSize == nullptr || StringId == 0 ||
      (String == nullptr && *StringSize > 0)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST *List = DxeHiiFindList(Instance, PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    if (DxeHiiPackageType(Package) != EFI_HII_PACKAGE_STRINGS || !SameLanguage(Package, Language)) {
      continue;
    }
    DXE_HII_STRING_ENTRY Entry;
    EFI_STATUS Status = FindString(Instance, Package, StringId, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN Needed = ((UINTN)Entry.Length + 1) * sizeof(CHAR16);
    if (*StringSize < Needed) {
      *StringSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    const UINT8 *Text = DxeHiiPackageBytes(Package) + Entry.Offset;
    for (UINTN Index = 0; Index < Entry.Length; Index++) {
      String[Index] =
          Entry.Width == 1 ? (CHAR16)Text[Index] : (CHAR16)(Text[2 * Index] | ((UINT16)Text[2 * Index + 1] << 8));
    }
    String[Entry.Length] = 0;
    *StringSize = Needed;
    if (StringFontInfo != nullptr) {
      *StringFontInfo = nullptr;
    }
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                   EFI_STRING_ID StringId, const CHAR8 *Language, const EFI_STRING String,
                                   const EFI_FONT_INFO *) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromStrings(This);
  if (Instance == nullptr || Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST *List = DxeHiiFindList(Instance, PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_SET_STRING, &Status)) {
    return Status;
  }
  for (DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
    if (DxeHiiPackageType(Package) != EFI_HII_PACKAGE_STRINGS || !SameLanguage(Package, Language)) {
      continue;
    }
    STRING_CHANGE Change = {StringId, String, FoundationTextLength(String)};
    DXE_HII_PACKAGE *Rewritten = nullptr;
    // The package is replaced only once rewritten whole.
    Status = RewritePackage(Instance, Package, &Change, TRUE, &Rewritten);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    ReplacePackage(Instance, List, Package, Rewritten);
    DxeHiiNote(Instance, "SetString");
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                      UINTN *LanguagesSize) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromStrings(This);
  if (Instance == nullptr || PackageList == nullptr || LanguagesSize == nullptr ||
      (Languages == nullptr && *LanguagesSize > 0)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_HII_PACKAGE_LIST *List = DxeHiiFindList(Instance, PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_GET_LANGUAGES, &Status)) {
    return Status;
  }
  // Tags joined by ';', as long as something stands before the separator: counted, then written.
  UINTN Needed = 0;
  for (int Pass = 0; Pass < 2; Pass++) {
    UINTN Used = 0;
    for (DXE_HII_PACKAGE *Package = List->Packages; Package != nullptr; Package = Package->Next) {
      if (DxeHiiPackageType(Package) != EFI_HII_PACKAGE_STRINGS) {
        continue;
      }
      UINTN Length;
      const CHAR8 *Tag = DxeHiiPackageLanguage(DxeHiiPackageBytes(Package), Package->Length, &Length);
      if (Used > 0) {
        if (Pass == 1) {
          Languages[Used] = ';';
        }
        Used++;
      }
      if (Pass == 1) {
        FoundationCopy(Languages + Used, Tag, Length);
      }
      Used += Length;
    }
    if (Pass == 0) {
      Needed = Used + 1;
      if (*LanguagesSize < Needed) {
        *LanguagesSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
    } else {
      Languages[Used] = 0;
    }
  }
  *LanguagesSize = Needed;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE, const CHAR8 *,
                                               CHAR8 *, UINTN *) {
  return DxeHiiUnsupported(DxeHiiFromStrings(This), "GetSecondaryLanguages");
}

VOID DxeHiiInitStrings(DXE_HII_INSTANCE *Instance) {
  Instance->Strings.NewString = NewString;
  Instance->Strings.GetString = GetString;
  Instance->Strings.SetString = SetString;
  Instance->Strings.GetLanguages = GetLanguages;
  Instance->Strings.GetSecondaryLanguages = GetSecondaryLanguages;
}
