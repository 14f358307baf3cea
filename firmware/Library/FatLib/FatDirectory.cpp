// Directories: entries walked one slot at a time (the fixed FAT12/16 root or a cluster chain, never more than a
// directory may hold), long names gathered from their slots and checked against the short entry's checksum,
// lookups, paths, and entries made and removed.
#include "FatInternal.h"

VOID FatRootNode(const FAT_VOLUME *Volume, FAT_NODE *Node) {
  MemZero(Node, sizeof(*Node));
  Node->Root = TRUE;
  Node->Entry.Attributes = FAT_ATTR_DIRECTORY;
  Node->FirstCluster = Volume->FatBits == 32 ? Volume->RootCluster : 0;
}

EFI_STATUS FatDirectorySlot(FAT_VOLUME *Volume, const FAT_NODE *Directory, FAT_DIRECTORY_CURSOR *Cursor,
                            UINT64 *Offset) {
  if (Cursor->Index >= FAT_DIRECTORY_MAX_ENTRIES) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a directory runs past %u entries; it is refused\n", FAT_DIRECTORY_MAX_ENTRIES));
    return EFI_VOLUME_CORRUPTED;
  }
  if (Directory->Root && Volume->FatBits != 32) {
    if (Cursor->Index >= Volume->RootEntries) {
      return EFI_NOT_FOUND;
    }
    *Offset = Volume->RootOffset + (UINT64)Cursor->Index * sizeof(FAT_DIRECTORY_ENTRY);
    return EFI_SUCCESS;
  }
  const UINT32 PerCluster = Volume->ClusterSize / sizeof(FAT_DIRECTORY_ENTRY);
  if (Cursor->Cluster == 0) {
    if (!FatIsCluster(Volume, Directory->FirstCluster)) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a directory starts at cluster 0x%x, outside the volume\n",
             Directory->FirstCluster));
      return EFI_VOLUME_CORRUPTED;
    }
    Cursor->Cluster = Directory->FirstCluster;
    // A cursor set to a later index walks there from the first cluster.
    for (UINT32 Skip = 0; Skip < Cursor->Index / PerCluster; Skip++) {
      UINT32 Next;
      EFI_STATUS Status = FatGetEntry(Volume, Cursor->Cluster, &Next);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (FatIsEnd(Volume, Next)) {
        return EFI_NOT_FOUND;
      }
      if (!FatIsCluster(Volume, Next)) {
        return EFI_VOLUME_CORRUPTED;
      }
      Cursor->Cluster = Next;
    }
  } else if (Cursor->Index % PerCluster == 0) {
    UINT32 Next;
    EFI_STATUS Status = FatGetEntry(Volume, Cursor->Cluster, &Next);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (FatIsEnd(Volume, Next)) {
      return EFI_NOT_FOUND;
    }
    if (!FatIsCluster(Volume, Next)) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a directory's chain leads to 0x%x, no cluster of a chain\n", Next));
      return EFI_VOLUME_CORRUPTED;
    }
    Cursor->Cluster = Next;
  }
  *Offset = FatClusterOffset(Volume, Cursor->Cluster) + (Cursor->Index % PerCluster) * sizeof(FAT_DIRECTORY_ENTRY);
  return EFI_SUCCESS;
}

VOID FatNodeFromEntry(const FAT_VOLUME *Volume, const FAT_NODE *Directory, const FAT_DIRECTORY_ENTRY *Entry,
                      UINT64 Offset, UINT32 Index, FAT_NODE *Node) {
  MemZero(Node, sizeof(*Node));
  Node->Entry = *Entry;
  Node->FirstCluster = Entry->ClusterLow | (Volume->FatBits == 32 ? (UINT32)Entry->ClusterHigh << 16 : 0);
  Node->EntryOffset = Offset;
  Node->EntryIndex = Index;
  Node->FirstSlotIndex = Index;
  Node->ParentCluster = Directory->FirstCluster;
  Node->ParentRoot = Directory->Root;
}

