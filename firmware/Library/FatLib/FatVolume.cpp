// A FAT volume's boot sector, FSInfo and the FAT itself: the geometry checked before any of it is used, the FAT's
// entries read through a one-sector cache and written back to every copy, chains walked no further than the
// volume has clusters.
#include "FatInternal.h"

// Mounts a FAT12, FAT16 or FAT32 volume and manages its cluster chains. FatMount fills in the
// geometry the other functions compute with, so it must succeed before they are used; from then on
// transfers go through FatDiskIo, which keeps them inside the volume. FatGetEntry and FatSetEntry
// work on one cached FAT sector, and walking, allocating, extending and freeing chains build on
// them. A changed FAT sector may stay in memory until another one is needed or FatFlush runs.
// Directory entries have a cache of their own, which FatEntryIo writes through.
static UINT32 Log2(UINT32 Value) {
  UINT32 Shift = 0;
  while ((1u << Shift) < Value) {
    Shift++;
  }
  return Shift;
}

static BOOLEAN IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

static EFI_STATUS Corrupted(const CHAR8 *Why) {
  DEBUG((DEBUG_LEVEL_ERROR, "FatMount: %a; the volume is refused\n", Why));
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FatDiskIo(FAT_VOLUME *Volume, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer) {
  // Size is compared with what is left behind Offset because the sum Offset + Size could wrap and
  // seem to fit.
  if (Offset > Volume->TotalBytes || Size > Volume->TotalBytes - Offset) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a transfer at 0x%lx leaves the volume\n", Offset));
    return EFI_VOLUME_CORRUPTED;
  }
  if (Write && Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  return Volume->Disk.Io(Volume->Disk.Context, Write, Offset, Size, Buffer);
}

EFI_STATUS FatMount(FAT_VOLUME *Volume, const FAT_DISK *Disk) {
  MemZero(Volume, sizeof(*Volume));
  Volume->Disk = *Disk;
  // No sector starts at ~0, so the first lookup in either cache goes to the disk.
  Volume->CacheOffset = ~0ULL;
  Volume->DirectoryCacheOffset = ~0ULL;
  if (Disk->Size < 512) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Sector[512];
  // TotalBytes is still 0 and FatDiskIo would refuse every read, so the disk is called directly.
  EFI_STATUS Status = Disk->Io(Disk->Context, FALSE, 0, sizeof(Sector), Sector);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FAT32_BPB Bpb;
  MemCopy(&Bpb, Sector, sizeof(Bpb));
  // A sector without the jump or the 55 AA signature is reported as unsupported, not as a damaged
  // FAT volume; bad fields found after this point count as corruption.
  if ((Bpb.Bpb.JumpBoot[0] != 0xEB && Bpb.Bpb.JumpBoot[0] != 0xE9) || Sector[510] != 0x55 || Sector[511] != 0xAA) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 SectorSize = Bpb.Bpb.BytesPerSector;
  if (SectorSize < 512 || SectorSize > FAT_SECTOR_MAX || !IsPowerOfTwo(SectorSize)) {
    return Corrupted("the sector size is not 512 to 4096 bytes");
  }
  if (!IsPowerOfTwo(Bpb.Bpb.SectorsPerCluster) || SectorSize * Bpb.Bpb.SectorsPerCluster > 65536) {
    return Corrupted("the cluster size is no power of two up to 64 KiB");
  }
  if (Bpb.Bpb.ReservedSectors == 0 || Bpb.Bpb.NumberOfFats == 0 || Bpb.Bpb.NumberOfFats > 4) {
    return Corrupted("no reserved sectors, or no FAT, or more than four");
  }
  // FAT32 is recognised by its zero 16-bit FAT size, not by the cluster count, so a FAT32 layout
  // with few clusters remains FAT32.
  const BOOLEAN Fat32 = Bpb.Bpb.FatSize16 == 0;
  const UINT64 FatSectors = Fat32 ? Bpb.FatSize32 : Bpb.Bpb.FatSize16;
  const UINT64 TotalSectors = Bpb.Bpb.TotalSectors16 != 0 ? Bpb.Bpb.TotalSectors16 : Bpb.Bpb.TotalSectors32;
  // The root directory region is rounded up to whole sectors. With 512-byte sectors, 1 reserved
  // sector, 2 FATs of 32 sectors and 512 root entries, it takes 32 sectors and the data begins at
  // sector 1 + 64 + 32 = 97.
  const UINT64 RootSectors = ((UINT64)Bpb.Bpb.RootEntries * 32 + SectorSize - 1) / SectorSize;
  const UINT64 DataSector = Bpb.Bpb.ReservedSectors + Bpb.Bpb.NumberOfFats * FatSectors + RootSectors;
  if (FatSectors == 0 || (Fat32 && Bpb.Bpb.RootEntries != 0) || (!Fat32 && Bpb.Bpb.RootEntries == 0)) {
    return Corrupted("the FAT size and root directory do not match one FAT type");
  }
  // This also keeps the subtraction in the cluster count from wrapping.
  if (TotalSectors <= DataSector) {
    return Corrupted("the volume ends before its data area");
  }
  Volume->BytesPerSector = SectorSize;
  Volume->ClusterSize = SectorSize * Bpb.Bpb.SectorsPerCluster;
  Volume->ClusterShift = Log2(Volume->ClusterSize);
  Volume->TotalBytes = TotalSectors * SectorSize;
  if (Volume->TotalBytes > Disk->Size) {
    return Corrupted("the volume is larger than its disk (a truncated image?)");
  }
  // Trailing sectors that do not fill a cluster are left out by the division.
  const UINT64 Clusters = (TotalSectors - DataSector) / Bpb.Bpb.SectorsPerCluster;
  if (Clusters == 0) {
    return Corrupted("the volume has no clusters");
  }
  if (Fat32) {
    Volume->FatBits = 32;
  } else if (Clusters < 4085) {
    Volume->FatBits = 12;
  } else if (Clusters < 65525) {
    Volume->FatBits = 16;
  } else {
    return Corrupted("a FAT12/16 boot sector with a FAT32 cluster count");
  }
  // The highest cluster number is Clusters + 1, so this limit keeps it at 0x0FFFFFF4 or below,
  // clear of the bad-cluster and end-of-chain values.
  if (Clusters > 0x0FFFFFF5 - 2) {
    return Corrupted("more clusters than FAT32 numbers");
  }
  Volume->ClusterCount = (UINT32)Clusters;
  // A FAT12 table of one 512-byte sector has 4096 bits, room for 341 entries and so for at most
  // 339 clusters.
  Volume->FatBytes = FatSectors * SectorSize;
  // Every cluster, and the two reserved entries, must have its entry.
  if ((Volume->FatBytes * 8) / Volume->FatBits < Clusters + 2) {
    return Corrupted("the FAT is too small for the clusters");
  }
  Volume->NumberOfFats = Bpb.Bpb.NumberOfFats;
  Volume->Mirrored = TRUE;
  Volume->FatOffset = (UINT64)Bpb.Bpb.ReservedSectors * SectorSize;
  Volume->RootOffset = (Bpb.Bpb.ReservedSectors + Bpb.Bpb.NumberOfFats * FatSectors) * SectorSize;
  Volume->RootEntries = Bpb.Bpb.RootEntries;
  Volume->DataOffset = DataSector * SectorSize;
  Volume->FreeCount = FAT_UNKNOWN;
  Volume->NextFree = 2;
  // FAT32 has further fields before the tail, which moves it from byte 36 to byte 64 of the boot
  // sector.
  const FAT_BPB_TAIL *Tail = (const FAT_BPB_TAIL *)(Sector + (Fat32 ? 64 : 36));
  if (Tail->BootSignature == 0x29) {
    MemCopy(Volume->Label, Tail->Label, sizeof(Volume->Label));
    Volume->SerialNumber = LoadUnaligned32(&Tail->SerialNumber);
  } else {
    MemCopy(Volume->Label, "NO NAME    ", sizeof(Volume->Label));
  }
  // What follows concerns fields that FAT12 and FAT16 lack; their root directory is the fixed
  // region at RootOffset, and FsInfoOffset stays 0.
  if (!Fat32) {
    return EFI_SUCCESS;
  }
  // Bit 7 turns mirroring off, and the low four bits then name the single FAT in use. With
  // mirroring on, ActiveFat stays 0 from MemZero, which FlushCache relies on.
  if (Bpb.ExtendedFlags & 0x80) {
    Volume->Mirrored = FALSE;
    Volume->ActiveFat = Bpb.ExtendedFlags & 0x0F;
    if (Volume->ActiveFat >= Volume->NumberOfFats) {
      return Corrupted("the active FAT is not one of the FATs");
    }
  }
  Volume->RootCluster = Bpb.RootCluster;
  if (Bpb.BackupBootSector != 0 && Bpb.BackupBootSector < Bpb.Bpb.ReservedSectors) {
    Volume->BackupBootOffset = (UINT64)Bpb.BackupBootSector * SectorSize;
  }
  if (!FatIsCluster(Volume, Volume->RootCluster)) {
    return Corrupted("the root directory's cluster is outside the volume");
  }
  if (Bpb.FsInfoSector != 0 && Bpb.FsInfoSector < Bpb.Bpb.ReservedSectors) {
    UINT64 Offset = (UINT64)Bpb.FsInfoSector * SectorSize;
    Status = Disk->Io(Disk->Context, FALSE, Offset, sizeof(Sector), Sector);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (LoadUnaligned32(Sector) == FAT_FSINFO_LEAD && LoadUnaligned32(Sector + 484) == FAT_FSINFO_STRUCT &&
        LoadUnaligned32(Sector + 508) == FAT_FSINFO_TRAIL) {
      Volume->FsInfoOffset = Offset;
      // The counts are hints: ones outside the volume are counted again when asked for.
      UINT32 Free = LoadUnaligned32(Sector + FAT_FSINFO_FREE_COUNT);
      UINT32 Next = LoadUnaligned32(Sector + FAT_FSINFO_NEXT_FREE);
      Volume->FreeCount = Free <= Volume->ClusterCount ? Free : FAT_UNKNOWN;
      Volume->NextFree = FatIsCluster(Volume, Next) ? Next : 2;
    }
  }
  return EFI_SUCCESS;
}

// The test for 2 comes first, or the subtraction would wrap for 0 and 1. With 100 clusters the
// valid numbers are 2 to 101.
BOOLEAN FatIsCluster(const FAT_VOLUME *Volume, UINT32 Cluster) {
  return Cluster >= 2 && Cluster - 2 < Volume->ClusterCount;
}

UINT32 FatEndOfChain(const FAT_VOLUME *Volume) {
  return Volume->FatBits == 12 ? 0xFFF : Volume->FatBits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

// The top eight values of each width all end a chain, not just the one FatEndOfChain writes. FAT32
// values must come without their reserved bits, as EntryBytes returns them.
BOOLEAN FatIsEnd(const FAT_VOLUME *Volume, UINT32 Next) {
  return Next >= (Volume->FatBits == 12 ? 0xFF8u : Volume->FatBits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

// Cluster must be valid, since numbering starts at 2: with 4096-byte clusters, cluster 5 lies 3 *
// 4096 = 12288 bytes into the data area.
UINT64 FatClusterOffset(const FAT_VOLUME *Volume, UINT32 Cluster) {
  return Volume->DataOffset + ((UINT64)(Cluster - 2) << Volume->ClusterShift);
}

static EFI_STATUS FlushCache(FAT_VOLUME *Volume) {
  if (!Volume->CacheDirty) {
    return EFI_SUCCESS;
  }
  for (UINT32 Copy = 0; Copy < Volume->NumberOfFats; Copy++) {
    if (!Volume->Mirrored && Copy != Volume->ActiveFat) {
      continue;
    }
    // CacheOffset lies in the active FAT. With mirroring that is FAT 0, so copy 1 is FatBytes
    // further on; without it only the active copy gets here and the distance is 0.
    UINT64 Offset = Volume->CacheOffset + (UINT64)(Copy - Volume->ActiveFat) * Volume->FatBytes;
    EFI_STATUS Status = FatDiskIo(Volume, TRUE, Offset, Volume->BytesPerSector, Volume->Cache);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // Cleared only when every required copy is written, so after an error the sector stays dirty and
  // the next flush writes all copies again.
  Volume->CacheDirty = FALSE;
  return EFI_SUCCESS;
}

// The cached byte at Offset of the active FAT, its sector read first when it is not the one held.
static EFI_STATUS FatByte(FAT_VOLUME *Volume, UINT64 Offset, UINT8 **Byte) {
  UINT64 Base = Volume->FatOffset + (UINT64)Volume->ActiveFat * Volume->FatBytes;
  UINT64 Sector = Base + (Offset & ~(UINT64)(Volume->BytesPerSector - 1));
  if (Sector != Volume->CacheOffset) {
    // The held sector may carry changes that exist nowhere else, so it must be written out before
    // the buffer is reused.
    EFI_STATUS Status = FlushCache(Volume);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A failed read may leave the buffer half filled; with the offset forgotten first, it cannot
    // be taken for a valid sector.
    Volume->CacheOffset = ~0ULL;
    Status = FatDiskIo(Volume, FALSE, Sector, Volume->BytesPerSector, Volume->Cache);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Volume->CacheOffset = Sector;
  }
  *Byte = &Volume->Cache[Offset & (Volume->BytesPerSector - 1)];
  return EFI_SUCCESS;
}

// The entry's bytes: FAT12's straddle two bytes that may lie in two sectors, so every entry goes byte by byte.
static EFI_STATUS EntryBytes(FAT_VOLUME *Volume, UINT32 Cluster, BOOLEAN Write, UINT32 *Value) {
  UINT64 Offset;
  UINT32 Bytes;
  if (Volume->FatBits == 12) {
    // Two FAT12 entries share three bytes: cluster 5 starts at byte 5 + 2 = 7 and uses the high
    // half of byte 7 and all of byte 8. Cluster 341 starts at byte 511, so with 512-byte sectors
    // it crosses into the next one.
    Offset = Cluster + Cluster / 2;
    Bytes = 2;
  } else {
    Bytes = Volume->FatBits / 8;
    Offset = (UINT64)Cluster * Bytes;
  }
  UINT32 Raw = 0;
  // These point into the one cache buffer, so each is good only until the next FatByte call.
  UINT8 *Byte[4];
  for (UINT32 Index = 0; Index < Bytes; Index++) {
    EFI_STATUS Status = FatByte(Volume, Offset + Index, &Byte[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Raw |= (UINT32)*Byte[Index] << (8 * Index);
    // A later byte's sector may push this one's out of the cache: each is written as soon as it is reached.
    if (Write) {
      UINT32 New;
      if (Volume->FatBits == 12) {
        // The mask protects the neighbour's half byte. Writing 0xABC to cluster 5 shifts it to
        // 0xABC0: byte 7 keeps its low half and gets C as its high half, byte 8 becomes 0xAB.
        UINT32 Shifted = (Cluster & 1) ? *Value << 4 : *Value;
        UINT32 Mask = (Cluster & 1) ? 0xFFF0u : 0x0FFFu;
        New = (((UINT32)*Byte[Index] << (8 * Index)) & ~Mask) | (Shifted & Mask);
      } else if (Volume->FatBits == 32) {
        // The top four bits are reserved and kept.
        UINT32 Mask = 0x0FFFFFFFu;
        New = (((UINT32)*Byte[Index] << (8 * Index)) & ~Mask) | (*Value & Mask);
      } else {
        New = *Value;
      }
      *Byte[Index] = (UINT8)(New >> (8 * Index));
      Volume->CacheDirty = TRUE;
    }
  }
  if (!Write) {
    if (Volume->FatBits == 12) {
      *Value = (Cluster & 1) ? Raw >> 4 : Raw & 0xFFF;
    } else if (Volume->FatBits == 16) {
      *Value = Raw;
    } else {
      *Value = Raw & 0x0FFFFFFF;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatGetEntry(FAT_VOLUME *Volume, UINT32 Cluster, UINT32 *Next) {
  if (!FatIsCluster(Volume, Cluster)) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: cluster 0x%x is outside the volume\n", Cluster));
    return EFI_VOLUME_CORRUPTED;
  }
  return EntryBytes(Volume, Cluster, FALSE, Next);
}

EFI_STATUS FatSetEntry(FAT_VOLUME *Volume, UINT32 Cluster, UINT32 Value) {
  if (!FatIsCluster(Volume, Cluster)) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Refused here because the change goes only into the cache; otherwise the error would first
  // appear at a later flush.
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  return EntryBytes(Volume, Cluster, TRUE, &Value);
}

// The cluster after Cluster in a chain: *Next 0 at the chain's end; a free, reserved or bad entry, or one outside
// the volume, is corrupted.
static EFI_STATUS ChainNext(FAT_VOLUME *Volume, UINT32 Cluster, UINT32 *Next) {
  EFI_STATUS Status = FatGetEntry(Volume, Cluster, Next);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // End marks lie outside the volume's cluster range too, so they must be recognised before the
  // range check.
  if (FatIsEnd(Volume, *Next)) {
    *Next = 0;
    return EFI_SUCCESS;
  }
  if (!FatIsCluster(Volume, *Next)) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: the chain at cluster 0x%x leads to 0x%x, no cluster of a chain\n", Cluster,
           *Next));
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// A First of 0 is an empty chain with length 0, not an error.
EFI_STATUS FatChainLength(FAT_VOLUME *Volume, UINT32 First, UINT32 *Length) {
  *Length = 0;
  for (UINT32 Cluster = First; Cluster != 0;) {
    if (!FatIsCluster(Volume, Cluster)) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a chain starts at 0x%x, outside the volume\n", Cluster));
      return EFI_VOLUME_CORRUPTED;
    }
    // A chain cannot hold more clusters than the volume has: a longer one loops.
    if (*Length >= Volume->ClusterCount) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: the chain from cluster 0x%x loops\n", First));
      return EFI_VOLUME_CORRUPTED;
    }
    (*Length)++;
    EFI_STATUS Status = ChainNext(Volume, Cluster, &Cluster);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Gives the cluster at position Index of the node's chain. EFI_NOT_FOUND means the file is empty
// or its chain ends earlier, which callers can tell apart from corruption.
EFI_STATUS FatClusterAt(FAT_VOLUME *Volume, FAT_NODE *Node, UINT32 Index, UINT32 *Cluster) {
  if (Node->FirstCluster == 0) {
    return EFI_NOT_FOUND;
  }
  if (!FatIsCluster(Volume, Node->FirstCluster)) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a chain starts at 0x%x, outside the volume\n", Node->FirstCluster));
    return EFI_VOLUME_CORRUPTED;
  }
  if (Index >= Volume->ClusterCount) {
    DEBUG((DEBUG_LEVEL_ERROR, "FatLib: the chain from cluster 0x%x loops\n", Node->FirstCluster));
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 At = 0, Current = Node->FirstCluster;
  // Links lead only forwards, so the remembered position helps only for the same or a later Index;
  // an earlier one starts again from the first cluster. Sequential access thus follows one link
  // per cluster.
  if (Node->CachedCluster != 0 && Node->CachedIndex <= Index) {
    At = Node->CachedIndex;
    Current = Node->CachedCluster;
  }
  while (At < Index) {
    UINT32 Next;
    EFI_STATUS Status = ChainNext(Volume, Current, &Next);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Next == 0) {
      return EFI_NOT_FOUND;
    }
    Current = Next;
    At++;
  }
  Node->CachedIndex = At;
  Node->CachedCluster = Current;
  *Cluster = Current;
  return EFI_SUCCESS;
}

const UINT8 mFatZeros[512] = {0};

static EFI_STATUS ZeroCluster(FAT_VOLUME *Volume, UINT32 Cluster) {
  UINT64 Offset = FatClusterOffset(Volume, Cluster);
  // The cluster may include the sector held in the directory cache, whose old contents must not be
  // served after the zeros are written.
  Volume->DirectoryCacheOffset = ~0ULL;
  for (UINT32 Done = 0; Done < Volume->ClusterSize; Done += sizeof(mFatZeros)) {
    EFI_STATUS Status = FatDiskIo(Volume, TRUE, Offset + Done, sizeof(mFatZeros), (VOID *)mFatZeros);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Searches from NextFree and wraps round to 2, reading each entry at most once. The cluster
// returned is a chain of its own, not yet linked to any file.
EFI_STATUS FatAllocateCluster(FAT_VOLUME *Volume, BOOLEAN Zero, UINT32 *Cluster) {
  UINT32 Candidate = FatIsCluster(Volume, Volume->NextFree) ? Volume->NextFree : 2;
  for (UINT32 Tried = 0; Tried < Volume->ClusterCount; Tried++) {
    UINT32 Value;
    EFI_STATUS Status = FatGetEntry(Volume, Candidate, &Value);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Value == 0) {
      // The end mark both claims the cluster and makes it a valid last link before anything points
      // to it.
      Status = FatSetEntry(Volume, Candidate, FatEndOfChain(Volume));
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Zero) {
        Status = ZeroCluster(Volume, Candidate);
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
      // An unknown count stays unknown, and a hint that was too low is not allowed to wrap below
      // 0.
      if (Volume->FreeCount != FAT_UNKNOWN && Volume->FreeCount > 0) {
        Volume->FreeCount--;
      }
      // With 100 clusters, candidate 101 gives 100 < 100, which is false, so the next search
      // starts at 2.
      Volume->NextFree = Candidate + 1 - 2 < Volume->ClusterCount ? Candidate + 1 : 2;
      Volume->FsInfoDirty = TRUE;
      *Cluster = Candidate;
      return EFI_SUCCESS;
    }
    Candidate = Candidate - 2 + 1 < Volume->ClusterCount ? Candidate + 1 : 2;
  }
  // Every entry was read and none was free, so the count is now known whatever the hint said.
  Volume->FreeCount = 0;
  return EFI_VOLUME_FULL;
}

EFI_STATUS FatFreeChain(FAT_VOLUME *Volume, UINT32 First) {
  UINT32 Freed = 0;
  for (UINT32 Cluster = First; Cluster != 0;) {
    if (Freed >= Volume->ClusterCount) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: the chain from cluster 0x%x loops\n", First));
      return EFI_VOLUME_CORRUPTED;
    }
    UINT32 Next;
    // The link must be read before the entry is cleared, or the rest of the chain would be lost.
    // In a looping chain the walk returns to an entry already set to 0, which ChainNext reports as
    // corrupted.
    EFI_STATUS Status = ChainNext(Volume, Cluster, &Next);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = FatSetEntry(Volume, Cluster, 0);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Volume->FreeCount != FAT_UNKNOWN) {
      Volume->FreeCount++;
    }
    Volume->FsInfoDirty = TRUE;
    Freed++;
    Cluster = Next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatExtendChain(FAT_VOLUME *Volume, FAT_NODE *Node, UINT32 Count, BOOLEAN Zero) {
  UINT32 Last = 0;
  if (Node->FirstCluster != 0) {
    UINT32 Length;
    EFI_STATUS Status = FatChainLength(Volume, Node->FirstCluster, &Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Length is at least 1 here, as FirstCluster is not 0. The call also leaves the node's
    // remembered position at the old end of the chain.
    Status = FatClusterAt(Volume, Node, Length - 1, &Last);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  for (UINT32 Added = 0; Added < Count; Added++) {
    UINT32 Cluster;
    EFI_STATUS Status = FatAllocateCluster(Volume, Zero, &Cluster);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Last is 0 only for a file that had no clusters: the new cluster becomes its first and goes
    // into the node's copy of the directory entry. Nothing here writes that entry to disk.
    if (Last == 0) {
      Node->FirstCluster = Cluster;
      Node->Entry.ClusterLow = (UINT16)Cluster;
      Node->Entry.ClusterHigh = Volume->FatBits == 32 ? (UINT16)(Cluster >> 16) : 0;
    } else {
      Status = FatSetEntry(Volume, Last, Cluster);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Last = Cluster;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatFreeClusters(FAT_VOLUME *Volume, UINT32 *Free) {
  if (Volume->FreeCount == FAT_UNKNOWN) {
    UINT32 Count = 0;
    // Counting reads the whole FAT through the cache, so it is done once; allocating and freeing
    // then keep the result current.
    for (UINT32 Cluster = 2; Cluster - 2 < Volume->ClusterCount; Cluster++) {
      UINT32 Value;
      EFI_STATUS Status = FatGetEntry(Volume, Cluster, &Value);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Count += Value == 0;
    }
    Volume->FreeCount = Count;
  }
  *Free = Volume->FreeCount;
  return EFI_SUCCESS;
}

EFI_STATUS FatFlush(FAT_VOLUME *Volume) {
  EFI_STATUS Status = FlushCache(Volume);
  if (EFI_ERROR(Status) || !Volume->FsInfoDirty || Volume->FsInfoOffset == 0) {
    // Reached on a failed flush, with nothing to record, or without an FSInfo sector. The flag
    // survives only a failed flush on a volume that has FSInfo, so that a later call tries again.
    Volume->FsInfoDirty = Volume->FsInfoOffset != 0 && Volume->FsInfoDirty && EFI_ERROR(Status);
    return Status;
  }
  UINT32 Counts[2] = {Volume->FreeCount, Volume->NextFree};
  Status = FatDiskIo(Volume, TRUE, Volume->FsInfoOffset + FAT_FSINFO_FREE_COUNT, sizeof(Counts), Counts);
  if (!EFI_ERROR(Status)) {
    Volume->FsInfoDirty = FALSE;
  }
  return Status;
}

VOID FatStamp(FAT_VOLUME *Volume, UINT16 *Date, UINT16 *Time) {
  if (Volume->Disk.Clock != nullptr) {
    Volume->Disk.Clock(Volume->Disk.Context, Date, Time);
    return;
  }
  *Date = (1 << 5) | 1;  // 1980-01-01
  *Time = 0;
}

// Offset must be a multiple of the entry size, so that the entry lies within one sector. Writes go
// straight to disk, and the cached sector is updated only after they succeed, so later reads agree
// with the disk.
EFI_STATUS FatEntryIo(FAT_VOLUME *Volume, BOOLEAN Write, UINT64 Offset, FAT_DIRECTORY_ENTRY *Entry) {
  UINT64 Sector = Offset & ~(UINT64)(Volume->BytesPerSector - 1);
  UINTN Within = (UINTN)(Offset - Sector);
  if (Write) {
    EFI_STATUS Status = FatDiskIo(Volume, TRUE, Offset, sizeof(*Entry), Entry);
    if (!EFI_ERROR(Status) && Sector == Volume->DirectoryCacheOffset) {
      MemCopy(Volume->DirectoryCache + Within, Entry, sizeof(*Entry));
    }
    return Status;
  }
  if (Sector != Volume->DirectoryCacheOffset) {
    // As in FatByte, the cache is marked empty before the read so that a failure leaves no stale
    // match.
    Volume->DirectoryCacheOffset = ~0ULL;
    EFI_STATUS Status = FatDiskIo(Volume, FALSE, Sector, Volume->BytesPerSector, Volume->DirectoryCache);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Volume->DirectoryCacheOffset = Sector;
  }
  MemCopy(Entry, Volume->DirectoryCache + Within, sizeof(*Entry));
  return EFI_SUCCESS;
}
