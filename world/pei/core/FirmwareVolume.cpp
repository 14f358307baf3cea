// Firmware volumes and FFS files as PI lays them out: the volume header, 8-byte-aligned files, 4-byte-aligned
// sections. Nothing here trusts a length before checking that it stays inside the volume or file.
#include "PeiCore.h"

static const EFI_GUID mFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;

typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} FV_EXT_HEADER;
static_assert(sizeof(FV_EXT_HEADER) == 20, "volume extended header is 20 bytes");

BOOLEAN PeiCoreVolumeIsSound(const VOID *Volume, UINTN Size) {
  if (Volume == nullptr || Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    return FALSE;
  }
  const EFI_FIRMWARE_VOLUME_HEADER *Header = (const EFI_FIRMWARE_VOLUME_HEADER *)Volume;
  if (Header->Signature != EFI_FVH_SIGNATURE || Header->Revision != EFI_FVH_REVISION ||
      !PeiCoreGuidEqual(&Header->FileSystemGuid, &mFileSystem2Guid)) {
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
  // The block map must end with its {0, 0} entry inside the header and describe the whole volume.
  UINT64 Mapped = 0;
  const EFI_FV_BLOCK_MAP_ENTRY *Entry = Header->BlockMap;
  for (;; Entry++) {
    if ((const UINT8 *)(Entry + 1) > (const UINT8 *)Volume + Header->HeaderLength) {
      return FALSE;
    }
    if (Entry->NumBlocks == 0 && Entry->Length == 0) {
      break;
    }
    Mapped += (UINT64)Entry->NumBlocks * Entry->Length;
  }
  return Mapped == Header->FvLength;
}

static UINTN FileSize(const EFI_FFS_FILE_HEADER *File) {
  if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    return *(const UINT32 *)(File + 1);
  }
  return File->Size[0] | ((UINTN)File->Size[1] << 8) | ((UINTN)File->Size[2] << 16);
}

static UINTN FileHeaderSize(const EFI_FFS_FILE_HEADER *File) {
  return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER) + 8 : sizeof(EFI_FFS_FILE_HEADER);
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

static UINTN FirstFileOffset(const EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  if (Volume->ExtHeaderOffset != 0 && Volume->ExtHeaderOffset + sizeof(FV_EXT_HEADER) <= Volume->FvLength) {
    const FV_EXT_HEADER *Ext = (const FV_EXT_HEADER *)((const UINT8 *)Volume + Volume->ExtHeaderOffset);
    return ALIGN_VALUE((UINTN)Volume->ExtHeaderOffset + Ext->ExtHeaderSize, 8);
  }
  return ALIGN_VALUE((UINTN)Volume->HeaderLength, 8);
}

// The next usable file after Current (or the first when Current is NULL); free space or a damaged header ends
// the walk.
static const EFI_FFS_FILE_HEADER *NextFile(const EFI_FIRMWARE_VOLUME_HEADER *Volume, const EFI_FFS_FILE_HEADER *Current) {
  UINT64 VolumeLength = Volume->FvLength;
  UINT64 Offset = Current == nullptr ? FirstFileOffset(Volume)
                                     : ALIGN_VALUE((UINT64)((const UINT8 *)Current - (const UINT8 *)Volume) + FileSize(Current), 8);
  UINT8 Erased = (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= VolumeLength) {
    const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)((const UINT8 *)Volume + Offset);
    BOOLEAN Free = TRUE;
    for (UINTN Index = 0; Index < sizeof(EFI_FFS_FILE_HEADER) && Free; Index++) {
      Free = ((const UINT8 *)File)[Index] == Erased;
    }
    if (Free) {
      return nullptr;
    }
    if (Offset + FileHeaderSize(File) > VolumeLength) {
      return nullptr;
    }
    UINT64 Size = FileSize(File);
    if (Size < FileHeaderSize(File) || Offset + Size > VolumeLength) {
      return nullptr;
    }
    // With erase polarity 1 a state bit is set by clearing it.
    UINT8 State = Erased != 0 ? (UINT8)~File->State : File->State;
    BOOLEAN Usable = (State & EFI_FILE_DATA_VALID) != 0 && (State & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0;
    if (Usable && FileHeaderChecksumIsGood(File)) {
      return File;
    }
    Offset = ALIGN_VALUE(Offset + Size, 8);
  }
  return nullptr;
}

static const EFI_FIRMWARE_VOLUME_HEADER *RegisteredVolume(const EFI_PEI_FV_HANDLE VolumeHandle) {
  const EFI_FIRMWARE_VOLUME_HEADER *Volume = (const EFI_FIRMWARE_VOLUME_HEADER *)VolumeHandle;
  if (Volume == nullptr || Volume->Signature != EFI_FVH_SIGNATURE) {
    return nullptr;
  }
  return Volume;
}

EFI_STATUS EFIAPI PeiCoreFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                        EFI_PEI_FV_HANDLE *VolumeHandle) {
  PEI_CORE_INSTANCE *Core = PeiCoreFromServices(PeiServices);
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= Core->VolumeCount) {
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = (EFI_PEI_FV_HANDLE)Core->Volumes[Instance];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCoreFindNextFile(const EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                      EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  (VOID) PeiServices;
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

EFI_STATUS EFIAPI PeiCoreFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                        EFI_PEI_FILE_HANDLE *FileHandle) {
  const EFI_FIRMWARE_VOLUME_HEADER *Volume = RegisteredVolume(VolumeHandle);
  if (FileName == nullptr || Volume == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const EFI_FFS_FILE_HEADER *File = NextFile(Volume, nullptr); File != nullptr; File = NextFile(Volume, File)) {
    if (PeiCoreGuidEqual(&File->Name, FileName)) {
      *FileHandle = (EFI_PEI_FILE_HANDLE)File;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCoreFindSection(EFI_PEI_FILE_HANDLE FileHandle, EFI_SECTION_TYPE SectionType, VOID **SectionData,
                              UINTN *SectionSize) {
  const EFI_FFS_FILE_HEADER *File = (const EFI_FFS_FILE_HEADER *)FileHandle;
  if (File == nullptr || SectionData == nullptr || SectionSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = FileSize(File);
  // Sections are 4-byte aligned from the start of the file data; the header sizes keep that true from the file.
  UINTN Offset = FileHeaderSize(File);
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= Size) {
    const EFI_COMMON_SECTION_HEADER *Section = (const EFI_COMMON_SECTION_HEADER *)((const UINT8 *)File + Offset);
    UINTN SectionLength = Section->Size[0] | ((UINTN)Section->Size[1] << 8) | ((UINTN)Section->Size[2] << 16);
    UINTN HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (SectionLength == 0xFFFFFF) {
      if (Offset + HeaderSize + sizeof(UINT32) > Size) {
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
      *SectionSize = SectionLength - HeaderSize;
      return EFI_SUCCESS;
    }
    Offset = ALIGN_VALUE(Offset + SectionLength, 4);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCoreFindSectionData(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  (VOID) PeiServices;
  if (SectionData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = 0;
  return PeiCoreFindSection(FileHandle, SectionType, SectionData, &Size);
}
