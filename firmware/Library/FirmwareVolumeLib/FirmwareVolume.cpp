// Firmware volumes and FFS files as PI lays them out: the volume header, 8-byte-aligned files, 4-byte-aligned
// sections. Nothing here trusts a length before checking that it stays inside the volume or file.
#include <Library/FirmwareVolumeLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Platform/FoundationMemory.h>

static const EFI_GUID mFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;

typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} FV_EXT_HEADER;
static_assert(sizeof(FV_EXT_HEADER) == 20, "volume extended header is 20 bytes");

// The extended header may sit at any even offset: its fields are read a byte at a time.
static UINT32 Load32(const UINT8 *Bytes) {
  return Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

static UINT32 ExtHeaderSize(const EFI_FIRMWARE_VOLUME_HEADER *Header) {
  return Load32((const UINT8 *)Header + Header->ExtHeaderOffset + OFFSET_OF(FV_EXT_HEADER, ExtHeaderSize));
}

// An extended header lies in the volume's data, behind the fixed header, and whole inside the volume: the
// first file starts behind it.
static BOOLEAN ExtHeaderIsSound(const EFI_FIRMWARE_VOLUME_HEADER *Header) {
  if (Header->ExtHeaderOffset == 0) {
    return TRUE;
  }
  UINT64 Offset = Header->ExtHeaderOffset;
  if (Offset < Header->HeaderLength || Offset + sizeof(FV_EXT_HEADER) > Header->FvLength) {
    return FALSE;
  }
  UINT64 Size = ExtHeaderSize(Header);
  return Size >= sizeof(FV_EXT_HEADER) && Size <= Header->FvLength - Offset;
}

BOOLEAN FvVolumeIsSound(const VOID *Volume, UINTN Size) {
  if (Volume == nullptr || Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    return FALSE;
  }
  const EFI_FIRMWARE_VOLUME_HEADER *Header = (const EFI_FIRMWARE_VOLUME_HEADER *)Volume;
  if (Header->Signature != EFI_FVH_SIGNATURE || Header->Revision != EFI_FVH_REVISION ||
      !FoundationGuidEqual(&Header->FileSystemGuid, &mFileSystem2Guid)) {
    return FALSE;
  }
  if (Header->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) ||
      Header->HeaderLength % 2 != 0 || Header->FvLength > Size || Header->HeaderLength > Header->FvLength) {
    return FALSE;
  }
  UINT16 Sum = 0;
  for (UINTN Offset = 0; Offset < Header->HeaderLength; Offset += 2) {
    Sum = (UINT16)(Sum + *(const UINT16 *)((const UINT8 *)Volume + Offset));
  }
  if (Sum != 0) {
    return FALSE;
  }
  // The block map must end with its {0, 0} entry inside the header and describe the whole volume; its sum is
  // kept from wrapping, or a map of huge blocks could add up to any length modulo 2^64.
  UINT64 Mapped = 0;
  const EFI_FV_BLOCK_MAP_ENTRY *Entry = Header->BlockMap;
  for (;; Entry++) {
    if ((const UINT8 *)(Entry + 1) > (const UINT8 *)Volume + Header->HeaderLength) {
      return FALSE;
    }
    if (Entry->NumBlocks == 0 && Entry->Length == 0) {
      break;
    }
    UINT64 Blocks = (UINT64)Entry->NumBlocks * Entry->Length;
    if (Blocks > Header->FvLength - Mapped) {
      return FALSE;
    }
    Mapped += Blocks;
  }
  return Mapped == Header->FvLength && ExtHeaderIsSound(Header);
}

// A large file keeps its size in the 64-bit ExtendedSize behind the common header.
UINT64 FvFileSize(const EFI_FFS_FILE_HEADER *File) {
  if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    const UINT8 *Extended = (const UINT8 *)(File + 1);
    UINT64 Size = 0;
    for (UINTN Index = 8; Index-- > 0;) {
      Size = (Size << 8) | Extended[Index];
    }
    return Size;
  }
  return File->Size[0] | ((UINT64)File->Size[1] << 8) | ((UINT64)File->Size[2] << 16);
}

static UINTN FileHeaderSize(const EFI_FFS_FILE_HEADER *File) {
  return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER) + 8
                                                         : sizeof(EFI_FFS_FILE_HEADER);
}

static BOOLEAN FileHeaderChecksumIsGood(const EFI_FFS_FILE_HEADER *File) {
  const UINT8 *Bytes = (const UINT8 *)File;
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < FileHeaderSize(File); Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  // State and the file checksum change after the header was sealed.
  Sum = (UINT8)(Sum - File->State - File->FileChecksum);
  return Sum == 0;
}

// On a sound volume: behind the extended header when there is one, else behind the fixed header.
static UINT64 FirstFileOffset(const EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  if (Volume->ExtHeaderOffset != 0) {
    return ALIGN_VALUE((UINT64)Volume->ExtHeaderOffset + ExtHeaderSize(Volume), 8);
  }
  return ALIGN_VALUE((UINT64)Volume->HeaderLength, 8);
}

// Whether a file header and the size it states lie inside the volume's file area at Offset.
static BOOLEAN FileFits(const EFI_FIRMWARE_VOLUME_HEADER *Volume, UINT64 Offset) {
  UINT64 VolumeLength = Volume->FvLength;
  if (Offset < FirstFileOffset(Volume) || Offset > VolumeLength ||
      VolumeLength - Offset < sizeof(EFI_FFS_FILE_HEADER)) {
    return FALSE;
  }
  const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)((const UINT8 *)Volume + Offset);
  if (VolumeLength - Offset < FileHeaderSize(File)) {
    return FALSE;
  }
  UINT64 Size = FvFileSize(File);
  return Size >= FileHeaderSize(File) && Size <= VolumeLength - Offset;
}

