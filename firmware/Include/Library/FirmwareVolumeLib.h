// Walking a firmware volume as PI lays it out: the header's soundness, FFS files and their sections. SEC, the PEI
// core and the DXE core all find their files through it; nothing here needs a foundation.
#pragma once

#include <Base.h>
#include <Pi/PiPeiCis.h>

#define EFI_FVB2_ERASE_POLARITY 0x00000800
#define FFS_ATTRIB_LARGE_FILE 0x01

// Checks the volume header (signature, revision, file system, checksum, block map, extended header) against Size.
BOOLEAN FvVolumeIsSound(const VOID *Volume, UINTN Size);
// The size an FFS file states for itself, header included (the 64-bit extended size of a large file).
UINT64 FvFileSize(const EFI_FFS_FILE_HEADER *File);
// The next file of SearchType (EFI_FV_FILETYPE_ALL: any but pad files) after *FileHandle, or the first when it is
// NULL. The volume is checked again on every call: a handle comes from the caller.
EFI_STATUS FvFindNextFile(EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
// The file of the volume named FileName; its signature is the PEI service's.
EFI_STATUS EFIAPI FvFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                   EFI_PEI_FILE_HANDLE *FileHandle);
// The first section of the type in the file: its data past the header and the data's length.
EFI_STATUS FvFindSection(EFI_PEI_FILE_HANDLE FileHandle, EFI_SECTION_TYPE SectionType, VOID **SectionData,
                         UINTN *SectionSize);
