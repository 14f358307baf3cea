// What the FAT library's parts share: the boot sector's layout, the FAT's cache and the chain and slot helpers.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FatLib.h>

#pragma pack(push, 1)
typedef struct {
  UINT8 JumpBoot[3];
  UINT8 OemName[8];
  UINT16 BytesPerSector;
  UINT8 SectorsPerCluster;
  UINT16 ReservedSectors;
  UINT8 NumberOfFats;
  UINT16 RootEntries;
  UINT16 TotalSectors16;
  UINT8 Media;
  UINT16 FatSize16;
  UINT16 SectorsPerTrack;
  UINT16 NumberOfHeads;
  UINT32 HiddenSectors;
  UINT32 TotalSectors32;
} FAT_BPB;

typedef struct {
  UINT8 DriveNumber;
  UINT8 Reserved;
  UINT8 BootSignature;  // 0x29: the serial number and label follow
  UINT32 SerialNumber;
  UINT8 Label[11];
  UINT8 FileSystemType[8];
} FAT_BPB_TAIL;

typedef struct {
  FAT_BPB Bpb;
  UINT32 FatSize32;
  UINT16 ExtendedFlags;  // bit 7: mirroring off, bits 0-3: the active FAT
  UINT16 Version;
  UINT32 RootCluster;
  UINT16 FsInfoSector;
  UINT16 BackupBootSector;
  UINT8 Reserved[12];
  FAT_BPB_TAIL Tail;
} FAT32_BPB;

typedef struct {
  UINT8 Ordinal;  // 1-based, 0x40 on the last (first stored) slot
  UINT16 Name1[5];
  UINT8 Attributes;  // FAT_ATTR_LONG_NAME
  UINT8 Type;
  UINT8 Checksum;
  UINT16 Name2[6];
  UINT16 Cluster;
  UINT16 Name3[2];
} FAT_LONG_NAME_ENTRY;
#pragma pack(pop)

static_assert(sizeof(FAT_BPB) == 36, "the BPB common to every FAT is 36 bytes");
static_assert(sizeof(FAT_BPB_TAIL) == 26, "the BPB's tail is 26 bytes");
static_assert(OFFSET_OF(FAT32_BPB, Tail) == 64, "FAT32's tail starts at 64");
static_assert(sizeof(FAT_LONG_NAME_ENTRY) == 32, "a long-name entry is 32 bytes");

#define FAT_LONG_NAME_LAST 0x40
#define FAT_LONG_NAME_CHARS_PER_SLOT 13
#define FAT_ENTRY_FREE 0xE5
#define FAT_ENTRY_END 0x00
#define FAT_FSINFO_LEAD 0x41615252
#define FAT_FSINFO_STRUCT 0x61417272
#define FAT_FSINFO_TRAIL 0xAA550000
#define FAT_FSINFO_FREE_COUNT 488
#define FAT_FSINFO_NEXT_FREE 492
#define FAT_UNKNOWN 0xFFFFFFFFu

// The disk transfer, refused past the volume's end whatever a caller computed.
EFI_STATUS FatDiskIo(FAT_VOLUME *Volume, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer);
// Reads a directory entry through the directory cache; a write goes to the disk and the cache alike.
EFI_STATUS FatEntryIo(FAT_VOLUME *Volume, BOOLEAN Write, UINT64 Offset, FAT_DIRECTORY_ENTRY *Entry);
// Sets a cluster's FAT entry (every kept copy, at the next flush of the cache).
EFI_STATUS FatSetEntry(FAT_VOLUME *Volume, UINT32 Cluster, UINT32 Value);
UINT32 FatEndOfChain(const FAT_VOLUME *Volume);
BOOLEAN FatIsCluster(const FAT_VOLUME *Volume, UINT32 Cluster);
UINT64 FatClusterOffset(const FAT_VOLUME *Volume, UINT32 Cluster);
// A free cluster, marked as the end of a chain, zeroed when asked.
EFI_STATUS FatAllocateCluster(FAT_VOLUME *Volume, BOOLEAN Zero, UINT32 *Cluster);
// Frees the chain from First, bounded by the cluster count.
EFI_STATUS FatFreeChain(FAT_VOLUME *Volume, UINT32 First);
// The cluster at Index of the node's chain (its cache kept); EFI_NOT_FOUND past the chain's end.
EFI_STATUS FatClusterAt(FAT_VOLUME *Volume, FAT_NODE *Node, UINT32 Index, UINT32 *Cluster);
// Appends Count clusters (zeroed when asked) to the node's chain; the first sets the node's first cluster.
EFI_STATUS FatExtendChain(FAT_VOLUME *Volume, FAT_NODE *Node, UINT32 Count, BOOLEAN Zero);
// The byte offset of the directory's entry at Cursor->Index, moving Cursor->Cluster into the cluster that holds
// it (the cursor advances one entry at a time). EFI_NOT_FOUND past the directory's last entry.
EFI_STATUS FatDirectorySlot(FAT_VOLUME *Volume, const FAT_NODE *Directory, FAT_DIRECTORY_CURSOR *Cursor,
                            UINT64 *Offset);
VOID FatStamp(FAT_VOLUME *Volume, UINT16 *Date, UINT16 *Time);
VOID FatNodeFromEntry(const FAT_VOLUME *Volume, const FAT_NODE *Directory, const FAT_DIRECTORY_ENTRY *Entry,
                      UINT64 Offset, UINT32 Index, FAT_NODE *Node);
CHAR16 FatUpcase(CHAR16 Char);
// Zeros to write from: gaps, new clusters.
extern const UINT8 mFatZeros[512];
// A character an 8.3 name may hold as it is.
BOOLEAN FatIsShortNameCharacter(CHAR16 Char);
