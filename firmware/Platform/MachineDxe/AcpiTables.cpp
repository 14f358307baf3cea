// QEMU's ACPI tables: the table-loader script run against fw_cfg and boot-services memory, the RSDP it built
// installed as a configuration table, and every table it reaches checked and named on the foundation log.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FoundationLogLib.h>
#include <Library/FwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "MachineDxe.h"
#include "TableLoader.h"

// 8868E871-E4F1-11D3-BC22-0080C73C8881 and EB9D2D30-2D88-11D3-9A16-0090273FC14D: the RSDP by ACPI 2.0 and 1.0.
static EFI_GUID mAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
static EFI_GUID mAcpi10TableGuid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

#pragma pack(push, 1)
typedef struct {
  CHAR8 Signature[8];
  UINT8 Checksum;  // over the first 20 bytes
  CHAR8 OemId[6];
  UINT8 Revision;  // 0 for ACPI 1.0's 20-byte form
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
} ACPI_RSDP;

typedef struct {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
} ACPI_TABLE_HEADER;
#pragma pack(pop)
static_assert(sizeof(ACPI_RSDP) == 36 && OFFSET_OF(ACPI_RSDP, Length) == 20, "the RSDP");
static_assert(sizeof(ACPI_TABLE_HEADER) == 36, "a table header is 36 bytes");

#define ACPI_RSDP_V1_SIZE 20
// The FADT's FIRMWARE_CTRL and DSDT (32-bit), and X_FIRMWARE_CTRL and X_DSDT (64-bit) from ACPI 2.0 on.
#define ACPI_FADT_FIRMWARE_CTRL 36
#define ACPI_FADT_DSDT 40
#define ACPI_FADT_X_FIRMWARE_CTRL 132
#define ACPI_FADT_X_DSDT 140
// The FACS has a length but no checksum.
#define ACPI_FACS_MINIMUM 64

static const CHAR8 mTableLoaderFile[] = "etc/table-loader";

static EFI_STATUS LoaderFileSize(VOID *Context, const CHAR8 *Name, UINT32 *Size) {
  (VOID) Context;
  FW_CFG_FILE File;
  if (!FwCfgFindFile(Name, &File)) return EFI_NOT_FOUND;
  *Size = File.Size;
  return EFI_SUCCESS;
}

// The legacy zone's file (the RSDP) is read once by the OS; the high zone's (the tables, with the FACS that the OS
// and firmware share across sleep) must stay untouched by the OS, so it is NVS.
static EFI_STATUS LoaderAllocate(VOID *Context, UINT32 Size, UINT32 Alignment, UINT8 Zone, VOID **Buffer,
                                 UINT64 *Address) {
  (VOID) Context;
  (VOID) Alignment;  // at most a page, which every allocation meets
  EFI_PHYSICAL_ADDRESS Memory = PLATFORM_BELOW_4G;
  EFI_MEMORY_TYPE Type = Zone == TABLE_LOADER_ZONE_FSEG ? EfiACPIReclaimMemory : EfiACPIMemoryNVS;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, Type, PLATFORM_PAGES(Size), &Memory);
  if (EFI_ERROR(Status)) return Status;
  MemZero((VOID *)(UINTN)Memory, PLATFORM_PAGES(Size) * PLATFORM_PAGE_SIZE);
  *Buffer = (VOID *)(UINTN)Memory;
  *Address = Memory;
  return EFI_SUCCESS;
}

static VOID LoaderFree(VOID *Context, VOID *Buffer, UINT32 Size) {
  (VOID) Context;
  gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, PLATFORM_PAGES(Size));
}

static EFI_STATUS LoaderReadFile(VOID *Context, const CHAR8 *Name, VOID *Buffer, UINT32 Size) {
  (VOID) Context;
  FW_CFG_FILE File;
  if (!FwCfgFindFile(Name, &File) || File.Size != Size) return EFI_NOT_FOUND;
  // Through DMA where the device has it: the TPM's event log alone is 64 KiB, a byte per port read otherwise.
  return FwCfgReadItem(File.Select, 0, Buffer, Size);
}

