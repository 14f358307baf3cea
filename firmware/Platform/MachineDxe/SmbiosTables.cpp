// QEMU's SMBIOS tables: the entry point and the structure table from fw_cfg copied into runtime memory, the entry
// point's table address and checksums fixed for where the copy lies, and the entry point installed.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FoundationLogLib.h>
#include <Library/FwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "MachineDxe.h"
#include "TableLoader.h"

// EB9D2D31-2D88-11D3-9A16-0090273FC14D (a 2.x entry point) and F2FD1544-9794-4A2C-992E-E5BBCF20E394 (3.0).
static EFI_GUID mSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static EFI_GUID mSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

#pragma pack(push, 1)
typedef struct {
  CHAR8 Anchor[4];  // "_SM_"
  UINT8 Checksum;   // over Length bytes
  UINT8 Length;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 Revision;
  UINT8 FormattedArea[5];
  CHAR8 IntermediateAnchor[5];  // "_DMI_"
  UINT8 IntermediateChecksum;   // over the 15 bytes from IntermediateAnchor
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfStructures;
  UINT8 BcdRevision;
} SMBIOS_ENTRY_POINT;

typedef struct {
  CHAR8 Anchor[5];  // "_SM3_"
  UINT8 Checksum;   // over Length bytes
  UINT8 Length;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRevision;
  UINT8 Revision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
} SMBIOS3_ENTRY_POINT;

typedef struct {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
} SMBIOS_STRUCTURE;
#pragma pack(pop)
static_assert(sizeof(SMBIOS_ENTRY_POINT) == 31 && OFFSET_OF(SMBIOS_ENTRY_POINT, TableAddress) == 24, "2.x entry");
static_assert(OFFSET_OF(SMBIOS_ENTRY_POINT, IntermediateAnchor) == 16, "the intermediate entry point");
static_assert(sizeof(SMBIOS3_ENTRY_POINT) == 24 && OFFSET_OF(SMBIOS3_ENTRY_POINT, TableAddress) == 16, "3.0 entry");

#define SMBIOS_INTERMEDIATE_SIZE 15
#define SMBIOS_TYPE_END_OF_TABLE 127
// The entry point is copied to the start of the allocation, the structures after it at this offset (16-aligned,
// as a 2.x entry point is searched for on paragraphs).
#define SMBIOS_TABLE_OFFSET 0x20

// The structures up to the end-of-table one: each a formatted part and its strings, ended by two zero bytes.
static UINT32 CountStructures(const UINT8 *Table, UINT32 Size, BOOLEAN *Ended) {
  UINT32 Count = 0;
  UINT32 At = 0;
  *Ended = FALSE;
  while (Size - At >= sizeof(SMBIOS_STRUCTURE)) {
    const SMBIOS_STRUCTURE *Structure = (const SMBIOS_STRUCTURE *)(Table + At);
    if (Structure->Length < sizeof(SMBIOS_STRUCTURE) || Structure->Length > Size - At) break;
    UINT32 Strings = At + Structure->Length;
    while (Strings + 1 < Size && (Table[Strings] != 0 || Table[Strings + 1] != 0)) Strings++;
    if (Strings + 1 >= Size) break;
    Count++;
    At = Strings + 2;
    if (Structure->Type == SMBIOS_TYPE_END_OF_TABLE) {
      *Ended = TRUE;
      break;
    }
  }
  return Count;
}

