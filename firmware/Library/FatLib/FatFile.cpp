// File data: reads and writes over a file's chain (runs of adjacent clusters in one transfer), growing the chain as a
// write goes past it, and sizes set either way.
#include "FatInternal.h"

// Moves Size bytes at Position over the clusters the node already has; a chain that ends first is corrupted.
// Buffer NULL writes zeros.
static EFI_STATUS Transfer(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Position, UINTN Size, UINT8 *Buffer,
                           BOOLEAN Write) {
  while (Size > 0) {
    UINT32 Index = (UINT32)(Position >> Volume->ClusterShift);
    UINT32 Within = (UINT32)(Position & (Volume->ClusterSize - 1));
    UINT32 Cluster;
    EFI_STATUS Status = FatClusterAt(Volume, Node, Index, &Cluster);
    if (Status == EFI_NOT_FOUND) {
      DEBUG((DEBUG_LEVEL_ERROR, "FatLib: a file's chain ends before its size\n"));
      return EFI_VOLUME_CORRUPTED;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN Run = Volume->ClusterSize - Within;
    for (UINT32 Last = Cluster; Run < Size && Buffer != nullptr; Index++) {
      UINT32 Next;
      if (FatClusterAt(Volume, Node, Index + 1, &Next) != EFI_SUCCESS || Next != Last + 1) {
        break;
      }
      Run += Volume->ClusterSize;
      Last = Next;
    }
    UINTN Count = Run < Size ? Run : Size;
    if (Buffer == nullptr && Count > sizeof(mFatZeros)) {
      Count = sizeof(mFatZeros);
    }
    Status = FatDiskIo(Volume, Write, FatClusterOffset(Volume, Cluster) + Within, Count,
                       Buffer != nullptr ? Buffer : (UINT8 *)mFatZeros);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Buffer != nullptr) {
      Buffer += Count;
    }
    Position += Count;
    Size -= Count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatRead(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Position, UINTN *Size, VOID *Buffer) {
  UINT64 FileSize = Node->Entry.FileSize;
  UINTN Count = Position >= FileSize ? 0 : (FileSize - Position < *Size ? (UINTN)(FileSize - Position) : *Size);
  *Size = 0;
  EFI_STATUS Status = Transfer(Volume, Node, Position, Count, (UINT8 *)Buffer, FALSE);
  if (!EFI_ERROR(Status)) {
    *Size = Count;
  }
  return Status;
}

// Gives the node clusters for Bytes bytes; *Held is what its chain then holds (less when the volume filled).
static EFI_STATUS Reserve(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Bytes, UINT64 *Held) {
  UINT32 Length;
  EFI_STATUS Status = FatChainLength(Volume, Node->FirstCluster, &Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Needed = (Bytes + Volume->ClusterSize - 1) >> Volume->ClusterShift;
  EFI_STATUS Extended = EFI_SUCCESS;
  if (Needed > Length) {
    Extended = FatExtendChain(Volume, Node, (UINT32)(Needed - Length), FALSE);
    if (EFI_ERROR(Extended) && Extended != EFI_VOLUME_FULL) {
      return Extended;
    }
    Status = FatChainLength(Volume, Node->FirstCluster, &Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  *Held = (UINT64)Length << Volume->ClusterShift;
  return Extended;
}

static VOID Touch(FAT_VOLUME *Volume, FAT_NODE *Node) {
  FatStamp(Volume, &Node->Entry.WriteDate, &Node->Entry.WriteTime);
  Node->Entry.AccessDate = Node->Entry.WriteDate;
  Node->Entry.Attributes |= FAT_ATTR_ARCHIVE;
}

EFI_STATUS FatWriteEntry(FAT_VOLUME *Volume, const FAT_NODE *Node) {
  if (Node->Root) {
    return EFI_SUCCESS;
  }
  FAT_DIRECTORY_ENTRY Entry = Node->Entry;
  return FatEntryIo(Volume, TRUE, Node->EntryOffset, &Entry);
}

EFI_STATUS FatSetSize(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Size) {
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (Size > 0xFFFFFFFFULL || Node->Root || (Node->Entry.Attributes & FAT_ATTR_DIRECTORY)) {
    return Size > 0xFFFFFFFFULL ? EFI_VOLUME_FULL : EFI_ACCESS_DENIED;
  }
  const UINT64 Old = Node->Entry.FileSize;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Size < Old) {
    UINT32 Keep = (UINT32)((Size + Volume->ClusterSize - 1) >> Volume->ClusterShift);
    Node->CachedCluster = 0;
    if (Keep == 0) {
      Status = FatFreeChain(Volume, Node->FirstCluster);
      Node->FirstCluster = 0;
      Node->Entry.ClusterLow = Node->Entry.ClusterHigh = 0;
    } else {
      UINT32 Last, Next;
      Status = FatClusterAt(Volume, Node, Keep - 1, &Last);
      if (!EFI_ERROR(Status)) {
        Status = FatGetEntry(Volume, Last, &Next);
      }
      if (!EFI_ERROR(Status)) {
        Status = FatSetEntry(Volume, Last, FatEndOfChain(Volume));
      }
      if (!EFI_ERROR(Status) && !FatIsEnd(Volume, Next)) {
        Status = FatFreeChain(Volume, Next);
      }
    }
  } else if (Size > Old) {
    UINT64 Held;
    Status = Reserve(Volume, Node, Size, &Held);
    if (!EFI_ERROR(Status)) {
      Status = Transfer(Volume, Node, Old, (UINTN)(Size - Old), nullptr, TRUE);
    }
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Node->Entry.FileSize = (UINT32)Size;
  Touch(Volume, Node);
  Status = FatWriteEntry(Volume, Node);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FatFlush(Volume);
}

EFI_STATUS FatWrite(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Position, UINTN *Size, const VOID *Buffer) {
  UINTN Wanted = *Size;
  *Size = 0;
  if (Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (Wanted == 0) {
    return EFI_SUCCESS;
  }
  if (Position > 0xFFFFFFFFULL || Wanted > 0xFFFFFFFFULL - Position) {
    return EFI_VOLUME_FULL;
  }
  EFI_STATUS Status;
  if (Position > Node->Entry.FileSize) {
    Status = FatSetSize(Volume, Node, Position);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT64 Held;
  EFI_STATUS Reserved = Reserve(Volume, Node, Position + Wanted, &Held);
  if (EFI_ERROR(Reserved) && Reserved != EFI_VOLUME_FULL) {
    return Reserved;
  }
  UINTN Count = Held <= Position ? 0 : (Held - Position < Wanted ? (UINTN)(Held - Position) : Wanted);
  Status = Transfer(Volume, Node, Position, Count, (UINT8 *)Buffer, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Volume->DirectoryCacheOffset = ~0ULL;
  if (Position + Count > Node->Entry.FileSize) {
    Node->Entry.FileSize = (UINT32)(Position + Count);
  }
  Touch(Volume, Node);
  Status = FatWriteEntry(Volume, Node);
  if (!EFI_ERROR(Status)) {
    Status = FatFlush(Volume);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Size = Count;
  return Reserved;
}
