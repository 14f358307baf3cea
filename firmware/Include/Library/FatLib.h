// A FAT12/16/32 volume over a byte-addressed disk: the boot sector checked field by field, cluster chains walked
// with every cluster number range-checked and every walk bounded by the cluster count, directories of long (VFAT)
// and short names, and files read, written, grown, truncated, created and deleted, the FAT's copies kept alike and
// FAT32's FSInfo kept current. A damaged structure is EFI_VOLUME_CORRUPTED with a message, never a fault.
#pragma once

#include "../Base.h"

// Reads or writes Size bytes at byte Offset of the volume.
typedef EFI_STATUS (*FAT_DISK_IO)(VOID *Context, BOOLEAN Write, UINT64 Offset, UINTN Size, VOID *Buffer);
// The DOS date and time stamped on what is created or written.
typedef VOID (*FAT_CLOCK)(VOID *Context, UINT16 *Date, UINT16 *Time);

#define FAT_ATTR_READ_ONLY 0x01
#define FAT_ATTR_HIDDEN 0x02
#define FAT_ATTR_SYSTEM 0x04
#define FAT_ATTR_VOLUME_ID 0x08
#define FAT_ATTR_DIRECTORY 0x10
#define FAT_ATTR_ARCHIVE 0x20
#define FAT_ATTR_LONG_NAME 0x0F

#define FAT_NAME_CHARS 255
#define FAT_PATH_CHARS 512
// A directory holds at most 65536 entries (2 MiB): one that claims more is corrupted.
#define FAT_DIRECTORY_MAX_ENTRIES 65536
#define FAT_SECTOR_MAX 4096

#pragma pack(push, 1)
typedef struct {
  UINT8 Name[11];
  UINT8 Attributes;
  UINT8 NtCase;  // 0x08: the base is lower case, 0x10: the extension is
  UINT8 CreateTenths;
  UINT16 CreateTime;
  UINT16 CreateDate;
  UINT16 AccessDate;
  UINT16 ClusterHigh;
  UINT16 WriteTime;
  UINT16 WriteDate;
  UINT16 ClusterLow;
  UINT32 FileSize;
} FAT_DIRECTORY_ENTRY;
#pragma pack(pop)
static_assert(sizeof(FAT_DIRECTORY_ENTRY) == 32, "a FAT directory entry is 32 bytes");

typedef struct {
  VOID *Context;
  FAT_DISK_IO Io;
  UINT64 Size;      // bytes
  FAT_CLOCK Clock;  // may be NULL: a fixed stamp
  BOOLEAN ReadOnly;
} FAT_DISK;

typedef struct {
  FAT_DISK Disk;
  UINT8 FatBits;  // 12, 16 or 32
  UINT32 BytesPerSector;
  UINT32 ClusterSize;
  UINT32 ClusterShift;
  UINT32 NumberOfFats;
  UINT32 ActiveFat;  // FAT32 with mirroring off: the one FAT kept; otherwise all are
  BOOLEAN Mirrored;
  UINT64 FatOffset;   // byte offset of the first FAT
  UINT64 FatBytes;    // of each copy
  UINT64 RootOffset;  // FAT12/16: the fixed root directory
  UINT32 RootEntries;
  UINT32 RootCluster;   // FAT32
  UINT64 DataOffset;    // cluster 2
  UINT32 ClusterCount;  // valid clusters are 2 .. ClusterCount + 1
  UINT64 TotalBytes;
  UINT64 FsInfoOffset;      // 0: none
  UINT64 BackupBootOffset;  // FAT32's copy of the boot sector; 0: none
  UINT32 FreeCount;         // 0xFFFFFFFF: not yet counted
  UINT32 NextFree;
  BOOLEAN FsInfoDirty;
  UINT8 Label[11];
  UINT32 SerialNumber;
  // One sector of the FAT as last read or written (written back to every copy when dirty), and one sector of
  // directory entries as last read.
  UINT64 CacheOffset;  // ~0: empty
  BOOLEAN CacheDirty;
  UINT8 Cache[FAT_SECTOR_MAX];
  UINT64 DirectoryCacheOffset;
  UINT8 DirectoryCache[FAT_SECTOR_MAX];
} FAT_VOLUME;

// A file or directory: where its data starts and where its entry lies (for the size, cluster and stamps).
typedef struct {
  FAT_DIRECTORY_ENTRY Entry;
  UINT32 FirstCluster;  // 0: no data yet, or the FAT12/16 root
  BOOLEAN Root;
  UINT64 EntryOffset;     // byte offset of the short entry; 0 for the root
  UINT32 EntryIndex;      // the short entry's index in its directory
  UINT32 FirstSlotIndex;  // its first long-name slot's, or EntryIndex
  UINT32 ParentCluster;   // the directory holding the entry (0: the FAT12/16 root)
  BOOLEAN ParentRoot;
  // The cluster last reached and its index in the chain, so that sequential access walks the chain once.
  UINT32 CachedIndex;
  UINT32 CachedCluster;
} FAT_NODE;

// A position in a directory: the next entry index, and the cluster holding it.
typedef struct {
  UINT32 Index;
  UINT32 Cluster;
} FAT_DIRECTORY_CURSOR;

// One entry as listed: its long name (or its short one, as a name), and the node it opens.
typedef struct {
  CHAR16 Name[FAT_NAME_CHARS + 1];
  FAT_NODE Node;
} FAT_LISTED_ENTRY;

