// The loaded-image protocol that the foundation installs on every image handle.
#pragma once

#include "../Uefi/UefiSystemTable.h"

// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                             \
  {                                                                                \
    0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }

// BC62157E-3E33-4FEC-9920-2D3B36D750DF: the device path the image was loaded from (NULL from a buffer alone).
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID                                 \
  {                                                                                \
    0xBC62157E, 0x3E33, 0x4FEC, { 0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF } \
  }

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

typedef struct {
  // A 4-byte field before a pointer, so on X64 four bytes of padding follow it.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  // Path of the file relative to DeviceHandle, not a full path from the root.
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Size in bytes, not characters. LoadOptions is binary data and need not end in a NUL.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Writable: a driver that can be unloaded puts its unload routine here.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

#if defined(__x86_64__)
// Checked for X64 alone because the numbers assume 8-byte pointers. LoadOptionsSize is at 8 + 5 *
// 8 = 48, and its own padding puts LoadOptions at 56.
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8, "ParentHandle");
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "LoadOptionsSize");
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "ImageBase");
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72, "ImageSize");
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80, "ImageCodeType");
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "Unload");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL is 96 bytes on X64");
#endif
