// The information GetInfo and SetInfo of EFI_FILE_PROTOCOL exchange: a file's EFI_FILE_INFO, its volume's
// EFI_FILE_SYSTEM_INFO and the volume's label alone.
#pragma once

#include "../Uefi/UefiSystemTable.h"

// 09576E92-6D3F-11D2-8E39-00A0C969723B
#define EFI_FILE_INFO_ID                                                           \
  {                                                                                \
    0x09576E92, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
// 09576E93-6D3F-11D2-8E39-00A0C969723B
#define EFI_FILE_SYSTEM_INFO_ID                                                    \
  {                                                                                \
    0x09576E93, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
// DB47D7D3-FE81-11D3-9A35-0090273FC14D
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID                                            \
  {                                                                                \
    0xDB47D7D3, 0xFE81, 0x11D3, { 0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

// Size covers the structure and the NUL-ended FileName after it.
typedef struct {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;
#define SIZE_OF_EFI_FILE_INFO OFFSET_OF(EFI_FILE_INFO, FileName)
static_assert(SIZE_OF_EFI_FILE_INFO == 80, "EFI_FILE_INFO's name starts at 80");

typedef struct {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;
#define SIZE_OF_EFI_FILE_SYSTEM_INFO OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel)
#if defined(__x86_64__)
static_assert(OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "VolumeSize is 8-aligned");
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36, "EFI_FILE_SYSTEM_INFO's label starts at 36");
#endif

typedef struct {
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_VOLUME_LABEL;
