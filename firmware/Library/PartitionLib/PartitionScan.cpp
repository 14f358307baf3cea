// The partition table of a disk: a protective MBR leads to the GPT (the primary header at LBA 1, the backup at the
// last block when the primary or its entries fail their checks), any other MBR to its four primary entries. Every
// field read from the disk is checked before it is used; a table that fails is refused with a message.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FlashVariableLib.h>
#include <Library/PartitionLib.h>

#pragma pack(push, 1)
typedef struct {
  UINT8 BootIndicator;
  UINT8 StartChs[3];
  UINT8 OsType;
  UINT8 EndChs[3];
  UINT32 StartingLba;
  UINT32 SizeInLba;
} MBR_PARTITION_RECORD;

// Packing matters here: the fields before the records end at byte 446, and natural alignment of
// the 32-bit LBAs would push the records to 448.
typedef struct {
  UINT8 BootCode[440];
  UINT32 DiskSignature;
  UINT16 Unknown;
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;
} MASTER_BOOT_RECORD;

// Without packing, the 64-bit fields would round the size up to 96. HeaderSize on the disk may
// exceed these 92 bytes, so the CRC is taken over the block and not over this struct.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 HeaderCrc32;
  UINT32 Reserved;
  UINT64 MyLba;
  UINT64 AlternateLba;
  UINT64 FirstUsableLba;
  UINT64 LastUsableLba;
  EFI_GUID DiskGuid;
  UINT64 PartitionEntryLba;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCrc32;
} GPT_HEADER;

typedef struct {
  EFI_GUID PartitionTypeGuid;
  EFI_GUID UniquePartitionGuid;
  UINT64 StartingLba;
  UINT64 EndingLba;
  UINT64 Attributes;
  CHAR16 PartitionName[PARTITION_NAME_CHARS];
} GPT_ENTRY;
#pragma pack(pop)

static_assert(sizeof(MBR_PARTITION_RECORD) == 16, "an MBR partition record is 16 bytes");
static_assert(sizeof(MASTER_BOOT_RECORD) == 512, "the MBR is one 512-byte sector");
static_assert(OFFSET_OF(MASTER_BOOT_RECORD, Partition) == 446, "the MBR's records start at 446");
static_assert(sizeof(GPT_HEADER) == 92, "the GPT header is 92 bytes");
static_assert(OFFSET_OF(GPT_HEADER, PartitionEntryLba) == 72, "PartitionEntryLBA");
static_assert(sizeof(GPT_ENTRY) == 128, "a GPT entry is 128 bytes");

#define MBR_SIGNATURE 0xAA55
#define GPT_HEADER_SIGNATURE 0x5452415020494645ULL  // "EFI PART"
#define MBR_TYPE_EXTENDED 0x05
#define MBR_TYPE_EXTENDED_LBA 0x0F
#define MBR_TYPE_EXTENDED_LINUX 0x85

static const EFI_GUID mEspGuid = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;

// Each call overwrites Disk->Bounce, so whatever is still needed from one block must be copied out
// before the next is read.
static EFI_STATUS ReadBlock(const PARTITION_DISK *Disk, UINT64 Lba) {
  return Disk->Transfer(Disk->Context, FALSE, Lba, 1, Disk->Bounce);
}

