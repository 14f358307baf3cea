// What FatDxe's parts share: a mounted volume with its Simple File System protocol, and an open file on it.
#pragma once

#include <Guid/FileInfo.h>
#include <Library/FatLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

#define FAT_FILE_SYSTEM_SIGNATURE 0x53465446u  // "FTFS"
#define FAT_FILE_SIGNATURE 0x4C495446u         // "FTIL"

typedef struct {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT32 MediaId;
  UINTN OpenFiles;
  FAT_VOLUME Volume;
} FAT_FILE_SYSTEM;

typedef struct {
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;
  FAT_FILE_SYSTEM *FileSystem;
  FAT_LISTED_ENTRY Listed;
  CHAR16 Path[FAT_PATH_CHARS];
  UINT64 Position;
  BOOLEAN Writable;
  FAT_DIRECTORY_CURSOR Cursor;
} FAT_FILE;

#define FAT_FILE_SYSTEM_FROM_PROTOCOL(Protocol) \
  ((FAT_FILE_SYSTEM *)((UINT8 *)(Protocol)-OFFSET_OF(FAT_FILE_SYSTEM, FileSystem)))

extern EFI_GUID gFatFileInfoGuid;
extern EFI_GUID gFatFileSystemInfoGuid;
extern EFI_GUID gFatVolumeLabelGuid;

BOOLEAN FatFileIsDirectory(const FAT_FILE *File);
// A new handle on the volume for the entry; the caller's path is the entry's.
EFI_STATUS FatFileOpenHandle(FAT_FILE_SYSTEM *FileSystem, const FAT_LISTED_ENTRY *Listed, const CHAR16 *Path,
                             BOOLEAN Writable, EFI_FILE_PROTOCOL **Handle);

// GetInfo and SetInfo of the three kinds of information.
EFI_STATUS FatFileGetInfo(FAT_FILE *File, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS FatFileSetInfo(FAT_FILE *File, const EFI_GUID *Type, UINTN BufferSize, const VOID *Buffer);
// The EFI_FILE_INFO of a listed entry, as a directory read returns it.
EFI_STATUS FatFileInfoOf(FAT_FILE_SYSTEM *FileSystem, FAT_LISTED_ENTRY *Listed, UINTN *BufferSize, VOID *Buffer);