static EFI_STATUS LoaderWriteFile(VOID *Context, const CHAR8 *Name, UINT32 Offset, const VOID *Data, UINT32 Size) {
  (VOID) Context;
  FW_CFG_FILE File;
  if (!FwCfgFindFile(Name, &File)) return EFI_NOT_FOUND;
  return FwCfgDmaWrite(File.Select, Offset, Data, Size);
}

// Length bytes at Address lie inside one of the loaded files: the walk below reads nothing else.
static const VOID *InsideBlob(const TABLE_LOADER_RESULT *Result, UINT64 Address, UINT64 Length) {
  for (UINT32 Index = 0; Index < Result->BlobCount; Index++) {
    const TABLE_LOADER_BLOB *Blob = &Result->Blobs[Index];
    if (Address >= Blob->Address && Length <= Blob->Size && Address - Blob->Address <= Blob->Size - Length) {
      return Blob->Buffer + (Address - Blob->Address);
    }
  }
  return NULL;
}

// One table: where it is, its length and whether its checksum holds. Returns the header when it can be read.
static const ACPI_TABLE_HEADER *LogTable(const TABLE_LOADER_RESULT *Result, UINT64 Address, BOOLEAN Checksummed) {
  const ACPI_TABLE_HEADER *Header = (const ACPI_TABLE_HEADER *)InsideBlob(Result, Address, 8);
  if (Header == NULL || InsideBlob(Result, Address, Header->Length) == NULL) {
    FoundationLog("HearthPlatformDxe: ACPI table at 0x%lx lies outside the loaded files\n", Address);
    return NULL;
  }
  if (Header->Length < (Checksummed ? sizeof(ACPI_TABLE_HEADER) : ACPI_FACS_MINIMUM)) {
    FoundationLog("HearthPlatformDxe: ACPI table at 0x%lx is too short\n", Address);
    return NULL;
  }
  BOOLEAN Valid = !Checksummed || TableChecksum(Header, Header->Length) == 0;
  FoundationLog("HearthPlatformDxe: ACPI %c%c%c%c at 0x%lx, 0x%x bytes, %a\n", Header->Signature[0],
                Header->Signature[1], Header->Signature[2], Header->Signature[3], Address, Header->Length,
                !Checksummed ? "no checksum"
                : Valid      ? "checksum valid"
                             : "checksum WRONG");
  return Header;
}

static UINT64 Field(const VOID *Table, UINTN Offset, UINTN Size) {
  return Size == 8 ? LoadUnaligned64((const UINT8 *)Table + Offset) : LoadUnaligned32((const UINT8 *)Table + Offset);
}

// The FADT leads on to the DSDT and FACS; the 64-bit fields win where the table is long enough to have them.
static VOID LogFadtTables(const TABLE_LOADER_RESULT *Result, const ACPI_TABLE_HEADER *Fadt) {
  UINT64 Facs = Field(Fadt, ACPI_FADT_FIRMWARE_CTRL, 4);
  UINT64 Dsdt = Field(Fadt, ACPI_FADT_DSDT, 4);
  if (Fadt->Length >= ACPI_FADT_X_FIRMWARE_CTRL + 8 && Field(Fadt, ACPI_FADT_X_FIRMWARE_CTRL, 8) != 0) {
    Facs = Field(Fadt, ACPI_FADT_X_FIRMWARE_CTRL, 8);
  }
  if (Fadt->Length >= ACPI_FADT_X_DSDT + 8 && Field(Fadt, ACPI_FADT_X_DSDT, 8) != 0) {
    Dsdt = Field(Fadt, ACPI_FADT_X_DSDT, 8);
  }
  if (Dsdt != 0) LogTable(Result, Dsdt, TRUE);
  if (Facs != 0) LogTable(Result, Facs, FALSE);
}

