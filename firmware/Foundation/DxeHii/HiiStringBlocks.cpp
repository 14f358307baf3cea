// String packages as bytes: walking their blocks, indexing their strings and writing them anew.
#include <Foundation/HiiCore.h>

#define LANGUAGE_OFFSET ((UINT32)OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language))
// IDs are counted past 0xFFFF so that a block running out of them is seen, not wrapped back to the first ones.
#define ID_LIMIT 0x10000u

// One string a block defines: its text in the package, or for a DUPLICATE the ID whose text it repeats.
typedef struct {
  UINT16 Id;
  BOOLEAN Duplicate;
  UINT16 Original;
  UINT32 Offset;
  UINT32 Length;
  UINT8 Width;
} STRING_DEFINITION;

typedef VOID (*STRING_VISIT)(VOID *Context, const STRING_DEFINITION *String);

static BOOLEAN Read8(const UINT8 *Package, UINTN Size, UINTN Offset, UINT32 *Value) {
  if (Offset >= Size) {
    return FALSE;
  }
  *Value = Package[Offset];
  return TRUE;
}

static BOOLEAN Read16(const UINT8 *Package, UINTN Size, UINTN Offset, UINT32 *Value) {
  if (Offset >= Size || Size - Offset < 2) {
    return FALSE;
  }
  *Value = (UINT32)Package[Offset] | ((UINT32)Package[Offset + 1] << 8);
  return TRUE;
}

static BOOLEAN Read32(const UINT8 *Package, UINTN Size, UINTN Offset, UINT32 *Value) {
  if (Offset >= Size || Size - Offset < 4) {
    return FALSE;
  }
  *Value = DxeHiiLoad32(Package + Offset);
  return TRUE;
}

// A text runs to its terminator, which must lie inside the package; *Offset moves past the terminator.
static BOOLEAN ReadText(const UINT8 *Package, UINTN Size, UINTN *Offset, UINT8 Width, STRING_DEFINITION *String) {
  for (UINTN At = *Offset;; At += Width) {
    if (At >= Size || Size - At < Width) {
      return FALSE;
    }
    if (Package[At] == 0 && (Width == 1 || Package[At + 1] == 0)) {
      String->Offset = (UINT32)*Offset;
      String->Length = (UINT32)((At - *Offset) / Width);
      String->Width = Width;
      *Offset = At + Width;
      return TRUE;
    }
  }
}

// The blocks start behind the header and inside the package, which is as long as its length field says; a
// rewrite copies the header by its own size, so that must hold the fixed part and lie inside the package.
static BOOLEAN HeaderSound(const UINT8 *Package, UINTN Size, UINT32 *Blocks) {
  if (Size < 12 || (DxeHiiLoad32(Package) & DXE_HII_LARGEST_PACKAGE) != Size) {
    return FALSE;
  }
  UINT32 HeaderSize = DxeHiiLoad32(Package + 4);
  if (HeaderSize < LANGUAGE_OFFSET || HeaderSize > Size) {
    return FALSE;
  }
  *Blocks = DxeHiiLoad32(Package + 8);
  return *Blocks >= HeaderSize && *Blocks < Size;
}

