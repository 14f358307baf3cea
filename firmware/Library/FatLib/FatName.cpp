// Names on FAT: the 8.3 name derived from a long one, the short name shown as text, the checksum that ties long-name
// slots to their short entry, case folding, and paths joined and resolved.
#include "FatInternal.h"

// Converts names and paths between the forms callers use and the forms a FAT directory stores.
// FatShortName passes each character it keeps through PutShort, which folds it with FatUpcase and
// tests it with FatIsShortNameCharacter; Lossy tells the caller that more than case was lost.
// FatShortNameText turns the stored 11 bytes back into text, and FatShortNameChecksum sums those
// same padded bytes. FatPathJoin stands apart and works on backslash-separated components. No
// state is kept between calls, and results go into the caller's buffers.
CHAR16 FatUpcase(CHAR16 Char) {
  // ASCII and Latin-1's letters, as the volumes Hearth meets write them.
  if ((Char >= 'a' && Char <= 'z') || (Char >= 0xE0 && Char <= 0xFE && Char != 0xF7)) {
    return (CHAR16)(Char - 0x20);
  }
  return Char;
}

// Lower-case letters are refused, so a character must be folded first, as PutShort does.
BOOLEAN FatIsShortNameCharacter(CHAR16 Char) {
  if ((Char >= 'A' && Char <= 'Z') || (Char >= '0' && Char <= '9')) {
    return TRUE;
  }
  for (const CHAR8 *Special = "$%'-_@~`!(){}^#&"; *Special != 0; Special++) {
    if (Char == (CHAR16)*Special) {
      return TRUE;
    }
  }
  return FALSE;
}

// Puts one character of the long name into a short name's field, as far as the field goes.
static VOID PutShort(UINT8 *Field, UINTN Room, UINTN *Length, CHAR16 Char, BOOLEAN *Lossy) {
  CHAR16 Upper = FatUpcase(Char);
  if (!FatIsShortNameCharacter(Upper)) {
    Upper = '_';
    *Lossy = TRUE;
  }
  if (*Length >= Room) {
    *Lossy = TRUE;
    return;
  }
  Field[(*Length)++] = (UINT8)Upper;
}

VOID FatShortName(const CHAR16 *Name, UINT32 Tail, UINT8 Short[11], BOOLEAN *Lossy) {
  MemCopy(Short, "           ", 11);
  *Lossy = FALSE;
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  UINTN Start = 0;
  while (Start < Length && Name[Start] == '.') {
    Start++;
    *Lossy = TRUE;
  }
  // The last dot splits the name: "a.b.c" gives base AB and extension C, the inner dot dropped as
  // lossy. Without a dot, Dot stays at Length and the extension loop does not run.
  UINTN Dot = Length;
  for (UINTN Index = Length; Index > Start; Index--) {
    if (Name[Index - 1] == '.') {
      Dot = Index - 1;
      break;
    }
  }
  UINTN BaseLength = 0, ExtensionLength = 0;
  for (UINTN Index = Start; Index < Dot; Index++) {
    if (Name[Index] == ' ' || Name[Index] == '.') {
      *Lossy = TRUE;
      continue;
    }
    PutShort(Short, 8, &BaseLength, Name[Index], Lossy);
  }
  for (UINTN Index = Dot + 1; Index < Length; Index++) {
    if (Name[Index] == ' ') {
      *Lossy = TRUE;
      continue;
    }
    PutShort(Short + 8, 3, &ExtensionLength, Name[Index], Lossy);
  }
  if (BaseLength == 0) {
    Short[0] = '_';
    BaseLength = 1;
    *Lossy = TRUE;
  }
  if (Tail > 0) {
    CHAR8 Digits[8];
    UINTN Count = 0;
    for (UINT32 Value = Tail; Value > 0 && Count < 7; Value /= 10) {
      Digits[Count++] = (CHAR8)('0' + Value % 10);
    }
    // The tail covers the end of the base only when there is no room behind it: AB with tail 1
    // becomes AB~1, while LONGNAME with tail 12 puts the tilde at 5 and becomes LONGN~12.
    UINTN At = BaseLength + Count + 1 <= 8 ? BaseLength : 8 - Count - 1;
    Short[At++] = '~';
    while (Count > 0) {
      Short[At++] = (UINT8)Digits[--Count];
    }
    while (At < 8) {
      Short[At++] = ' ';
    }
  }
}