// Fixes a copied entry point for its tables and names the GUID it is installed under; NULL for no entry point.
static EFI_GUID *FixEntryPoint(UINT8 *Anchor, UINT32 AnchorSize, UINT64 TableAddress, UINT32 TableSize) {
  if (AnchorSize >= sizeof(SMBIOS3_ENTRY_POINT) && MemCompare(Anchor, "_SM3_", 5) == 0) {
    SMBIOS3_ENTRY_POINT *Entry = (SMBIOS3_ENTRY_POINT *)Anchor;
    if (Entry->Length < sizeof(*Entry) || Entry->Length > AnchorSize) return NULL;
    Entry->TableAddress = TableAddress;
    Entry->TableMaximumSize = TableSize;
    Entry->Checksum = 0;
    Entry->Checksum = (UINT8)(0 - TableChecksum(Entry, Entry->Length));
    return &mSmbios3TableGuid;
  }
  if (AnchorSize >= sizeof(SMBIOS_ENTRY_POINT) && MemCompare(Anchor, "_SM_", 4) == 0) {
    SMBIOS_ENTRY_POINT *Entry = (SMBIOS_ENTRY_POINT *)Anchor;
    if (Entry->Length < sizeof(*Entry) || Entry->Length > AnchorSize || TableSize > 0xFFFF) return NULL;
    if (TableAddress > PLATFORM_BELOW_4G) return NULL;
    Entry->TableAddress = (UINT32)TableAddress;
    Entry->TableLength = (UINT16)TableSize;
    Entry->IntermediateChecksum = 0;
    Entry->IntermediateChecksum = (UINT8)(0 - TableChecksum(Entry->IntermediateAnchor, SMBIOS_INTERMEDIATE_SIZE));
    Entry->Checksum = 0;
    Entry->Checksum = (UINT8)(0 - TableChecksum(Entry, Entry->Length));
    return &mSmbiosTableGuid;
  }
  return NULL;
}

EFI_STATUS PlatformInstallSmbiosTables(VOID) {
  FW_CFG_FILE AnchorFile;
  FW_CFG_FILE TableFile;
  if (!FwCfgPresent() || !FwCfgFindFile("etc/smbios/smbios-anchor", &AnchorFile) ||
      !FwCfgFindFile("etc/smbios/smbios-tables", &TableFile)) {
    return EFI_NOT_FOUND;
  }
  if (AnchorFile.Size == 0 || AnchorFile.Size > SMBIOS_TABLE_OFFSET || TableFile.Size == 0) {
    FoundationLog("HearthPlatformDxe: SMBIOS anchor of 0x%x bytes refused\n", AnchorFile.Size);
    return EFI_UNSUPPORTED;
  }
  // Runtime memory, as the OS may read the tables at any time; below 4 GiB, which a 2.x entry point needs.
  UINT64 Bytes = (UINT64)SMBIOS_TABLE_OFFSET + TableFile.Size;
  EFI_PHYSICAL_ADDRESS Memory = PLATFORM_BELOW_4G;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, PLATFORM_PAGES(Bytes), &Memory);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Anchor = (UINT8 *)(UINTN)Memory;
  UINT8 *Table = Anchor + SMBIOS_TABLE_OFFSET;
  MemZero(Anchor, PLATFORM_PAGES(Bytes) * PLATFORM_PAGE_SIZE);
  if (EFI_ERROR(FwCfgReadItem(AnchorFile.Select, 0, Anchor, AnchorFile.Size)) ||
      EFI_ERROR(FwCfgReadItem(TableFile.Select, 0, Table, TableFile.Size))) {
    gBS->FreePages(Memory, PLATFORM_PAGES(Bytes));
    return EFI_DEVICE_ERROR;
  }

  EFI_GUID *Guid = FixEntryPoint(Anchor, AnchorFile.Size, (UINT64)(UINTN)Table, TableFile.Size);
  if (Guid == NULL) {
    FoundationLog("HearthPlatformDxe: SMBIOS anchor is no entry point this firmware knows\n");
    gBS->FreePages(Memory, PLATFORM_PAGES(Bytes));
    return EFI_UNSUPPORTED;
  }
  BOOLEAN Ended = FALSE;
  UINT32 Structures = CountStructures(Table, TableFile.Size, &Ended);
  UINT8 Length = Guid == &mSmbios3TableGuid ? Anchor[6] : Anchor[5];
  FoundationLog(
      "HearthPlatformDxe: SMBIOS %a entry point at 0x%lx, version %u.%u, %u structures in 0x%x bytes at "
      "0x%lx%a, checksum %a\n",
      Guid == &mSmbios3TableGuid ? "3.0" : "2.1", Memory, Anchor[Guid == &mSmbios3TableGuid ? 7 : 6],
      Anchor[Guid == &mSmbios3TableGuid ? 8 : 7], Structures, TableFile.Size, (UINT64)(UINTN)Table,
      Ended ? "" : " (no end-of-table structure)", TableChecksum(Anchor, Length) == 0 ? "valid" : "WRONG");
  return gBS->InstallConfigurationTable(Guid, Anchor);
}