// Reads and checks the boot sector (and FAT32's FSInfo). EFI_UNSUPPORTED for no FAT boot sector at all;
// EFI_VOLUME_CORRUPTED for one whose fields do not hold together or leave the disk.
EFI_STATUS FatMount(FAT_VOLUME *Volume, const FAT_DISK *Disk);
// Writes FSInfo's counts when they changed.
EFI_STATUS FatFlush(FAT_VOLUME *Volume);

VOID FatRootNode(const FAT_VOLUME *Volume, FAT_NODE *Node);

// The FAT entry of a cluster; EFI_VOLUME_CORRUPTED for a cluster outside the volume.
EFI_STATUS FatGetEntry(FAT_VOLUME *Volume, UINT32 Cluster, UINT32 *Next);
// Whether a FAT entry ends a chain.
BOOLEAN FatIsEnd(const FAT_VOLUME *Volume, UINT32 Next);
// The number of clusters in the chain from First (0: none); EFI_VOLUME_CORRUPTED for a chain that leaves the
// volume, meets a free or bad cluster, or runs longer than the volume (a loop).
EFI_STATUS FatChainLength(FAT_VOLUME *Volume, UINT32 First, UINT32 *Length);
// The number of free clusters, counted once and then kept.
EFI_STATUS FatFreeClusters(FAT_VOLUME *Volume, UINT32 *Free);

// The next entry of the directory from the cursor, skipping deleted entries, "." and "..", and the volume label;
// EFI_NOT_FOUND at its end.
EFI_STATUS FatDirectoryNext(FAT_VOLUME *Volume, const FAT_NODE *Directory, FAT_DIRECTORY_CURSOR *Cursor,
                            FAT_LISTED_ENTRY *Listed);
// The entry of that name (long or short, either case) in the directory.
EFI_STATUS FatLookup(FAT_VOLUME *Volume, const FAT_NODE *Directory, const CHAR16 *Name, FAT_LISTED_ENTRY *Found);
// Joins Path to Base (an absolute path; Path starting with '\' replaces it), resolving "." and ".." and repeated
// separators: Out is "\" or "\a\b". EFI_INVALID_PARAMETER for ".." above the root or a result too long.
EFI_STATUS FatPathJoin(const CHAR16 *Base, const CHAR16 *Path, CHAR16 *Out, UINTN OutChars);
// The node an absolute path names (each component looked up in turn), its cluster chain checked: one that leaves
// the volume, loops or is shorter than the file's size is EFI_VOLUME_CORRUPTED.
EFI_STATUS FatOpenPath(FAT_VOLUME *Volume, const CHAR16 *Path, FAT_LISTED_ENTRY *Found);

// Reads up to *Size bytes at Position; *Size is what was read (less at the end of the file).
EFI_STATUS FatRead(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Position, UINTN *Size, VOID *Buffer);
// Writes Size bytes at Position, allocating clusters as the file grows (a gap reads as zeros), and updates the
// entry. EFI_VOLUME_FULL when no cluster is left (what fitted is written, *Size says how much).
EFI_STATUS FatWrite(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Position, UINTN *Size, const VOID *Buffer);
// Sets a file's size: a shorter one frees the clusters past it, a longer one allocates zeroed clusters.
EFI_STATUS FatSetSize(FAT_VOLUME *Volume, FAT_NODE *Node, UINT64 Size);
// Writes the node's entry back (attributes, stamps).
EFI_STATUS FatWriteEntry(FAT_VOLUME *Volume, const FAT_NODE *Node);
// Creates a file or (Attributes with FAT_ATTR_DIRECTORY) a directory of that name in the directory, with its long
// name and a generated 8.3 name. EFI_ACCESS_DENIED when the name exists, EFI_INVALID_PARAMETER for a name FAT
// cannot hold, EFI_VOLUME_FULL.
EFI_STATUS FatCreate(FAT_VOLUME *Volume, const FAT_NODE *Directory, const CHAR16 *Name, UINT8 Attributes,
                     FAT_LISTED_ENTRY *Created);
// Gives the entry a new name in its directory (its data, attributes and stamps kept); EFI_ACCESS_DENIED when
// another entry has the name.
EFI_STATUS FatRename(FAT_VOLUME *Volume, FAT_NODE *Node, const CHAR16 *Name, FAT_LISTED_ENTRY *Renamed);
// Deletes the entry and frees its clusters; EFI_ACCESS_DENIED for a directory that is not empty or the root.
EFI_STATUS FatDelete(FAT_VOLUME *Volume, FAT_NODE *Node);

// The volume's label: the root's volume entry, else the boot sector's; "" for none.
EFI_STATUS FatGetLabel(FAT_VOLUME *Volume, CHAR16 Label[12]);
// Sets the label in the root's volume entry (made when missing) and the boot sector.
EFI_STATUS FatSetLabel(FAT_VOLUME *Volume, const CHAR16 *Label);

// The 8.3 name of a long one as FAT derives it (upper case, invalid characters as '_', the base cut to 8 and the
// extension to 3), with a "~N" tail for Tail > 0; *Lossy when more than the letters' case was lost.
VOID FatShortName(const CHAR16 *Name, UINT32 Tail, UINT8 Short[11], BOOLEAN *Lossy);
// The short name as a name: "NAME.EXT", lower-cased where the entry's case bits say so.
VOID FatShortNameText(const FAT_DIRECTORY_ENTRY *Entry, CHAR16 Text[13]);
// The checksum of a short name that its long-name entries carry.
UINT8 FatShortNameChecksum(const UINT8 Short[11]);