// Walks every block in order, handing each string defined to Visit (which may be NULL).
static EFI_STATUS WalkStrings(const UINT8 *Package, UINTN Size, STRING_VISIT Visit, VOID *Context, UINT16 *LastId) {
  UINT32 Blocks;
  if (!HeaderSound(Package, Size, &Blocks)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Offset = Blocks;
  UINT32 NextId = 1;
  for (;;) {
    UINTN Start = Offset;
    UINT32 Type;
    if (!Read8(Package, Size, Offset++, &Type)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8 Width = 0;
    UINT32 Count = 1;
    UINT32 Value = 0;
    switch (Type) {
      case EFI_HII_SIBT_END:
        *LastId = (UINT16)(NextId - 1);
        return EFI_SUCCESS;
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        Width = Type <= EFI_HII_SIBT_STRINGS_SCSU_FONT ? 1 : 2;
        Offset += (Type == EFI_HII_SIBT_STRING_SCSU_FONT || Type == EFI_HII_SIBT_STRING_UCS2_FONT) ? 1 : 0;
        break;
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        Width = Type <= EFI_HII_SIBT_STRINGS_SCSU_FONT ? 1 : 2;
        Offset += (Type == EFI_HII_SIBT_STRINGS_SCSU_FONT || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT) ? 1 : 0;
        if (!Read16(Package, Size, Offset, &Count)) {
          return EFI_INVALID_PARAMETER;
        }
        Offset += 2;
        break;
      case EFI_HII_SIBT_DUPLICATE: {
        if (!Read16(Package, Size, Offset, &Value) || NextId >= ID_LIMIT) {
          return EFI_INVALID_PARAMETER;
        }
        Offset += 2;
        STRING_DEFINITION String = {(UINT16)NextId++, TRUE, (UINT16)Value, 0, 0, 2};
        if (Visit != nullptr) {
          Visit(Context, &String);
        }
        continue;
      }
      case EFI_HII_SIBT_SKIP2:
      case EFI_HII_SIBT_SKIP1:
        if (!(Type == EFI_HII_SIBT_SKIP2 ? Read16 : Read8)(Package, Size, Offset, &Value)) {
          return EFI_INVALID_PARAMETER;
        }
        Offset += Type == EFI_HII_SIBT_SKIP2 ? 2 : 1;
        NextId += Value;
        if (NextId > ID_LIMIT) {
          return EFI_INVALID_PARAMETER;
        }
        continue;
      // Extended blocks (fonts among them) carry their own length and define no string: block type, its subtype,
      // then a length of 1, 2 or 4 bytes. One shorter than its header or running past the package would walk
      // backwards or off the end.
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        UINT32 HeaderSize = Type == EFI_HII_SIBT_EXT1 ? 3 : Type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        BOOLEAN Read = Type == EFI_HII_SIBT_EXT1   ? Read8(Package, Size, Start + 2, &Value)
                       : Type == EFI_HII_SIBT_EXT2 ? Read16(Package, Size, Start + 2, &Value)
                                                   : Read32(Package, Size, Start + 2, &Value);
        if (!Read || Value < HeaderSize || Value > Size - Start) {
          return EFI_INVALID_PARAMETER;
        }
        Offset = Start + Value;
        continue;
      }
      default:
        return EFI_INVALID_PARAMETER;
    }
    for (UINT32 Index = 0; Index < Count; Index++) {
      STRING_DEFINITION String = {0, FALSE, 0, 0, 0, 0};
      if (!ReadText(Package, Size, &Offset, Width, &String) || NextId >= ID_LIMIT) {
        return EFI_INVALID_PARAMETER;
      }
      String.Id = (UINT16)NextId++;
      if (Visit != nullptr) {
        Visit(Context, &String);
      }
    }
  }
}

static VOID CountString(VOID *Context, const STRING_DEFINITION *) { (*(UINTN *)Context)++; }

EFI_STATUS DxeHiiCheckStringPackage(const UINT8 *Package, UINTN Size, UINTN *Count, UINT16 *LastId) {
  *Count = 0;
  *LastId = 0;
  return WalkStrings(Package, Size, CountString, Count, LastId);
}

// Entries are by ascending ID, so a lookup halves its range.
const DXE_HII_STRING_ENTRY *DxeHiiFindEntry(const DXE_HII_STRING_ENTRY *Entries, UINTN Count, UINT16 Id) {
  UINTN Low = 0;
  UINTN High = Count;
  while (Low < High) {
    UINTN Middle = Low + (High - Low) / 2;
    if (Entries[Middle].Id == Id) {
      return &Entries[Middle];
    }
    if (Entries[Middle].Id < Id) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  return nullptr;
}

typedef struct {
  DXE_HII_STRING_ENTRY *Entries;
  UINTN Count;
  UINTN Filled;
} STRING_INDEX;

// A DUPLICATE repeats a string defined before it; one naming a later, skipped or absent ID is empty.
static VOID IndexString(VOID *Context, const STRING_DEFINITION *String) {
  STRING_INDEX *Index = (STRING_INDEX *)Context;
  if (Index->Filled == Index->Count) {
    return;
  }
  DXE_HII_STRING_ENTRY *Entry = &Index->Entries[Index->Filled];
  Entry->Id = String->Id;
  Entry->Offset = String->Offset;
  Entry->Length = String->Length;
  Entry->Width = String->Width;
  if (String->Duplicate) {
    const DXE_HII_STRING_ENTRY *Original = DxeHiiFindEntry(Index->Entries, Index->Filled, String->Original);
    Entry->Offset = Original == nullptr ? 0 : Original->Offset;
    Entry->Length = Original == nullptr ? 0 : Original->Length;
    Entry->Width = Original == nullptr ? 2 : Original->Width;
  }
  Index->Filled++;
}

VOID DxeHiiIndexStrings(const UINT8 *Package, UINTN Size, DXE_HII_STRING_ENTRY *Entries, UINTN Count) {
  STRING_INDEX Index = {Entries, Count, 0};
  UINT16 LastId;
  WalkStrings(Package, Size, IndexString, &Index, &LastId);
}

// IDs only grow along the blocks, so one definition at most matches; the walk still checks every block.
static VOID FindDefinition(VOID *Context, const STRING_DEFINITION *String) {
  STRING_DEFINITION *Wanted = (STRING_DEFINITION *)Context;
  if (String->Id == Wanted->Id) {
    *Wanted = *String;  // a definition always has a width, which marks it found
  }
}

EFI_STATUS DxeHiiLocateString(const UINT8 *Package, UINTN Size, UINT16 Id, DXE_HII_STRING_ENTRY *Entry,
                              BOOLEAN *Duplicate) {
  STRING_DEFINITION Wanted = {Id, FALSE, 0, 0, 0, 0};
  UINT16 LastId;
  if (EFI_ERROR(WalkStrings(Package, Size, FindDefinition, &Wanted, &LastId)) || Wanted.Width == 0) {
    return EFI_NOT_FOUND;
  }
  Entry->Id = Id;
  Entry->Offset = Wanted.Offset;
  Entry->Length = Wanted.Length;
  Entry->Width = Wanted.Width;
  *Duplicate = Wanted.Duplicate;
  return EFI_SUCCESS;
}

const CHAR8 *DxeHiiPackageLanguage(const UINT8 *Package, UINTN Size, UINTN *Length) {
  UINT32 HeaderSize = Size >= 8 ? DxeHiiLoad32(Package + 4) : 0;
  UINTN End = LANGUAGE_OFFSET;
  while (End < HeaderSize && End < Size && Package[End] != 0) {
    End++;
  }
  *Length = End - LANGUAGE_OFFSET;
  return (const CHAR8 *)Package + LANGUAGE_OFFSET;
}

static VOID Put(DXE_HII_STRING_WRITER *Writer, UINT8 Byte) {
  if (Writer->Out != nullptr) {
    Writer->Out[Writer->Size] = Byte;
  }
  Writer->Size++;
}

// Header may be Out itself, for a header built in place.
VOID DxeHiiWriterStart(DXE_HII_STRING_WRITER *Writer, UINT8 *Out, const UINT8 *Header, UINT32 HeaderSize) {
  Writer->Out = Out;
  Writer->Size = HeaderSize;
  Writer->NextId = 1;
  if (Out != nullptr) {
    if (Header != Out) {
      FoundationCopy(Out, Header, HeaderSize);
    }
    // String blocks start right behind the header.
    DxeHiiStore32(Out + 8, HeaderSize);
  }
}

VOID DxeHiiWriterAdd(DXE_HII_STRING_WRITER *Writer, UINT16 Id, const UINT8 *Text, UINTN Length, UINT8 Width) {
  for (UINT32 Gap = Id > Writer->NextId ? Id - Writer->NextId : 0; Gap > 0;) {
    UINT32 Step = Gap < 0xFFFF ? Gap : 0xFFFF;
    if (Step <= 0xFF) {
      Put(Writer, EFI_HII_SIBT_SKIP1);
      Put(Writer, (UINT8)Step);
    } else {
      Put(Writer, EFI_HII_SIBT_SKIP2);
      Put(Writer, (UINT8)Step);
      Put(Writer, (UINT8)(Step >> 8));
    }
    Gap -= Step;
  }
  Put(Writer, EFI_HII_SIBT_STRING_UCS2);
  if (Writer->Out == nullptr) {
    Writer->Size += 2 * (UINT64)Length;
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Put(Writer, Text[Index * Width]);
      Put(Writer, Width == 1 ? 0 : Text[Index * Width + 1]);
    }
  }
  Put(Writer, 0);
  Put(Writer, 0);
  Writer->NextId = (UINT32)Id + 1;
}

EFI_STATUS DxeHiiWriterFinish(DXE_HII_STRING_WRITER *Writer, UINTN *Size) {
  Put(Writer, EFI_HII_SIBT_END);
  if (Writer->Size > DXE_HII_LARGEST_PACKAGE) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Writer->Out != nullptr) {
    DxeHiiStore32(Writer->Out, ((UINT32)EFI_HII_PACKAGE_STRINGS << 24) | (UINT32)Writer->Size);
  }
  *Size = (UINTN)Writer->Size;
  return EFI_SUCCESS;
}
