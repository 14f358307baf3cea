// The information of a FAT file handle: EFI_FILE_INFO from the entry (FAT's date and time stamps as EFI_TIME), the
// volume's EFI_FILE_SYSTEM_INFO and label, and SetInfo's changes of size, attributes, stamps and label.
#include <Library/BaseMemoryLib.h>

#include "FatDxe.h"

// Translates between a handle's cached directory entry and the UEFI information structures.
// FatFileGetInfo and FatFileSetInfo pick the kind by GUID; directory reads share FatFileInfoOf.
// Queries first work out the size needed and return it with EFI_BUFFER_TOO_SMALL when the buffer
// cannot hold it. Changes are checked first, then applied to the handle's entry, written to the
// volume and flushed.
EFI_GUID gFatFileInfoGuid = EFI_FILE_INFO_ID;
EFI_GUID gFatFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
EFI_GUID gFatVolumeLabelGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

static UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// Unpacks the bit fields without checking them. Date 0x5821 gives year 44 + 1980 = 2024, month 1,
// day 1; time 0x63CF gives 12:30 and 15 * 2 = 30 seconds. A zero date becomes month 0, day 0,
// which StampOf refuses, so handing it back through SetInfo leaves the stamp alone.
static VOID TimeOf(UINT16 Date, UINT16 Time, EFI_TIME *Out) {
  MemZero(Out, sizeof(*Out));
  Out->Year = (UINT16)(1980 + (Date >> 9));
  Out->Month = (UINT8)((Date >> 5) & 0x0F);
  Out->Day = (UINT8)(Date & 0x1F);
  Out->Hour = (UINT8)(Time >> 11);
  Out->Minute = (UINT8)((Time >> 5) & 0x3F);
  Out->Second = (UINT8)((Time & 0x1F) * 2);
  Out->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
}

// A time FAT can hold (1980 to 2107, a real month and day), as its date and time stamps.
static BOOLEAN StampOf(const EFI_TIME *Time, UINT16 *Date, UINT16 *Clock) {
  // An all-zero EFI_TIME fails here, which is how SetFileInfo treats a zeroed time as "leave
  // unchanged". Seconds are kept in steps of two: 59 is stored as 29 and reads back as 58.
  if (Time->Year < 1980 || Time->Year > 2107 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 ||
      Time->Day > 31 || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59) {
    return FALSE;
  }
  *Date = (UINT16)(((Time->Year - 1980) << 9) | (Time->Month << 5) | Time->Day);
  *Clock = (UINT16)((Time->Hour << 11) | (Time->Minute << 5) | (Time->Second / 2));
  return TRUE;
}

