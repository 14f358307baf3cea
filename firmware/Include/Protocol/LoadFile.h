// The load-file protocols: a device that hands out a file by its device path (EFI_LOAD_FILE2 never as a boot
// option, so BootPolicy is FALSE for it).
#pragma once

#include "../Uefi/UefiSystemTable.h"

// 56EC3091-954C-11D2-8E3F-00A0C969723B
#define EFI_LOAD_FILE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x56EC3091, 0x954C, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
// 4006C0C1-FCB3-403E-996D-4A6C8724E06D
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                               \
  {                                                                                \
    0x4006C0C1, 0xFCB3, 0x403E, { 0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D } \
  }

typedef struct EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE_PROTOCOL;
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;

// With Buffer NULL or *BufferSize too small: EFI_BUFFER_TOO_SMALL and the size the file needs.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
