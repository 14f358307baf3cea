// The report's sections, written line by line to the report channel in the order Platform/HearthReport.h gives:
// the HOB list, the PPI database, the live database, the host bridge, the SMRAM map and the TPM tokens.
#include <Guid/TokenDatabase.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Platform/HearthReport.h>
#include <Ppi/MmAccess.h>
#include <Ppi/PcdAccess.h>
#include <Ppi/PeiCorePpiList.h>

#include "ReportWriter.h"

// The longest line is a descriptor: the keyword and four 16-digit numbers.
#define REPORT_LINE_CHARS 128

#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0
#define SMRAM_MAP_ENTRIES 4

typedef struct {
  CHAR8 Text[REPORT_LINE_CHARS];
  UINTN Length;
} REPORT_LINE;

typedef struct {
  UINT8 Offset;
  UINT8 Width;
} HOST_BRIDGE_REGISTER;

// Register 0x02 first on every chipset; the rest are the Q35's SMRAM and TSEG controls.
static const HOST_BRIDGE_REGISTER mQ35Registers[] = {{0x52, 2}, {0x9D, 1}, {0x9E, 1}, {0xA4, 4},
                                                     {0xA8, 4}, {0xAC, 4}, {0xB0, 2}};
static const UINTN mTpmTokens[] = HEARTH_REPORT_TPM_TOKENS;

static const EFI_GUID mPpiListGuid = PEI_CORE_PPI_LIST_PPI_GUID;
static const EFI_GUID mMmAccessPpiGuid = EFI_PEI_MM_ACCESS_PPI_GUID;
static const EFI_GUID mPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;
static const EFI_GUID mTokenDatabaseHobGuid = TOKEN_DATABASE_HOB_GUID;
static const CHAR8 mHexDigits[] = "0123456789ABCDEF";

static VOID LineAppend(REPORT_LINE *Line, CHAR8 Character) {
  // The last place is the line feed's. No line of the format comes near the limit; one that did would be cut
  // short, which the reader refuses, rather than overrun the buffer.
  if (Line->Length + 1 < REPORT_LINE_CHARS) {
    Line->Text[Line->Length++] = Character;
  }
}

// Words after the first are separated by one space.
static VOID LineSeparate(REPORT_LINE *Line) {
  if (Line->Length != 0) {
    LineAppend(Line, ' ');
  }
}

static VOID LineWord(REPORT_LINE *Line, const CHAR8 *Word) {
  LineSeparate(Line);
  while (*Word != '\0') {
    LineAppend(Line, *Word++);
  }
}

static VOID LineDigits(REPORT_LINE *Line, UINT64 Value, UINTN Digits) {
  while (Digits-- > 0) {
    LineAppend(Line, mHexDigits[(Value >> (4 * Digits)) & 0xF]);
  }
}

static VOID LineNumber(REPORT_LINE *Line, UINT64 Value) {
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  LineSeparate(Line);
  LineDigits(Line, Value, Digits);
}

static VOID LineGuid(REPORT_LINE *Line, const EFI_GUID *Guid) {
  LineSeparate(Line);
  LineDigits(Line, Guid->Data1, 8);
  LineAppend(Line, '-');
  LineDigits(Line, Guid->Data2, 4);
  LineAppend(Line, '-');
  LineDigits(Line, Guid->Data3, 4);
  LineAppend(Line, '-');
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      LineAppend(Line, '-');
    }
    LineDigits(Line, Guid->Data4[Index], 2);
  }
}

static VOID LineSend(REPORT_LINE *Line) {
  Line->Text[Line->Length++] = '\n';
  PortWriteFifo8(HEARTH_REPORT_PORT, Line->Length, Line->Text);
  Line->Length = 0;
}