// The next usable file after Current (or the first when Current is NULL); free space or a damaged header ends
// the walk, and so does a Current that is no file of this volume, whose size would lead anywhere.
static const EFI_FFS_FILE_HEADER *NextFile(const EFI_FIRMWARE_VOLUME_HEADER *Volume,
                                           const EFI_FFS_FILE_HEADER *Current) {
  UINT64 VolumeLength = Volume->FvLength;
  UINT64 Offset = FirstFileOffset(Volume);
  if (Current != nullptr) {
    UINTN At = (UINTN)Current;
    UINTN Base = (UINTN)Volume;
    if (At < Base || !FileFits(Volume, At - Base)) {
      return nullptr;
    }
    Offset = ALIGN_VALUE((UINT64)(At - Base) + FvFileSize(Current), 8);
  }
  UINT8 Erased = (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  while (Offset <= VolumeLength && VolumeLength - Offset >= sizeof(EFI_FFS_FILE_HEADER)) {
    const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)((const UINT8 *)Volume + Offset);
    BOOLEAN Free = TRUE;
    for (UINTN Index = 0; Index < sizeof(EFI_FFS_FILE_HEADER) && Free; Index++) {
      Free = ((const UINT8 *)File)[Index] == Erased;
    }
    if (Free || !FileFits(Volume, Offset)) {
      return nullptr;
    }
    // With erase polarity 1 a state bit is set by clearing it.
    UINT8 State = Erased != 0 ? (UINT8)~File->State : File->State;
    BOOLEAN Usable = (State & EFI_FILE_DATA_VALID) != 0 && (State & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0;
    if (Usable && FileHeaderChecksumIsGood(File)) {
      return File;
    }
    Offset = ALIGN_VALUE(Offset + FvFileSize(File), 8);
  }
  return nullptr;
}

// A handle comes from the caller: every length the walk relies on is checked again, as when it was added.
static const EFI_FIRMWARE_VOLUME_HEADER *RegisteredVolume(const EFI_PEI_FV_HANDLE VolumeHandle) {
  const EFI_FIRMWARE_VOLUME_HEADER *Volume = (const EFI_FIRMWARE_VOLUME_HEADER *)VolumeHandle;
  if (Volume == nullptr || Volume->Signature != EFI_FVH_SIGNATURE || Volume->FvLength > MAX_UINTN ||
      !FvVolumeIsSound(Volume, (UINTN)Volume->FvLength)) {
    return nullptr;
  }
  return Volume;
}

EFI_STATUS FvFindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  const EFI_FIRMWARE_VOLUME_HEADER *Volume = RegisteredVolume(VolumeHandle);
  if (Volume == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)*FileHandle;
  for (File = NextFile(Volume, File); File != nullptr; File = NextFile(Volume, File)) {
    if (File->Type == EFI_FV_FILETYPE_FFS_PAD) {
      continue;
    }
    if (SearchType == EFI_FV_FILETYPE_ALL || File->Type == SearchType) {
      *FileHandle = (EFI_PEI_FILE_HANDLE)File;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                   EFI_PEI_FILE_HANDLE *FileHandle) {
  const EFI_FIRMWARE_VOLUME_HEADER *Volume = RegisteredVolume(VolumeHandle);
  if (FileName == nullptr || Volume == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const EFI_FFS_FILE_HEADER *File = NextFile(Volume, nullptr); File != nullptr; File = NextFile(Volume, File)) {
    if (FoundationGuidEqual(&File->Name, FileName)) {
      *FileHandle = (EFI_PEI_FILE_HANDLE)File;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FvFindSection(EFI_PEI_FILE_HANDLE FileHandle, EFI_SECTION_TYPE SectionType, VOID **SectionData,
                         UINTN *SectionSize) {
  const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)FileHandle;
  if (File == nullptr || SectionData == nullptr || SectionSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Size = FvFileSize(File);
  // Sections are 4-byte aligned from the start of the file data; the header sizes keep that true from the file.
  UINT64 Offset = FileHeaderSize(File);
  while (Offset <= Size && Size - Offset >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    const EFI_COMMON_SECTION_HEADER *Section = (const EFI_COMMON_SECTION_HEADER *)((const UINT8 *)File + Offset);
    UINT64 SectionLength = Section->Size[0] | ((UINT64)Section->Size[1] << 8) | ((UINT64)Section->Size[2] << 16);
    UINTN HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (SectionLength == 0xFFFFFF) {
      if (Size - Offset < HeaderSize + sizeof(UINT32)) {
        return EFI_NOT_FOUND;
      }
      SectionLength = *(const UINT32 *)(Section + 1);
      HeaderSize += sizeof(UINT32);
    }
    if (SectionLength < HeaderSize || SectionLength > Size - Offset) {
      return EFI_NOT_FOUND;
    }
    if (Section->Type == SectionType) {
      *SectionData = (UINT8 *)Section + HeaderSize;
      *SectionSize = (UINTN)(SectionLength - HeaderSize);
      return EFI_SUCCESS;
    }
    Offset = ALIGN_VALUE(Offset + SectionLength, 4);
  }
  return EFI_NOT_FOUND;
}