VOID FatShortNameText(const FAT_DIRECTORY_ENTRY *Entry, CHAR16 Text[13]) {
  UINTN Length = 0;
  UINTN Base = 8, Extension = 3;
  while (Base > 0 && Entry->Name[Base - 1] == ' ') {
    Base--;
  }
  while (Extension > 0 && Entry->Name[8 + Extension - 1] == ' ') {
    Extension--;
  }
  for (UINTN Index = 0; Index < Base; Index++) {
    // A first byte of 0x05 stands for 0xE5, which on disk would mark the entry as deleted.
    CHAR16 Char = Index == 0 && Entry->Name[0] == 0x05 ? 0xE5 : Entry->Name[Index];
    if ((Entry->NtCase & 0x08) && Char >= 'A' && Char <= 'Z') {
      Char = (CHAR16)(Char + 0x20);
    }
    Text[Length++] = Char;
  }
  if (Extension > 0) {
    Text[Length++] = '.';
    for (UINTN Index = 0; Index < Extension; Index++) {
      CHAR16 Char = Entry->Name[8 + Index];
      if ((Entry->NtCase & 0x10) && Char >= 'A' && Char <= 'Z') {
        Char = (CHAR16)(Char + 0x20);
      }
      Text[Length++] = Char;
    }
  }
  Text[Length] = 0;
}

UINT8 FatShortNameChecksum(const UINT8 Short[11]) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < 11; Index++) {
    // Rotates the sum right by one bit, then adds the byte modulo 256: a sum of 0x01 becomes 0x80
    // before the addition.
    Sum = (UINT8)(((Sum & 1) << 7) + (Sum >> 1) + Short[Index]);
  }
  return Sum;
}

// On failure Out may hold part of a path without a terminator.
EFI_STATUS FatPathJoin(const CHAR16 *Base, const CHAR16 *Path, CHAR16 *Out, UINTN OutChars) {
  if (OutChars < 2) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = 0;
  Out[Length++] = '\\';
  // The base is walked as the path is: both are lists of components.
  for (int Pass = 0; Pass < 2; Pass++) {
    const CHAR16 *Text = Pass == 0 ? Base : Path;
    if (Pass == 1 && Text[0] == '\\') {
      // An absolute path discards the base, but the base has been walked by then, so its errors
      // still count.
      Length = 1;
    }
    for (UINTN At = 0; Text[At] != 0;) {
      while (Text[At] == '\\') {
        At++;
      }
      UINTN Start = At;
      while (Text[At] != 0 && Text[At] != '\\') {
        At++;
      }
      UINTN Size = At - Start;
      if (Size == 0 || (Size == 1 && Text[Start] == '.')) {
        continue;
      }
      if (Size == 2 && Text[Start] == '.' && Text[Start + 1] == '.') {
        if (Length == 1) {
          return EFI_INVALID_PARAMETER;
        }
        // From "\a\b", Length falls from 4 to 3 at the separator, then to 2 without it, leaving
        // "\a". The root's own backslash is kept.
        while (Length > 1 && Out[Length - 1] != '\\') {
          Length--;
        }
        if (Length > 1) {
          Length--;
        }
        continue;
      }
      // Using >= keeps a place for the terminator: "ab" under the root needs OutChars of at least
      // 4.
      if (Length + (Length > 1) + Size >= OutChars) {
        return EFI_INVALID_PARAMETER;
      }
      if (Length > 1) {
        Out[Length++] = '\\';
      }
      for (UINTN Index = 0; Index < Size; Index++) {
        Out[Length++] = Text[Start + Index];
      }
    }
  }
  Out[Length] = 0;
  return EFI_SUCCESS;
}