// Ends the header begun in Line with the length, then sends the bytes as full data lines and a last, shorter one.
static VOID SendBytes(REPORT_LINE *Line, const UINT8 *Bytes, UINTN Length) {
  LineNumber(Line, Length);
  LineSend(Line);
  for (UINTN Offset = 0; Offset < Length; Offset += HEARTH_REPORT_DATA_BYTES) {
    LineWord(Line, "data");
    LineSeparate(Line);
    for (UINTN Index = Offset; Index < Length && Index < Offset + HEARTH_REPORT_DATA_BYTES; Index++) {
      LineDigits(Line, Bytes[Index], 2);
    }
    LineSend(Line);
  }
}

static VOID WriteHobList(REPORT_LINE *Line) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobListGet();
  // From the hand-off HOB through the end HOB, which the hand-off HOB locates.
  UINTN Length = (UINTN)Handoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER) - (UINTN)Handoff;
  LineWord(Line, "hob-list");
  SendBytes(Line, (const UINT8 *)Handoff, Length);
}

static VOID WritePpis(const EFI_PEI_SERVICES **PeiServices, REPORT_LINE *Line) {
  VOID *Interface = nullptr;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mPpiListGuid, 0, nullptr, &Interface))) {
    LineWord(Line, "ppis unlisted");
    LineSend(Line);
    return;
  }
  const PEI_CORE_PPI_LIST_PPI *List = (const PEI_CORE_PPI_LIST_PPI *)Interface;
  const EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  UINTN Count = 0;
  while (!EFI_ERROR(List->GetEntry(PeiServices, Count, &Descriptor))) {
    Count++;
  }
  LineWord(Line, "ppis");
  LineNumber(Line, Count);
  LineSend(Line);
  for (UINTN Index = 0; Index < Count; Index++) {
    List->GetEntry(PeiServices, Index, &Descriptor);
    LineWord(Line, "ppi");
    LineGuid(Line, Descriptor->Guid);
    LineSend(Line);
  }
}

// The live database is the first HOB of its GUID; its data runs to the end of the HOB, padding included.
static const PCD_TOKEN_DATABASE *WriteDatabase(REPORT_LINE *Line) {
  const VOID *Hob = HobFirstGuid(&mTokenDatabaseHobGuid);
  if (Hob == nullptr) {
    LineWord(Line, "database none");
    LineSend(Line);
    return nullptr;
  }
  LineWord(Line, "database");
  SendBytes(Line, (const UINT8 *)HobGuidData(Hob), HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE));
  return (const PCD_TOKEN_DATABASE *)HobGuidData(Hob);
}

static VOID WriteRegister(REPORT_LINE *Line, UINT8 Offset, UINT8 Width, UINT32 Value) {
  LineWord(Line, "register");
  LineNumber(Line, Offset);
  LineNumber(Line, Width);
  LineNumber(Line, Value);
  LineSend(Line);
}

static VOID WriteHostBridge(REPORT_LINE *Line) {
  UINT16 DeviceId = PciConfigRead16(PciCfgAddress(0, 0, 0, 0x02));
  BOOLEAN Q35 = DeviceId == Q35_HOST_BRIDGE_DEVICE_ID;
  LineWord(Line, "host-bridge");
  LineNumber(Line, DeviceId);
  LineNumber(Line, 1 + (Q35 ? ARRAY_SIZE(mQ35Registers) : 0));
  LineSend(Line);
  WriteRegister(Line, 0x02, 2, DeviceId);
  if (!Q35) {
    return;
  }
  for (UINTN Index = 0; Index < ARRAY_SIZE(mQ35Registers); Index++) {
    UINT32 Address = PciCfgAddress(0, 0, 0, mQ35Registers[Index].Offset);
    UINT32 Value = mQ35Registers[Index].Width == 1   ? PciConfigRead8(Address)
                   : mQ35Registers[Index].Width == 2 ? PciConfigRead16(Address)
                                                     : PciConfigRead32(Address);
    WriteRegister(Line, mQ35Registers[Index].Offset, mQ35Registers[Index].Width, Value);
  }
}

