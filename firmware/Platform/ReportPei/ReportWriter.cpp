// The report's sections, written line by line to the report channel in the order Platform/HearthReport.h gives:
// the HOB list, the PPI database, the live database, the host bridge, the SMRAM map and the TPM tokens.
#include <Guid/TokenDatabase.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/ReportLineLib.h>
#include <Library/PciLib.h>
#include <Platform/ChipsetRegisters.h>
#include <Platform/HearthReport.h>
#include <Ppi/MmAccess.h>
#include <Ppi/PcdAccess.h>
#include <Ppi/PeiCorePpiList.h>

#include "ReportWriter.h"

#define SMRAM_MAP_ENTRIES 4

typedef struct {
  UINT8 Offset;
  UINT8 Width;
} HOST_BRIDGE_REGISTER;

// The device ID first on every chipset; the rest are the Q35's graphics, SMRAM and TSEG controls.
static const HOST_BRIDGE_REGISTER mQ35Registers[] = {{Q35_REG_GGC, 2},  {Q35_REG_SMRAM, 1}, {Q35_REG_ESMRAMC, 1},
                                                     {Q35_REG_GBSM, 4}, {Q35_REG_BGSM, 4},  {Q35_REG_TSEGMB, 4},
                                                     {Q35_REG_TOLUD, 2}};
static const UINTN mTpmTokens[] = HEARTH_REPORT_TPM_TOKENS;

static const EFI_GUID mPpiListGuid = PEI_CORE_PPI_LIST_PPI_GUID;
static const EFI_GUID mMmAccessPpiGuid = EFI_PEI_MM_ACCESS_PPI_GUID;
static const EFI_GUID mPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;
static const EFI_GUID mTokenDatabaseHobGuid = TOKEN_DATABASE_HOB_GUID;

static VOID WriteHobList(REPORT_LINE *Line) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobListGet();
  // From the hand-off HOB through the end HOB, which the hand-off HOB locates.
  UINTN Length = (UINTN)Handoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER) - (UINTN)Handoff;
  ReportLineWord(Line, "hob-list");
  ReportLineSendBytes(Line, (const UINT8 *)Handoff, Length);
}

static VOID WritePpis(const EFI_PEI_SERVICES **PeiServices, REPORT_LINE *Line) {
  VOID *Interface = nullptr;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mPpiListGuid, 0, nullptr, &Interface))) {
    ReportLineWord(Line, "ppis unlisted");
    ReportLineSend(Line);
    return;
  }
  const PEI_CORE_PPI_LIST_PPI *List = (const PEI_CORE_PPI_LIST_PPI *)Interface;
  const EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  UINTN Count = 0;
  while (!EFI_ERROR(List->GetEntry(PeiServices, Count, &Descriptor))) {
    Count++;
  }
  ReportLineWord(Line, "ppis");
  ReportLineNumber(Line, Count);
  ReportLineSend(Line);
  for (UINTN Index = 0; Index < Count; Index++) {
    List->GetEntry(PeiServices, Index, &Descriptor);
    ReportLineWord(Line, "ppi");
    ReportLineGuid(Line, Descriptor->Guid);
    ReportLineSend(Line);
  }
}

// The live database is the first HOB of its GUID; its data runs to the end of the HOB, padding included.
static const PCD_TOKEN_DATABASE *WriteDatabase(REPORT_LINE *Line) {
  const VOID *Hob = HobFirstGuid(&mTokenDatabaseHobGuid);
  if (Hob == nullptr) {
    ReportLineWord(Line, "database none");
    ReportLineSend(Line);
    return nullptr;
  }
  ReportLineWord(Line, "database");
  ReportLineSendBytes(Line, (const UINT8 *)HobGuidData(Hob), HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE));
  return (const PCD_TOKEN_DATABASE *)HobGuidData(Hob);
}

static VOID WriteRegister(REPORT_LINE *Line, UINT8 Offset, UINT8 Width, UINT32 Value) {
  ReportLineWord(Line, "register");
  ReportLineNumber(Line, Offset);
  ReportLineNumber(Line, Width);
  ReportLineNumber(Line, Value);
  ReportLineSend(Line);
}