static VOID CopyLongNameChars(CHAR16 *Name, const FAT_LONG_NAME_ENTRY *Slot) {
  UINT16 Chars[FAT_LONG_NAME_CHARS_PER_SLOT];
  MemCopy(Chars, Slot->Name1, sizeof(Slot->Name1));
  MemCopy(Chars + 5, Slot->Name2, sizeof(Slot->Name2));
  MemCopy(Chars + 11, Slot->Name3, sizeof(Slot->Name3));
  for (UINTN Index = 0; Index < FAT_LONG_NAME_CHARS_PER_SLOT; Index++) {
    Name[Index] = Chars[Index];
  }
}

EFI_STATUS FatDirectoryNext(FAT_VOLUME *Volume, const FAT_NODE *Directory, FAT_DIRECTORY_CURSOR *Cursor,
                            FAT_LISTED_ENTRY *Listed) {
  // The long name being gathered: slots are stored last first, each with its ordinal one below the one before.
  CHAR16 LongName[20 * FAT_LONG_NAME_CHARS_PER_SLOT + 1];
  UINT32 Expected = 0, FirstSlot = 0;
  UINT8 Checksum = 0;
  BOOLEAN Complete = FALSE;
  for (;; Cursor->Index++) {
    UINT64 Offset;
    EFI_STATUS Status = FatDirectorySlot(Volume, Directory, Cursor, &Offset);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FAT_DIRECTORY_ENTRY Entry;
    Status = FatEntryIo(Volume, FALSE, Offset, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry.Name[0] == FAT_ENTRY_END) {
      return EFI_NOT_FOUND;
    }
    if (Entry.Name[0] == FAT_ENTRY_FREE) {
      Expected = 0;
      Complete = FALSE;
      continue;
    }
    if ((Entry.Attributes & 0x3F) == FAT_ATTR_LONG_NAME) {
      FAT_LONG_NAME_ENTRY Slot;
      MemCopy(&Slot, &Entry, sizeof(Slot));
      UINT32 Ordinal = Slot.Ordinal & 0x1F;
      if (Slot.Ordinal & FAT_LONG_NAME_LAST) {
        Complete = FALSE;
        Expected = 0;
        if (Ordinal == 0 || Ordinal > 20) {
          continue;
        }
        Checksum = Slot.Checksum;
        FirstSlot = Cursor->Index;
        LongName[Ordinal * FAT_LONG_NAME_CHARS_PER_SLOT] = 0;
      } else if (Expected == 0 || Ordinal != Expected || Slot.Checksum != Checksum) {
        Expected = 0;
        Complete = FALSE;
        continue;
      }
      CopyLongNameChars(LongName + (Ordinal - 1) * FAT_LONG_NAME_CHARS_PER_SLOT, &Slot);
      Expected = Ordinal - 1;
      Complete = Expected == 0;
      continue;
    }
    BOOLEAN HasLongName = Complete && FatShortNameChecksum(Entry.Name) == Checksum;
    Complete = FALSE;
    Expected = 0;
    if ((Entry.Attributes & FAT_ATTR_VOLUME_ID) ||
        (Entry.Name[0] == '.' && (Entry.Name[1] == ' ' || (Entry.Name[1] == '.' && Entry.Name[2] == ' ')))) {
      continue;
    }
    FatNodeFromEntry(Volume, Directory, &Entry, Offset, Cursor->Index, &Listed->Node);
    if (HasLongName) {
      Listed->Node.FirstSlotIndex = FirstSlot;
      UINTN Length = 0;
      while (Length < FAT_NAME_CHARS && LongName[Length] != 0) {
        Listed->Name[Length] = LongName[Length];
        Length++;
      }
      Listed->Name[Length] = 0;
    }
    if (!HasLongName || Listed->Name[0] == 0) {
      FatShortNameText(&Entry, Listed->Name);
    }
    Cursor->Index++;
    return EFI_SUCCESS;
  }
}

static BOOLEAN NamesMatch(const CHAR16 *First, const CHAR16 *Second) {
  for (; *First != 0 && *Second != 0; First++, Second++) {
    if (FatUpcase(*First) != FatUpcase(*Second)) {
      return FALSE;
    }
  }
  return *First == *Second;
}