// As a later module sees it: the map and the recorded states through the MM access PPI, not the registers.
static VOID WriteSmramMap(const EFI_PEI_SERVICES **PeiServices, REPORT_LINE *Line) {
  VOID *Interface = nullptr;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mMmAccessPpiGuid, 0, nullptr, &Interface))) {
    LineWord(Line, "smram-map none");
    LineSend(Line);
    return;
  }
  EFI_PEI_MM_ACCESS_PPI *Access = (EFI_PEI_MM_ACCESS_PPI *)Interface;
  EFI_SMRAM_DESCRIPTOR Map[SMRAM_MAP_ENTRIES];
  UINTN Size = sizeof(Map);
  EFI_STATUS Status = Access->GetCapabilities((EFI_PEI_SERVICES **)PeiServices, Access, &Size, Map);
  UINTN Count = EFI_ERROR(Status) ? 0 : Size / sizeof(Map[0]);
  if (Count > SMRAM_MAP_ENTRIES) {
    Count = SMRAM_MAP_ENTRIES;
  }
  LineWord(Line, "smram-map");
  LineNumber(Line, Status);
  LineNumber(Line, Access->LockState != 0 ? 1 : 0);
  LineNumber(Line, Access->OpenState != 0 ? 1 : 0);
  LineNumber(Line, Count);
  LineSend(Line);
  for (UINTN Index = 0; Index < Count; Index++) {
    LineWord(Line, "descriptor");
    LineNumber(Line, Map[Index].PhysicalStart);
    LineNumber(Line, Map[Index].CpuStart);
    LineNumber(Line, Map[Index].PhysicalSize);
    LineNumber(Line, Map[Index].RegionState);
    LineSend(Line);
  }
}

// Read as a module reads them, by number through PCD_ACCESS_PPI; ReadPointer takes a token of any width. A number
// the database does not hold would fail TokenVault's range assertion, so it is checked against the count first.
static VOID WriteTpmTokens(const EFI_PEI_SERVICES **PeiServices, REPORT_LINE *Line,
                           const PCD_TOKEN_DATABASE *Database) {
  VOID *Interface = nullptr;
  BOOLEAN Readable = Database != nullptr &&
                     !EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mPcdAccessPpiGuid, 0, nullptr, &Interface));
  const PCD_ACCESS_PPI *Pcd = (const PCD_ACCESS_PPI *)Interface;
  LineWord(Line, "tpm-tokens");
  LineNumber(Line, ARRAY_SIZE(mTpmTokens));
  LineSend(Line);
  for (UINTN Index = 0; Index < ARRAY_SIZE(mTpmTokens); Index++) {
    UINTN Number = mTpmTokens[Index];
    if (!Readable || Number > Database->LocalTokenCount) {
      LineWord(Line, "token");
      LineNumber(Line, Number);
      LineWord(Line, "absent");
      LineSend(Line);
      continue;
    }
    UINTN Size = Pcd->ReadSize(Number);
    const UINT8 *Value = (const UINT8 *)Pcd->ReadPointer(Number);
    LineWord(Line, "token");
    LineNumber(Line, Number);
    SendBytes(Line, Value, Size);
  }
}

VOID HearthReportWrite(const EFI_PEI_SERVICES **PeiServices) {
  if (PortRead8(HEARTH_REPORT_PORT) != HEARTH_REPORT_PRESENT_VALUE) {
    return;
  }
  REPORT_LINE Line;
  Line.Length = 0;
  LineWord(&Line, HEARTH_REPORT_MAGIC);
  LineSeparate(&Line);
  LineDigits(&Line, HEARTH_REPORT_VERSION, 1);
  LineSend(&Line);
  // The HOB list first: the reads after it may take pool (a variable-backed token does), which adds HOBs.
  WriteHobList(&Line);
  WritePpis(PeiServices, &Line);
  const PCD_TOKEN_DATABASE *Database = WriteDatabase(&Line);
  WriteHostBridge(&Line);
  WriteSmramMap(PeiServices, &Line);
  WriteTpmTokens(PeiServices, &Line, Database);
  LineWord(&Line, "end");
  LineSend(&Line);
}