EFI_STATUS FatFileInfoOf(FAT_FILE_SYSTEM *FileSystem, FAT_LISTED_ENTRY *Listed, UINTN *BufferSize, VOID *Buffer) {
  const UINTN NameLength = Length(Listed->Name);
  // The fixed part ends where the name begins, and the terminator is counted: "a.txt" adds 6 * 2 =
  // 12 bytes.
  const UINTN Size = SIZE_OF_EFI_FILE_INFO + (NameLength + 1) * sizeof(CHAR16);
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  FAT_VOLUME *Volume = &FileSystem->Volume;
  const FAT_NODE *Node = &Listed->Node;
  UINT32 Clusters = 0;
  // The root of a FAT12 or FAT16 volume lies in a fixed area outside the clusters and has no chain
  // to follow, so its size is reported as zero. A FAT32 root is an ordinary chain.
  if (!(Node->Root && Volume->FatBits != 32)) {
    EFI_STATUS Status = FatChainLength(Volume, Node->FirstCluster, &Clusters);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Buffer;
  MemZero(Info, SIZE_OF_EFI_FILE_INFO);
  Info->Size = Size;
  BOOLEAN Directory = Node->Root || (Node->Entry.Attributes & FAT_ATTR_DIRECTORY);
  // FAT records a size of zero for directories, so theirs comes from the chain. A 5000-byte file
  // on 4096-byte clusters reports FileSize 5000 and, with two clusters, PhysicalSize 8192.
  Info->FileSize = Directory ? (UINT64)Clusters * Volume->ClusterSize : Node->Entry.FileSize;
  Info->PhysicalSize = (UINT64)Clusters * Volume->ClusterSize;
  // The root has no entry of its own and so no stamps; its times stay zeroed.
  if (!Node->Root) {
    TimeOf(Node->Entry.CreateDate, Node->Entry.CreateTime, &Info->CreateTime);
    TimeOf(Node->Entry.AccessDate, 0, &Info->LastAccessTime);
    TimeOf(Node->Entry.WriteDate, Node->Entry.WriteTime, &Info->ModificationTime);
  }
  // The mask drops attribute bits UEFI does not define, and the directory bit is added for the
  // root, which is known by its flag instead of its attributes.
  Info->Attribute = (Node->Entry.Attributes & EFI_FILE_VALID_ATTR) | (Directory ? EFI_FILE_DIRECTORY : 0);
  if (Volume->Disk.ReadOnly) {
    Info->Attribute |= EFI_FILE_READ_ONLY;
  }
  MemCopy(Info->FileName, Listed->Name, (NameLength + 1) * sizeof(CHAR16));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

static EFI_STATUS FileSystemInfo(FAT_FILE_SYSTEM *FileSystem, UINTN *BufferSize, VOID *Buffer, BOOLEAN LabelOnly) {
  FAT_VOLUME *Volume = &FileSystem->Volume;
  // Eleven label characters and the terminator.
  CHAR16 Label[12];
  EFI_STATUS Status = FatGetLabel(Volume, Label);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN LabelBytes = (Length(Label) + 1) * sizeof(CHAR16);
  const UINTN Size = (LabelOnly ? 0 : SIZE_OF_EFI_FILE_SYSTEM_INFO) + LabelBytes;
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Size;
  // A label query ends here, before the free clusters have to be counted.
  if (LabelOnly) {
    MemCopy(Buffer, Label, LabelBytes);
    return EFI_SUCCESS;
  }
  UINT32 Free;
  Status = FatFreeClusters(Volume, &Free);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_SYSTEM_INFO *Info = (EFI_FILE_SYSTEM_INFO *)Buffer;
  MemZero(Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  Info->Size = Size;
  Info->ReadOnly = Volume->Disk.ReadOnly;
  // Sizes cover the data clusters alone, not the FATs or reserved sectors. The widening comes
  // before the multiplication, as 2097152 clusters of 4096 bytes already exceed 32 bits.
  Info->VolumeSize = (UINT64)Volume->ClusterCount * Volume->ClusterSize;
  Info->FreeSpace = (UINT64)Free * Volume->ClusterSize;
  Info->BlockSize = Volume->ClusterSize;
  MemCopy(Info->VolumeLabel, Label, LabelBytes);
  return EFI_SUCCESS;
}

EFI_STATUS FatFileGetInfo(FAT_FILE *File, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  if (GuidIsEqual(Type, &gFatFileInfoGuid)) {
    return FatFileInfoOf(File->FileSystem, &File->Listed, BufferSize, Buffer);
  }
  if (GuidIsEqual(Type, &gFatFileSystemInfoGuid)) {
    return FileSystemInfo(File->FileSystem, BufferSize, Buffer, FALSE);
  }
  if (GuidIsEqual(Type, &gFatVolumeLabelGuid)) {
    return FileSystemInfo(File->FileSystem, BufferSize, Buffer, TRUE);
  }
  return EFI_UNSUPPORTED;
}

// The label SetInfo carries, NUL-ended inside its buffer.
static EFI_STATUS SetLabel(FAT_FILE *File, const CHAR16 *Label, UINTN Bytes) {
  UINTN Chars = Bytes / sizeof(CHAR16);
  UINTN End = 0;
  while (End < Chars && Label[End] != 0) {
    End++;
  }
  // No terminator within the buffer: passing the label on would let FatSetLabel read past its end.
  if (End == Chars) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!File->Writable) {
    return EFI_ACCESS_DENIED;
  }
  return FatSetLabel(&File->FileSystem->Volume, Label);
}

// An exact comparison, case included, so a change from "a" to "A" counts as a rename. The final
// test makes "ab" and "abc" differ.
static BOOLEAN SameName(const CHAR16 *First, const CHAR16 *Second) {
  for (; *First != 0 && *Second != 0; First++, Second++) {
    if (*First != *Second) {
      return FALSE;
    }
  }
  return *First == *Second;
}

// The entry renamed, and the handle's path with it.
static EFI_STATUS Rename(FAT_FILE *File, const CHAR16 *Name) {
  UINTN Slash = Length(File->Path);
  while (Slash > 0 && File->Path[Slash - 1] != '\\') {
    Slash--;
  }
  UINTN NameLength = Length(Name);
  // The sum must leave room for the terminator. This is checked before the disk is touched, or the
  // entry could be renamed with a path the handle cannot hold.
  if (Slash + NameLength >= FAT_PATH_CHARS) {
    return EFI_INVALID_PARAMETER;
  }
  // A separate result keeps the handle's entry as it was when the rename fails.
  FAT_LISTED_ENTRY Renamed;
  EFI_STATUS Status = FatRename(&File->FileSystem->Volume, &File->Listed.Node, Name, &Renamed);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  File->Listed = Renamed;
  MemCopy(File->Path + Slash, Name, (NameLength + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

static EFI_STATUS SetFileInfo(FAT_FILE *File, const EFI_FILE_INFO *Info, UINTN BufferSize) {
  // The buffer's length is tested first, so Info->Size is read only when the fixed part is really
  // there. Size must then cover at least an empty name and stay within the buffer.
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Info->Size > BufferSize ||
      Info->Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || (Info->Attribute & ~EFI_FILE_VALID_ATTR) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Name = Info->FileName;
  // The search for the terminator is bounded by the structure's own Size, not by trust in the
  // name.
  UINTN Chars = (UINTN)(Info->Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16), End = 0;
  while (End < Chars && Name[End] != 0) {
    End++;
  }
  if (End == Chars) {
    return EFI_INVALID_PARAMETER;
  }
  FAT_NODE *Node = &File->Listed.Node;
  const BOOLEAN Directory = FatFileIsDirectory(File);
  if (Node->Root || !File->Writable) {
    return EFI_ACCESS_DENIED;
  }
  // A directory stays one; a new name stays in the same directory (a path would move the entry elsewhere).
  if (((Info->Attribute & EFI_FILE_DIRECTORY) != 0) != Directory) {
    return EFI_ACCESS_DENIED;
  }
  FAT_VOLUME *Volume = &File->FileSystem->Volume;
  // The rename goes first because it replaces File->Listed as a whole; size, attributes or stamps
  // set earlier would be overwritten. Node still points at the right place, inside that same
  // member.
  if (!SameName(Name, File->Listed.Name)) {
    for (UINTN Index = 0; Index < End; Index++) {
      if (Name[Index] == '\\') {
        return EFI_UNSUPPORTED;
      }
    }
    EFI_STATUS Status = Rename(File, Name);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (!Directory && Info->FileSize != Node->Entry.FileSize) {
    EFI_STATUS Status = FatSetSize(Volume, Node, Info->FileSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The directory bit is taken from the entry and the others from the caller, so this assignment
  // can never change a file into a directory or back.
  Node->Entry.Attributes = (UINT8)((Node->Entry.Attributes & FAT_ATTR_DIRECTORY) |
                                   (Info->Attribute & (EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY)));
  UINT16 Date, Time;
  if (StampOf(&Info->ModificationTime, &Date, &Time)) {
    Node->Entry.WriteDate = Date;
    Node->Entry.WriteTime = Time;
  }
  if (StampOf(&Info->CreateTime, &Date, &Time)) {
    Node->Entry.CreateDate = Date;
    Node->Entry.CreateTime = Time;
  }
  // FAT keeps no time of last access, so only the date is used.
  if (StampOf(&Info->LastAccessTime, &Date, &Time)) {
    Node->Entry.AccessDate = Date;
  }
  EFI_STATUS Status = FatWriteEntry(Volume, Node);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FatFlush(Volume);
}

EFI_STATUS FatFileSetInfo(FAT_FILE *File, const EFI_GUID *Type, UINTN BufferSize, const VOID *Buffer) {
  // Tested ahead of the type, so on a read-only volume even an unknown GUID gets
  // EFI_WRITE_PROTECTED.
  if (File->FileSystem->Volume.Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (GuidIsEqual(Type, &gFatFileInfoGuid)) {
    return SetFileInfo(File, (const EFI_FILE_INFO *)Buffer, BufferSize);
  }
  if (GuidIsEqual(Type, &gFatFileSystemInfoGuid)) {
    // The fixed part and at least a terminator must be there before VolumeLabel is looked at; the
    // bytes after the fixed part bound the label.
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const EFI_FILE_SYSTEM_INFO *Info = (const EFI_FILE_SYSTEM_INFO *)Buffer;
    return SetLabel(File, Info->VolumeLabel, BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO);
  }
  if (GuidIsEqual(Type, &gFatVolumeLabelGuid)) {
    return SetLabel(File, (const CHAR16 *)Buffer, BufferSize);
  }
  return EFI_UNSUPPORTED;
}