// The RSDT's 32-bit or the XSDT's 64-bit entries, each table named and checked.
static VOID LogRootTable(const TABLE_LOADER_RESULT *Result, UINT64 Address, UINTN EntrySize) {
  const ACPI_TABLE_HEADER *Root = LogTable(Result, Address, TRUE);
  if (Root == NULL) return;
  UINTN Entries = (Root->Length - sizeof(ACPI_TABLE_HEADER)) / EntrySize;
  for (UINTN Index = 0; Index < Entries; Index++) {
    UINT64 Entry = Field(Root, sizeof(ACPI_TABLE_HEADER) + Index * EntrySize, EntrySize);
    const ACPI_TABLE_HEADER *Table = LogTable(Result, Entry, TRUE);
    if (Table != NULL && AsciiCompareN(Table->Signature, "FACP", 4) == 0) LogFadtTables(Result, Table);
  }
}

// The file whose bytes begin with the RSDP's signature, checked by both its checksums.
static ACPI_RSDP *FindRsdp(const TABLE_LOADER_RESULT *Result) {
  for (UINT32 Index = 0; Index < Result->BlobCount; Index++) {
    const TABLE_LOADER_BLOB *Blob = &Result->Blobs[Index];
    if (Blob->Size < ACPI_RSDP_V1_SIZE || MemCompare(Blob->Buffer, "RSD PTR ", 8) != 0) continue;
    ACPI_RSDP *Rsdp = (ACPI_RSDP *)Blob->Buffer;
    BOOLEAN Valid = TableChecksum(Rsdp, ACPI_RSDP_V1_SIZE) == 0;
    if (Rsdp->Revision >= 2) {
      Valid = Valid && Blob->Size >= sizeof(ACPI_RSDP) && Rsdp->Length >= sizeof(ACPI_RSDP) &&
              Rsdp->Length <= Blob->Size && TableChecksum(Rsdp, Rsdp->Length) == 0;
    }
    FoundationLog("HearthPlatformDxe: ACPI RSDP at 0x%lx, revision %u, %a\n", Blob->Address, Rsdp->Revision,
                  Valid ? "checksum valid" : "checksum WRONG");
    return Valid ? Rsdp : NULL;
  }
  return NULL;
}

EFI_STATUS PlatformInstallAcpiTables(VOID) {
  FW_CFG_FILE Script;
  if (!FwCfgPresent() || !FwCfgFindFile(mTableLoaderFile, &Script)) return EFI_NOT_FOUND;
  UINT8 *Commands = NULL;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Script.Size, (VOID **)&Commands);
  if (EFI_ERROR(Status)) return Status;
  Status = FwCfgReadItem(Script.Select, 0, Commands, Script.Size);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(Commands);
    return Status;
  }

  const TABLE_LOADER_IO Io = {NULL, LoaderFileSize, LoaderAllocate, LoaderFree, LoaderReadFile, LoaderWriteFile};
  static TABLE_LOADER_RESULT Result;
  Status = TableLoaderRun(&Io, Commands, Script.Size, &Result);
  gBS->FreePool(Commands);
  if (EFI_ERROR(Status)) {
    FoundationLog("HearthPlatformDxe: the table loader stopped at command %u: %r\n", Result.FailedCommand, Status);
    return Status;
  }
  ACPI_RSDP *Rsdp = FindRsdp(&Result);
  if (Rsdp == NULL) {
    FoundationLog("HearthPlatformDxe: the table loader built no valid RSDP\n");
    return EFI_NOT_FOUND;
  }
  if (Rsdp->Revision >= 2 && Rsdp->XsdtAddress != 0) LogRootTable(&Result, Rsdp->XsdtAddress, 8);
  if (Rsdp->RsdtAddress != 0) LogRootTable(&Result, Rsdp->RsdtAddress, 4);
  Status = gBS->InstallConfigurationTable(&mAcpi20TableGuid, Rsdp);
  if (EFI_ERROR(Status)) return Status;
  return gBS->InstallConfigurationTable(&mAcpi10TableGuid, Rsdp);
}
