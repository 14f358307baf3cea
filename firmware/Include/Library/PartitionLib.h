// A disk's partitions, read through a small block interface: GPT (its protective MBR, the primary header and its
// entries, the backup header at the disk's last block when the primary is damaged) and MBR (four primary entries),
// and byte-offset transfers over whole blocks, as Disk I/O serves them.
#pragma once

#include "../Base.h"

// Reads or writes Count whole blocks from Lba; Buffer meets the disk's IoAlign.
typedef EFI_STATUS (*PARTITION_BLOCK_IO)(VOID *Context, BOOLEAN Write, UINT64 Lba, UINTN Count, VOID *Buffer);

typedef struct {
  VOID *Context;
  PARTITION_BLOCK_IO Transfer;
  UINT32 BlockSize;  // 512 to 4096, a power of two
  UINT32 IoAlign;    // 0 or 1: any address
  UINT64 LastBlock;
  // One block of the disk's alignment, owned by the caller: the partition scan and the unaligned heads and tails of
  // byte transfers go through it.
  VOID *Bounce;
} PARTITION_DISK;

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B: the EFI system partition's type, and the marker protocol (NULL interface)
// on its handle.
#define EFI_PART_TYPE_EFI_SYSTEM_PART_GUID                                         \
  {                                                                                \
    0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } \
  }
#define PARTITION_MBR_TYPE_EFI_SYSTEM 0xEF
#define PARTITION_MBR_TYPE_GPT_PROTECTIVE 0xEE

// The hard drive device path node's MBRType and SignatureType.
#define PARTITION_SCHEME_MBR 0x01
#define PARTITION_SCHEME_GPT 0x02
#define PARTITION_SIGNATURE_NONE 0x00
#define PARTITION_SIGNATURE_MBR 0x01
#define PARTITION_SIGNATURE_GUID 0x02

#define PARTITION_NAME_CHARS 36
// The GPT entries read at most, as many as the 16 KiB array UEFI requires room for, four times over.
#define PARTITION_GPT_MAX_ENTRIES 512

typedef struct {
  UINT32 Number;  // 1-based: the entry's index in the GPT array, or the MBR slot
  UINT64 StartLba;
  UINT64 Blocks;
  UINT8 Scheme;         // PARTITION_SCHEME_*
  UINT8 SignatureType;  // PARTITION_SIGNATURE_*
  UINT8 Signature[16];  // GPT: the unique partition GUID; MBR: the disk signature in the first four bytes
  EFI_GUID TypeGuid;    // GPT only
  UINT8 OsType;         // MBR only
  BOOLEAN SystemPartition;
  UINT64 Attributes;                      // GPT only
  CHAR16 Name[PARTITION_NAME_CHARS + 1];  // GPT only; always ended by a NUL
} PARTITION_ENTRY;

typedef VOID (*PARTITION_FOUND)(VOID *Context, const PARTITION_ENTRY *Entry);

// How a disk's table was found.
typedef enum {
  PartitionTableNone,
  PartitionTableMbr,
  PartitionTableGpt,
  PartitionTableGptBackup,  // the primary header or its entries are damaged; the backup's were used
} PARTITION_TABLE;

// Calls Found for each partition of the disk, in table order. EFI_SUCCESS with *Table the table read;
// EFI_NOT_FOUND for a disk without a table (none reported); EFI_VOLUME_CORRUPTED for a protective MBR whose GPT
// headers are both damaged, or an MBR whose entries overlap or leave the disk (none reported; a message on the
// debug console says why); a Transfer error as it came.
EFI_STATUS PartitionScan(const PARTITION_DISK *Disk, PARTITION_TABLE *Table, PARTITION_FOUND Found, VOID *Context);

// Reads (Write FALSE) or writes Size bytes at byte Offset: whole blocks straight to and from Buffer when it meets
// the alignment, the rest through the bounce block (a write's partial blocks read, merged and written back).
// EFI_INVALID_PARAMETER past the last block.
EFI_STATUS PartitionDiskTransfer(const PARTITION_DISK *Disk, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer);