EFI_STATUS FatLookup(FAT_VOLUME *Volume, const FAT_NODE *Directory, const CHAR16 *Name, FAT_LISTED_ENTRY *Found) {
  FAT_DIRECTORY_CURSOR Cursor = {0, 0};
  for (;;) {
    EFI_STATUS Status = FatDirectoryNext(Volume, Directory, &Cursor, Found);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    CHAR16 Short[13];
    FatShortNameText(&Found->Node.Entry, Short);
    if (NamesMatch(Found->Name, Name) || NamesMatch(Short, Name)) {
      return EFI_SUCCESS;
    }
  }
}

// A file's chain must hold its size; a directory's must end.
static EFI_STATUS CheckChain(FAT_VOLUME *Volume, const FAT_NODE *Node) {
  if (Node->Root && Volume->FatBits != 32) {
    return EFI_SUCCESS;
  }
  UINT32 Length;
  EFI_STATUS Status = FatChainLength(Volume, Node->FirstCluster, &Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN Directory = (Node->Entry.Attributes & FAT_ATTR_DIRECTORY) != 0;
  UINT64 Needed = ((UINT64)Node->Entry.FileSize + Volume->ClusterSize - 1) >> Volume->ClusterShift;
  if ((Directory && Length == 0) || (!Directory && Length < Needed)) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: the chain from cluster 0x%x is too short for its entry\n", Node->FirstCluster));
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatOpenPath(FAT_VOLUME *Volume, const CHAR16 *Path, FAT_LISTED_ENTRY *Found) {
  FatRootNode(Volume, &Found->Node);
  Found->Name[0] = 0;
  for (UINTN At = 0; Path[At] != 0;) {
    while (Path[At] == '\\') {
      At++;
    }
    if (Path[At] == 0) {
      break;
    }
    CHAR16 Component[FAT_NAME_CHARS + 1];
    UINTN Length = 0;
    while (Path[At] != 0 && Path[At] != '\\') {
      if (Length == FAT_NAME_CHARS) {
        return EFI_NOT_FOUND;
      }
      Component[Length++] = Path[At++];
    }
    Component[Length] = 0;
    if (!(Found->Node.Entry.Attributes & FAT_ATTR_DIRECTORY)) {
      return EFI_NOT_FOUND;
    }
    FAT_NODE Directory = Found->Node;
    EFI_STATUS Status = FatLookup(Volume, &Directory, Component, Found);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = CheckChain(Volume, &Found->Node);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Finds Count free slots in a row (deleted or past the end), growing a cluster-chained directory by a zeroed
// cluster when it has none left; *Start is the first slot's index.
static EFI_STATUS FindFreeSlots(FAT_VOLUME *Volume, FAT_NODE *Directory, UINT32 Count, UINT32 *Start) {
  FAT_DIRECTORY_CURSOR Cursor = {0, 0};
  UINT32 Run = 0;
  for (;; Cursor.Index++) {
    UINT64 Offset;
    EFI_STATUS Status = FatDirectorySlot(Volume, Directory, &Cursor, &Offset);
    if (Status == EFI_NOT_FOUND) {
      if (Directory->Root && Volume->FatBits != 32) {
        return EFI_VOLUME_FULL;
      }
      if (Cursor.Index + Volume->ClusterSize / sizeof(FAT_DIRECTORY_ENTRY) > FAT_DIRECTORY_MAX_ENTRIES) {
        return EFI_VOLUME_FULL;
      }
      FAT_NODE Grown = *Directory;
      Status = FatExtendChain(Volume, &Grown, 1, TRUE);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // The same index again, now in the new cluster, whose slots are all free.
      Cursor.Index--;
      continue;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FAT_DIRECTORY_ENTRY Entry;
    Status = FatEntryIo(Volume, FALSE, Offset, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Run = Entry.Name[0] == FAT_ENTRY_FREE || Entry.Name[0] == FAT_ENTRY_END ? Run + 1 : 0;
    if (Run == Count) {
      *Start = Cursor.Index + 1 - Count;
      return EFI_SUCCESS;
    }
  }
}

// Whether a short name is taken in the directory (deleted entries aside).
static EFI_STATUS ShortNameTaken(FAT_VOLUME *Volume, const FAT_NODE *Directory, const UINT8 Short[11], BOOLEAN *Taken) {
  FAT_DIRECTORY_CURSOR Cursor = {0, 0};
  *Taken = FALSE;
  for (;; Cursor.Index++) {
    UINT64 Offset;
    EFI_STATUS Status = FatDirectorySlot(Volume, Directory, &Cursor, &Offset);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FAT_DIRECTORY_ENTRY Entry;
    Status = FatEntryIo(Volume, FALSE, Offset, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry.Name[0] == FAT_ENTRY_END) {
      return EFI_SUCCESS;
    }
    if ((Entry.Attributes & 0x3F) != FAT_ATTR_LONG_NAME && MemCompare(Entry.Name, Short, 11) == 0) {
      *Taken = TRUE;
      return EFI_SUCCESS;
    }
  }
}

// Writes the entry's slots from Start: the long name's (last first), then the short entry; returns the short
// entry's offset.
static EFI_STATUS WriteSlots(FAT_VOLUME *Volume, const FAT_NODE *Directory, UINT32 Start, const CHAR16 *Name,
                             UINT32 LongSlots, const FAT_DIRECTORY_ENTRY *Short, UINT64 *ShortOffset) {
  FAT_DIRECTORY_CURSOR Cursor = {Start, 0};
  const UINT8 Checksum = FatShortNameChecksum(Short->Name);
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  for (UINT32 Slot = 0; Slot <= LongSlots; Slot++, Cursor.Index++) {
    UINT64 Offset;
    EFI_STATUS Status = FatDirectorySlot(Volume, Directory, &Cursor, &Offset);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FAT_DIRECTORY_ENTRY Entry = *Short;
    if (Slot < LongSlots) {
      UINT32 Ordinal = LongSlots - Slot;
      UINT16 Chars[FAT_LONG_NAME_CHARS_PER_SLOT];
      for (UINTN Index = 0; Index < FAT_LONG_NAME_CHARS_PER_SLOT; Index++) {
        UINTN At = (Ordinal - 1) * FAT_LONG_NAME_CHARS_PER_SLOT + Index;
        Chars[Index] = At < Length ? Name[At] : At == Length ? 0 : 0xFFFF;
      }
      FAT_LONG_NAME_ENTRY Long;
      MemZero(&Long, sizeof(Long));
      Long.Ordinal = (UINT8)(Ordinal | (Slot == 0 ? FAT_LONG_NAME_LAST : 0));
      Long.Attributes = FAT_ATTR_LONG_NAME;
      Long.Checksum = Checksum;
      MemCopy(Long.Name1, Chars, sizeof(Long.Name1));
      MemCopy(Long.Name2, Chars + 5, sizeof(Long.Name2));
      MemCopy(Long.Name3, Chars + 11, sizeof(Long.Name3));
      MemCopy(&Entry, &Long, sizeof(Entry));
    } else {
      *ShortOffset = Offset;
    }
    Status = FatEntryIo(Volume, TRUE, Offset, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

static BOOLEAN ValidLongName(const CHAR16 *Name, UINTN *Length) {
  *Length = 0;
  for (; Name[*Length] != 0; (*Length)++) {
    CHAR16 Char = Name[*Length];
    if (Char < 0x20 || Char == '"' || Char == '*' || Char == '/' || Char == ':' || Char == '<' || Char == '>' ||
        Char == '?' || Char == '\\' || Char == '|') {
      return FALSE;
    }
  }
  if (*Length == 0 || *Length > FAT_NAME_CHARS || Name[*Length - 1] == '.' || Name[*Length - 1] == ' ') {
    return FALSE;
  }
  return TRUE;
}

// Finds the entry's short name and its slots for a new name in the directory. A name that is its own 8.3 name needs
// no long-name slots; one that differs only in case keeps its short name when that is free; any other gets the
// first free "~N" tail.
static EFI_STATUS PlaceName(FAT_VOLUME *Volume, FAT_NODE *Directory, const CHAR16 *Name, UINTN Length,
                            FAT_DIRECTORY_ENTRY *Short, UINT32 *LongSlots, UINT32 *Start) {
  EFI_STATUS Status;
  BOOLEAN Lossy, Taken = TRUE;
  FatShortName(Name, 0, Short->Name, &Lossy);
  Short->NtCase = 0;
  CHAR16 Text[13];
  FatShortNameText(Short, Text);
  BOOLEAN Exact = !Lossy;
  for (UINTN Index = 0; Exact && Index <= Length; Index++) {
    Exact = Text[Index] == Name[Index];
  }
  if (!Lossy) {
    Status = ShortNameTaken(Volume, Directory, Short->Name, &Taken);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  for (UINT32 Tail = 1; Taken; Tail++) {
    if (Tail > 999999) {
      return EFI_VOLUME_FULL;
    }
    FatShortName(Name, Tail, Short->Name, &Lossy);
    Status = ShortNameTaken(Volume, Directory, Short->Name, &Taken);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Exact = FALSE;
  }
  *LongSlots = Exact ? 0 : (UINT32)((Length + FAT_LONG_NAME_CHARS_PER_SLOT - 1) / FAT_LONG_NAME_CHARS_PER_SLOT);
  return FindFreeSlots(Volume, Directory, *LongSlots + 1, Start);
}

EFI_STATUS FatCreate(FAT_VOLUME *Volume, const FAT_NODE *Directory, const CHAR16 *Name, UINT8 Attributes,
                     FAT_LISTED_ENTRY *Created) {
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  UINTN Length;
  if (!ValidLongName(Name, &Length)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = FatLookup(Volume, Directory, Name, Created);
  if (Status == EFI_SUCCESS) {
    return EFI_ACCESS_DENIED;
  }
  if (Status != EFI_NOT_FOUND) {
    return Status;
  }
  FAT_DIRECTORY_ENTRY Short;
  MemZero(&Short, sizeof(Short));
  FAT_NODE Parent = *Directory;
  UINT32 LongSlots, Start;
  Status = PlaceName(Volume, &Parent, Name, Length, &Short, &LongSlots, &Start);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Short.Attributes =
      Attributes & (FAT_ATTR_READ_ONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY | FAT_ATTR_ARCHIVE);
  FatStamp(Volume, &Short.CreateDate, &Short.CreateTime);
  Short.WriteDate = Short.AccessDate = Short.CreateDate;
  Short.WriteTime = Short.CreateTime;
  if (Attributes & FAT_ATTR_DIRECTORY) {
    // A directory starts with "." (itself) and ".." (its parent; 0 for the root, FAT32's included).
    UINT32 Cluster;
    Status = FatAllocateCluster(Volume, TRUE, &Cluster);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Short.ClusterLow = (UINT16)Cluster;
    Short.ClusterHigh = Volume->FatBits == 32 ? (UINT16)(Cluster >> 16) : 0;
    FAT_DIRECTORY_ENTRY Dot = Short;
    MemCopy(Dot.Name, ".          ", 11);
    Status = FatEntryIo(Volume, TRUE, FatClusterOffset(Volume, Cluster), &Dot);
    UINT32 ParentCluster = Directory->Root ? 0 : Directory->FirstCluster;
    MemCopy(Dot.Name, "..         ", 11);
    Dot.ClusterLow = (UINT16)ParentCluster;
    Dot.ClusterHigh = Volume->FatBits == 32 ? (UINT16)(ParentCluster >> 16) : 0;
    if (!EFI_ERROR(Status)) {
      Status = FatEntryIo(Volume, TRUE, FatClusterOffset(Volume, Cluster) + sizeof(Dot), &Dot);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT64 Offset = 0;
  Status = WriteSlots(Volume, &Parent, Start, Name, LongSlots, &Short, &Offset);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FatNodeFromEntry(Volume, &Parent, &Short, Offset, Start + LongSlots, &Created->Node);
  Created->Node.FirstSlotIndex = Start;
  MemCopy(Created->Name, Name, (Length + 1) * sizeof(CHAR16));
  return FatFlush(Volume);
}

// Marks the entry's slots, its long name's and its short one, deleted.
static EFI_STATUS EraseSlots(FAT_VOLUME *Volume, const FAT_NODE *Node) {
  FAT_NODE Parent;
  MemZero(&Parent, sizeof(Parent));
  Parent.Root = Node->ParentRoot;
  Parent.FirstCluster = Node->ParentCluster;
  FAT_DIRECTORY_CURSOR Cursor = {Node->FirstSlotIndex, 0};
  for (; Cursor.Index <= Node->EntryIndex; Cursor.Index++) {
    UINT64 Offset;
    EFI_STATUS Status = FatDirectorySlot(Volume, &Parent, &Cursor, &Offset);
    FAT_DIRECTORY_ENTRY Entry;
    if (!EFI_ERROR(Status)) {
      Status = FatEntryIo(Volume, FALSE, Offset, &Entry);
    }
    if (!EFI_ERROR(Status)) {
      Entry.Name[0] = FAT_ENTRY_FREE;
      Status = FatEntryIo(Volume, TRUE, Offset, &Entry);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatDelete(FAT_VOLUME *Volume, FAT_NODE *Node) {
  if (Node->Root) {
    return EFI_ACCESS_DENIED;
  }
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (Node->Entry.Attributes & FAT_ATTR_DIRECTORY) {
    FAT_DIRECTORY_CURSOR Cursor = {0, 0};
    FAT_LISTED_ENTRY Listed;
    EFI_STATUS Status = FatDirectoryNext(Volume, Node, &Cursor, &Listed);
    if (Status == EFI_SUCCESS) {
      return EFI_ACCESS_DENIED;
    }
    if (Status != EFI_NOT_FOUND) {
      return Status;
    }
  }
  EFI_STATUS Erased = EraseSlots(Volume, Node);
  if (EFI_ERROR(Erased)) {
    return Erased;
  }
  EFI_STATUS Status = FatFreeChain(Volume, Node->FirstCluster);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FatFlush(Volume);
}

EFI_STATUS FatRename(FAT_VOLUME *Volume, FAT_NODE *Node, const CHAR16 *Name, FAT_LISTED_ENTRY *Renamed) {
  if (Node->Root) {
    return EFI_ACCESS_DENIED;
  }
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  UINTN Length;
  if (!ValidLongName(Name, &Length)) {
    return EFI_INVALID_PARAMETER;
  }
  FAT_NODE Parent;
  MemZero(&Parent, sizeof(Parent));
  Parent.Root = Node->ParentRoot;
  Parent.FirstCluster = Node->ParentCluster;
  Parent.Entry.Attributes = FAT_ATTR_DIRECTORY;
  EFI_STATUS Status = FatLookup(Volume, &Parent, Name, Renamed);
  if (Status == EFI_SUCCESS && Renamed->Node.EntryOffset != Node->EntryOffset) {
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return Status;
  }
  // The new slots are written before the old ones are freed: a directory with no room keeps the old name.
  FAT_DIRECTORY_ENTRY Short = Node->Entry;
  UINT32 LongSlots, Start;
  Status = PlaceName(Volume, &Parent, Name, Length, &Short, &LongSlots, &Start);
  UINT64 Offset = 0;
  if (!EFI_ERROR(Status)) {
    Status = WriteSlots(Volume, &Parent, Start, Name, LongSlots, &Short, &Offset);
  }
  if (!EFI_ERROR(Status)) {
    Status = EraseSlots(Volume, Node);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FatNodeFromEntry(Volume, &Parent, &Short, Offset, Start + LongSlots, &Renamed->Node);
  Renamed->Node.FirstSlotIndex = Start;
  MemCopy(Renamed->Name, Name, (Length + 1) * sizeof(CHAR16));
  return FatFlush(Volume);
}

// The root's volume-label entry: *Offset 0 when it has none.
static EFI_STATUS FindLabelEntry(FAT_VOLUME *Volume, UINT64 *Offset, FAT_DIRECTORY_ENTRY *Entry) {
  FAT_NODE Root;
  FatRootNode(Volume, &Root);
  FAT_DIRECTORY_CURSOR Cursor = {0, 0};
  *Offset = 0;
  for (;; Cursor.Index++) {
    UINT64 At;
    EFI_STATUS Status = FatDirectorySlot(Volume, &Root, &Cursor, &At);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (!EFI_ERROR(Status)) {
      Status = FatEntryIo(Volume, FALSE, At, Entry);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry->Name[0] == FAT_ENTRY_END) {
      return EFI_SUCCESS;
    }
    if (Entry->Name[0] != FAT_ENTRY_FREE && (Entry->Attributes & 0x3F) != FAT_ATTR_LONG_NAME &&
        (Entry->Attributes & FAT_ATTR_VOLUME_ID)) {
      *Offset = At;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS FatGetLabel(FAT_VOLUME *Volume, CHAR16 Label[12]) {
  UINT64 Offset;
  FAT_DIRECTORY_ENTRY Entry;
  EFI_STATUS Status = FindLabelEntry(Volume, &Offset, &Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *Name = Offset != 0 ? Entry.Name : Volume->Label;
  UINTN Length = 11;
  while (Length > 0 && Name[Length - 1] == ' ') {
    Length--;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Label[Index] = Name[Index];
  }
  Label[Length] = 0;
  if (Offset == 0 && MemCompare(Name, "NO NAME    ", 11) == 0) {
    Label[0] = 0;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS SetBootSectorLabel(FAT_VOLUME *Volume, UINT64 Offset) {
  UINT8 Sector[512];
  EFI_STATUS Status = FatDiskIo(Volume, FALSE, Offset, sizeof(Sector), Sector);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FAT_BPB_TAIL *Tail = (FAT_BPB_TAIL *)(Sector + (Volume->FatBits == 32 ? 64 : 36));
  if (Tail->BootSignature != 0x29) {
    return EFI_SUCCESS;
  }
  MemCopy(Tail->Label, Volume->Label, sizeof(Tail->Label));
  return FatDiskIo(Volume, TRUE, Offset, sizeof(Sector), Sector);
}

EFI_STATUS FatSetLabel(FAT_VOLUME *Volume, const CHAR16 *Label) {
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  UINT8 Name[11];
  MemCopy(Name, "           ", 11);
  UINTN Length = 0;
  for (; Label[Length] != 0; Length++) {
    CHAR16 Char = FatUpcase(Label[Length]);
    if (Length == 11 || (Char != ' ' && !FatIsShortNameCharacter(Char))) {
      return EFI_INVALID_PARAMETER;
    }
    Name[Length] = (UINT8)Char;
  }
  UINT64 Offset;
  FAT_DIRECTORY_ENTRY Entry;
  EFI_STATUS Status = FindLabelEntry(Volume, &Offset, &Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Offset == 0 && Length > 0) {
    FAT_NODE Root;
    FatRootNode(Volume, &Root);
    UINT32 Start;
    Status = FindFreeSlots(Volume, &Root, 1, &Start);
    FAT_DIRECTORY_CURSOR Cursor = {Start, 0};
    if (!EFI_ERROR(Status)) {
      Status = FatDirectorySlot(Volume, &Root, &Cursor, &Offset);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    MemZero(&Entry, sizeof(Entry));
    Entry.Attributes = FAT_ATTR_VOLUME_ID;
    FatStamp(Volume, &Entry.WriteDate, &Entry.WriteTime);
  }
  if (Offset != 0) {
    MemCopy(Entry.Name, Name, sizeof(Name));
    if (Length == 0) {
      Entry.Name[0] = FAT_ENTRY_FREE;
    }
    Status = FatEntryIo(Volume, TRUE, Offset, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The boot sector's copy, where it has one, and FAT32's backup of the boot sector with it.
  MemCopy(Volume->Label, Length == 0 ? (const UINT8 *)"NO NAME    " : Name, sizeof(Volume->Label));
  Status = SetBootSectorLabel(Volume, 0);
  if (!EFI_ERROR(Status) && Volume->BackupBootOffset != 0) {
    Status = SetBootSectorLabel(Volume, Volume->BackupBootOffset);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FatFlush(Volume);
}
