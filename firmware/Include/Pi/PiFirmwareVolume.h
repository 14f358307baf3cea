// Firmware volume header and block map in their PI binary layout.
#pragma once

#include "../Base.h"

#define EFI_FVH_SIGNATURE 0x4856465F  // "_FVH"
#define EFI_FVH_REVISION 0x02

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID                                             \
  {                                                                                \
    0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } \
  }

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Continues past this one entry until a zero pair, so HeaderLength, not sizeof, gives the
  // header's size.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength at 32");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature at 40");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength at 48");
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "block map at 56");