// The header at Lba, copied to *Header when its signature, size, CRC, own LBA, usable range and entry array all
// hold; the entries' CRC is checked by the caller, which reads them.
static EFI_STATUS ReadGptHeader(const PARTITION_DISK *Disk, UINT64 Lba, GPT_HEADER *Header) {
  EFI_STATUS Status = ReadBlock(Disk, Lba);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The copy is taken before the CRC field is zeroed in the bounce block, so Header keeps the
  // stored value for the comparison.
  MemCopy(Header, Disk->Bounce, sizeof(*Header));
  // HeaderSize decides how many bytes the CRC reads from the bounce block, so it is held to one
  // block before it is used.
  if (Header->Signature != GPT_HEADER_SIGNATURE || Header->HeaderSize < sizeof(GPT_HEADER) ||
      Header->HeaderSize > Disk->BlockSize) {
    DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: no GPT header at LBA 0x%lx\n", Lba));
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 *Bytes = (UINT8 *)Disk->Bounce;
  // The header's CRC is defined with its own field counted as zero.
  MemZero(Bytes + OFFSET_OF(GPT_HEADER, HeaderCrc32), sizeof(UINT32));
  if (FlashVariableCrc32(0, Bytes, Header->HeaderSize) != Header->HeaderCrc32) {
    DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: the GPT header at LBA 0x%lx fails its CRC\n", Lba));
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 EntrySize = Header->SizeOfPartitionEntry;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, 32 blocks of 512. The
  // product is 64-bit because neither factor has been checked yet.
  const UINT64 ArrayBlocks =
      ((UINT64)Header->NumberOfPartitionEntries * EntrySize + Disk->BlockSize - 1) / Disk->BlockSize;
  const UINT64 ArrayLba = Header->PartitionEntryLba;
  // Entries of 128 << n bytes no larger than a block never straddle two blocks.
  BOOLEAN Good = Header->MyLba == Lba && Header->FirstUsableLba <= Header->LastUsableLba &&
                 Header->LastUsableLba < Disk->LastBlock && Header->FirstUsableLba > 1 && EntrySize >= 128 &&
                 EntrySize <= Disk->BlockSize && (EntrySize & (EntrySize - 1)) == 0 &&
                 Header->NumberOfPartitionEntries <= PARTITION_GPT_MAX_ENTRIES && ArrayLba >= 2 &&
                 ArrayLba <= Disk->LastBlock && ArrayBlocks <= Disk->LastBlock - ArrayLba &&
                 (ArrayLba + ArrayBlocks <= Header->FirstUsableLba || ArrayLba > Header->LastUsableLba);
  // MyLba must match the block read, so a header copied to another place is refused. The array
  // must end before the last block, which belongs to the backup header, and lie wholly before or
  // wholly after the usable range. Its length is compared by subtraction, so a huge ArrayLba
  // cannot wrap the sum.
  if (!Good) {
    DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: the GPT header at LBA 0x%lx has fields out of range\n", Lba));
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// Walks the header's entry array block by block: with Found NULL, checks its CRC; otherwise reports each used
// entry that lies in the usable range.
static EFI_STATUS WalkGptEntries(const PARTITION_DISK *Disk, const GPT_HEADER *Header, PARTITION_FOUND Found,
                                 VOID *Context) {
  // ReadGptHeader has bounded the entry size, so this is at least 1. With 512-byte blocks and
  // 128-byte entries it is 4, and Index 6 is found in the array's second block at byte 256.
  const UINT32 PerBlock = Disk->BlockSize / Header->SizeOfPartitionEntry;
  UINT32 Crc = 0;
  for (UINT32 Index = 0; Index < Header->NumberOfPartitionEntries; Index++) {
    if (Index % PerBlock == 0) {
      EFI_STATUS Status = ReadBlock(Disk, Header->PartitionEntryLba + Index / PerBlock);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    const UINT8 *Bytes = (const UINT8 *)Disk->Bounce + (Index % PerBlock) * Header->SizeOfPartitionEntry;
    if (Found == nullptr) {
      // Each result seeds the next call, so one running CRC covers the whole array, unused entries
      // and bytes beyond the first 128 of a larger entry included.
      Crc = FlashVariableCrc32(Crc, Bytes, Header->SizeOfPartitionEntry);
      continue;
    }
    GPT_ENTRY Entry;
    MemCopy(&Entry, Bytes, sizeof(Entry));
    static const EFI_GUID Unused = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    if (GuidIsEqual(&Entry.PartitionTypeGuid, &Unused)) {
      continue;
    }
    // An entry that passes has its start no later than its end, so the block count below cannot
    // wrap. A bad one is dropped alone and the walk goes on.
    if (Entry.StartingLba > Entry.EndingLba || Entry.StartingLba < Header->FirstUsableLba ||
        Entry.EndingLba > Header->LastUsableLba) {
      DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: GPT entry %u lies outside the usable blocks; skipped\n", Index + 1));
      continue;
    }
    PARTITION_ENTRY Partition;
    MemZero(&Partition, sizeof(Partition));
    // Numbers follow the slot, not the count of used entries: with slots 0 and 2 in use, the
    // partitions are 1 and 3.
    Partition.Number = Index + 1;
    Partition.StartLba = Entry.StartingLba;
    // EndingLba is inclusive: 2048 to 4095 is 2048 blocks.
    Partition.Blocks = Entry.EndingLba - Entry.StartingLba + 1;
    Partition.Scheme = PARTITION_SCHEME_GPT;
    Partition.SignatureType = PARTITION_SIGNATURE_GUID;
    MemCopy(Partition.Signature, &Entry.UniquePartitionGuid, sizeof(EFI_GUID));
    Partition.TypeGuid = Entry.PartitionTypeGuid;
    Partition.SystemPartition = GuidIsEqual(&Entry.PartitionTypeGuid, &mEspGuid);
    Partition.Attributes = Entry.Attributes;
    MemCopy(Partition.Name, Entry.PartitionName, sizeof(Entry.PartitionName));
    // Partition lives only for this turn of the loop, so Found must copy what it keeps. Found must
    // also leave Disk->Bounce as it is, since the next entry may come from the same block.
    Found(Context, &Partition);
  }
  if (Found == nullptr && Crc != Header->PartitionEntryArrayCrc32) {
    DEBUG(
        (DEBUG_LEVEL_ERROR, "PartitionScan: the GPT entries at LBA 0x%lx fail their CRC\n", Header->PartitionEntryLba));
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// The array is read twice, first for its CRC and then to report, so Found is not called for an
// array that failed the check.
static EFI_STATUS ScanGpt(const PARTITION_DISK *Disk, PARTITION_TABLE *Table, PARTITION_FOUND Found, VOID *Context) {
  GPT_HEADER Header;
  EFI_STATUS Status = ReadGptHeader(Disk, 1, &Header);
  if (Status == EFI_SUCCESS) {
    Status = WalkGptEntries(Disk, &Header, nullptr, nullptr);
  }
  *Table = PartitionTableGpt;
  // Only damaged contents lead to the backup; a failed read is returned as it is. The backup is
  // sought at the disk's last block and not through AlternateLba, as the primary header may be the
  // damaged part.
  if (Status == EFI_VOLUME_CORRUPTED) {
    Status = ReadGptHeader(Disk, Disk->LastBlock, &Header);
    if (Status == EFI_SUCCESS) {
      Status = WalkGptEntries(Disk, &Header, nullptr, nullptr);
    }
    if (Status == EFI_VOLUME_CORRUPTED) {
      DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: both GPT headers are damaged; the disk is refused\n"));
    } else if (Status == EFI_SUCCESS) {
      DEBUG((DEBUG_LEVEL_INFO, "PartitionScan: the primary GPT is damaged; using the backup\n"));
    }
    *Table = PartitionTableGptBackup;
  }
  // *Table already names the GPT tried last, even on failure, so the status has to be looked at
  // first.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return WalkGptEntries(Disk, &Header, Found, Context);
}

static BOOLEAN IsExtended(UINT8 OsType) {
  return OsType == MBR_TYPE_EXTENDED || OsType == MBR_TYPE_EXTENDED_LBA || OsType == MBR_TYPE_EXTENDED_LINUX;
}

EFI_STATUS PartitionScan(const PARTITION_DISK *Disk, PARTITION_TABLE *Table, PARTITION_FOUND Found, VOID *Context) {
  *Table = PartitionTableNone;
  // At least 512 bytes per block lets the whole MBR be copied from one block, and three blocks
  // keep the primary GPT header apart from the backup.
  if (Disk->BlockSize < 512 || Disk->BlockSize > 4096 || (Disk->BlockSize & (Disk->BlockSize - 1)) != 0 ||
      Disk->LastBlock < 2) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = ReadBlock(Disk, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MASTER_BOOT_RECORD Mbr;
  MemCopy(&Mbr, Disk->Bounce, sizeof(Mbr));
  if (Mbr.Signature != MBR_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Any = FALSE;
  for (UINTN Index = 0; Index < 4; Index++) {
    // A protective record in any of the four slots decides for the GPT, and the MBR range and
    // overlap checks below are then not run on the other records.
    if (Mbr.Partition[Index].OsType == PARTITION_MBR_TYPE_GPT_PROTECTIVE) {
      return ScanGpt(Disk, Table, Found, Context);
    }
    Any = Any || (Mbr.Partition[Index].OsType != 0 && Mbr.Partition[Index].SizeInLba != 0);
  }
  if (!Any) {
    return EFI_NOT_FOUND;
  }
  // Every used record must lie on the disk and apart from the others, or none is trusted: a boot sector without a
  // table (a whole-disk file system) fails here.
  for (UINTN Index = 0; Index < 4; Index++) {
    const MBR_PARTITION_RECORD *Record = &Mbr.Partition[Index];
    if (Record->OsType == 0 || Record->SizeInLba == 0) {
      continue;
    }
    // The sum is 64-bit because start and size can together pass 32 bits. End is the first block
    // after the partition, hence the comparison with LastBlock + 1.
    UINT64 End = (UINT64)Record->StartingLba + Record->SizeInLba;
    BOOLEAN Good = Record->StartingLba != 0 && End <= Disk->LastBlock + 1 &&
                   (Record->BootIndicator == 0 || Record->BootIndicator == 0x80);
    // Each record is compared with the earlier ones only, which covers each pair once. Ranges that
    // merely touch are accepted: 2048 blocks from 2048 end at 4096, where the next may start.
    for (UINTN Other = 0; Good && Other < Index; Other++) {
      const MBR_PARTITION_RECORD *Earlier = &Mbr.Partition[Other];
      if (Earlier->OsType != 0 && Earlier->SizeInLba != 0 &&
          Record->StartingLba < (UINT64)Earlier->StartingLba + Earlier->SizeInLba && Earlier->StartingLba < End) {
        Good = FALSE;
      }
    }
    if (!Good) {
      DEBUG((DEBUG_LEVEL_ERROR, "PartitionScan: MBR entry %u leaves the disk or overlaps another; no MBR\n",
             (UINT32)Index + 1));
      return EFI_VOLUME_CORRUPTED;
    }
  }
  *Table = PartitionTableMbr;
  // Reporting waits for a loop of its own, so Found is not called until all four records have
  // passed. A table holding only an extended partition succeeds without reporting anything.
  for (UINTN Index = 0; Index < 4; Index++) {
    const MBR_PARTITION_RECORD *Record = &Mbr.Partition[Index];
    // Logical partitions inside an extended one are not followed; the container itself is no volume.
    if (Record->OsType == 0 || Record->SizeInLba == 0 || IsExtended(Record->OsType)) {
      continue;
    }
    PARTITION_ENTRY Partition;
    MemZero(&Partition, sizeof(Partition));
    Partition.Number = (UINT32)Index + 1;
    Partition.StartLba = Record->StartingLba;
    Partition.Blocks = Record->SizeInLba;
    Partition.Scheme = PARTITION_SCHEME_MBR;
    Partition.SignatureType = PARTITION_SIGNATURE_MBR;
    // Fills just the first four bytes; the rest stay zero from MemZero. The partitions of one disk
    // share this signature, so Number is what tells them apart.
    MemCopy(Partition.Signature, &Mbr.DiskSignature, sizeof(Mbr.DiskSignature));
    Partition.OsType = Record->OsType;
    Partition.SystemPartition = Record->OsType == PARTITION_MBR_TYPE_EFI_SYSTEM;
    Found(Context, &Partition);
  }
  return EFI_SUCCESS;
}