static VOID WriteHostBridge(REPORT_LINE *Line) {
  UINT16 DeviceId = PciConfigRead16(PciCfgAddress(0, 0, 0, HOST_BRIDGE_REG_DEVICE_ID));
  BOOLEAN Q35 = DeviceId == Q35_HOST_BRIDGE_DEVICE_ID;
  ReportLineWord(Line, "host-bridge");
  ReportLineNumber(Line, DeviceId);
  ReportLineNumber(Line, 1 + (Q35 ? ARRAY_SIZE(mQ35Registers) : 0));
  ReportLineSend(Line);
  WriteRegister(Line, HOST_BRIDGE_REG_DEVICE_ID, 2, DeviceId);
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
  EFI_STATUS Located = (*PeiServices)->LocatePpi(PeiServices, &mMmAccessPpiGuid, 0, nullptr, &Interface);
  if (Located == EFI_NOT_FOUND) {
    ReportLineWord(Line, "smram-map none");
    ReportLineSend(Line);
    return;
  }
  // A look-up that failed for another reason says nothing of whether the PPI exists: the map is reported as not
  // read, with that status, as when GetCapabilities fails.
  if (EFI_ERROR(Located)) {
    ReportLineWord(Line, "smram-map");
    ReportLineNumber(Line, Located);
    ReportLineNumber(Line, 0);
    ReportLineNumber(Line, 0);
    ReportLineNumber(Line, 0);
    ReportLineSend(Line);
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
  ReportLineWord(Line, "smram-map");
  ReportLineNumber(Line, Status);
  ReportLineNumber(Line, Access->LockState != 0 ? 1 : 0);
  ReportLineNumber(Line, Access->OpenState != 0 ? 1 : 0);
  ReportLineNumber(Line, Count);
  ReportLineSend(Line);
  for (UINTN Index = 0; Index < Count; Index++) {
    ReportLineWord(Line, "descriptor");
    ReportLineNumber(Line, Map[Index].PhysicalStart);
    ReportLineNumber(Line, Map[Index].CpuStart);
    ReportLineNumber(Line, Map[Index].PhysicalSize);
    ReportLineNumber(Line, Map[Index].RegionState);
    ReportLineSend(Line);
  }
}

// Read as a module reads them, by number through PCD_ACCESS_PPI; ReadPointer takes a token of any width. A number
// the database does not hold would fail TokenVault's range assertion, so it is checked against the count first.
static VOID WriteTpmTokens(const EFI_PEI_SERVICES **PeiServices, REPORT_LINE *Line,
                           const PCD_TOKEN_DATABASE *Database) {
  VOID *Interface = nullptr;
  EFI_STATUS Located = Database != nullptr
                           ? (*PeiServices)->LocatePpi(PeiServices, &mPcdAccessPpiGuid, 0, nullptr, &Interface)
                           : EFI_NOT_FOUND;
  BOOLEAN Readable = !EFI_ERROR(Located);
  const PCD_ACCESS_PPI *Pcd = (const PCD_ACCESS_PPI *)Interface;
  // Without a database or TokenVault the tokens are absent; a look-up that failed for another reason leaves them
  // unread, and none is listed rather than each called absent.
  ReportLineWord(Line, "tpm-tokens");
  ReportLineNumber(Line, Located == EFI_NOT_FOUND || Readable ? ARRAY_SIZE(mTpmTokens) : 0);
  ReportLineSend(Line);
  if (!Readable && Located != EFI_NOT_FOUND) {
    return;
  }
  for (UINTN Index = 0; Index < ARRAY_SIZE(mTpmTokens); Index++) {
    UINTN Number = mTpmTokens[Index];
    if (!Readable || Number > Database->LocalTokenCount) {
      ReportLineWord(Line, "token");
      ReportLineNumber(Line, Number);
      ReportLineWord(Line, "absent");
      ReportLineSend(Line);
      continue;
    }
    UINTN Size = Pcd->ReadSize(Number);
    const UINT8 *Value = (const UINT8 *)Pcd->ReadPointer(Number);
    ReportLineWord(Line, "token");
    ReportLineNumber(Line, Number);
    ReportLineSendBytes(Line, Value, Size);
  }
}

VOID HearthReportWrite(const EFI_PEI_SERVICES **PeiServices) {
  if (!ReportChannelPresent()) {
    return;
  }
  REPORT_LINE Line;
  Line.Length = 0;
  ReportLineWord(&Line, HEARTH_REPORT_MAGIC);
  ReportLineSeparate(&Line);
  ReportLineDigits(&Line, HEARTH_REPORT_VERSION, 1);
  ReportLineSend(&Line);
  // The HOB list first: the reads after it may take pool (a variable-backed token does), which adds HOBs.
  WriteHobList(&Line);
  WritePpis(PeiServices, &Line);
  const PCD_TOKEN_DATABASE *Database = WriteDatabase(&Line);
  WriteHostBridge(&Line);
  WriteSmramMap(PeiServices, &Line);
  WriteTpmTokens(PeiServices, &Line, Database);
  ReportLineWord(&Line, "end");
  ReportLineSend(&Line);
}
