// HearthPlatform: the platform's own PEI module, dispatched right after TokenVault. It publishes the RAM that the
// CMOS reports, says by HEARTH_Q35_PLATFORM_PPI whether the host bridge is a Q35 one, then applies the boot's
// settings from fw_cfg (Platform/HearthSettings.h) through PCD_ACCESS_PPI: the SKU, the default store, token
// writes, and the VPD base in token 0x30006. Last, on a Q35, it tells SmramGate through token 11 how large the
// machine makes TSEG.
#include <Guid/TokenDatabase.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PciLib.h>
#include <Library/PeiServicesLib.h>
#include <Platform/ChipsetRegisters.h>
#include <Platform/HearthMemoryMap.h>
#include <Platform/HearthSettings.h>
#include <Ppi/HearthQ35Platform.h>
#include <Ppi/PcdAccess.h>

#include "Platform.h"

#define MODULE_NAME "HearthPlatformEntryPoint"

// SmramGate's TSEG size in MiB. The sizes 1, 2 and 8 select the host bridge's own size codes; any other selects
// the extended size, which on QEMU is the machine's (mch.extended-tseg-mbytes), not the firmware's to choose.
#define TOKEN_TSEG_MEGABYTES 11
// Where QEMU has no extended TSEG, the largest of the fixed sizes: SMRAM holds the SMM core, its drivers and a
// save state and stack per processor, for which 1 or 2 MiB is tight, and 8 MiB is the nearest to the 16 MiB the
// platform has elsewhere; on the smallest machine the platform takes (128 MiB) it still leaves DXE its memory.
#define TSEG_MEGABYTES_WITHOUT_EXTENDED 8
#define DXE_MEMORY_END (HEARTH_DXE_MEMORY_BASE + HEARTH_DXE_MEMORY_SIZE)

static const EFI_GUID mPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;
static const EFI_GUID mCoreTokenSpaceGuid = CORE_TOKEN_SPACE_GUID;
static const EFI_GUID mQ35PlatformPpiGuid = HEARTH_Q35_PLATFORM_PPI_GUID;
static const EFI_PEI_PPI_DESCRIPTOR mQ35PlatformPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mQ35PlatformPpiGuid, nullptr};

// The last error wins, as the boot reports one status for the whole module.
static VOID NoteStatus(EFI_STATUS *Result, EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    *Result = Status;
  }
}

// TRUE when the file is there with exactly Size bytes, now in Buffer; a file of another size is refused.
static BOOLEAN ReadSettingFile(const CHAR8 *Name, VOID *Buffer, UINT32 Size, EFI_STATUS *Result) {
  FW_CFG_FILE File;
  if (!FwCfgFindFile(Name, &File)) {
    return FALSE;
  }
  if (File.Size != Size) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: %a holds %u bytes, not %u; ignored\n", MODULE_NAME, Name, File.Size, Size));
    NoteStatus(Result, EFI_INVALID_PARAMETER);
    return FALSE;
  }
  FwCfgSelect(File.Select);
  FwCfgRead(Buffer, Size);
  return TRUE;
}

static UINT32 IntegerWidthSize(UINT8 Width) {
  switch (Width) {
    case HEARTH_TOKEN_WIDTH_UINT8:
    case HEARTH_TOKEN_WIDTH_BOOLEAN:
      return 1;
    case HEARTH_TOKEN_WIDTH_UINT16:
      return 2;
    case HEARTH_TOKEN_WIDTH_UINT32:
      return 4;
    case HEARTH_TOKEN_WIDTH_UINT64:
      return 8;
    default:
      return 0;
  }
}

static EFI_STATUS WriteToken(const PCD_ACCESS_PPI *Pcd, UINT8 Width, const EFI_GUID *Space, UINTN Number, UINT8 *Value,
                             UINTN Length) {
  switch (Width) {
    case HEARTH_TOKEN_WIDTH_UINT8:
      return Space != nullptr ? Pcd->WriteUint8InSpace(Space, Number, Value[0]) : Pcd->WriteUint8(Number, Value[0]);
    case HEARTH_TOKEN_WIDTH_UINT16:
      return Space != nullptr ? Pcd->WriteUint16InSpace(Space, Number, LoadUnaligned16(Value))
                              : Pcd->WriteUint16(Number, LoadUnaligned16(Value));
    case HEARTH_TOKEN_WIDTH_UINT32:
      return Space != nullptr ? Pcd->WriteUint32InSpace(Space, Number, LoadUnaligned32(Value))
                              : Pcd->WriteUint32(Number, LoadUnaligned32(Value));
    case HEARTH_TOKEN_WIDTH_UINT64:
      return Space != nullptr ? Pcd->WriteUint64InSpace(Space, Number, LoadUnaligned64(Value))
                              : Pcd->WriteUint64(Number, LoadUnaligned64(Value));
    case HEARTH_TOKEN_WIDTH_BOOLEAN:
      return Space != nullptr ? Pcd->WriteBooleanInSpace(Space, Number, Value[0]) : Pcd->WriteBoolean(Number, Value[0]);
    default: {
      UINTN Size = Length;
      return Space != nullptr ? Pcd->WritePointerInSpace(Space, Number, &Size, Value)
                              : Pcd->WritePointer(Number, &Size, Value);
    }
  }
}

// The records stream from the data port one after the other: each is read whole before it is applied, and no
// write reaches fw_cfg, so the port keeps its place between records.
static VOID ApplyTokenSettings(const PCD_ACCESS_PPI *Pcd, EFI_STATUS *Result) {
  FW_CFG_FILE File;
  if (!FwCfgFindFile(HEARTH_SETTING_TOKENS, &File)) {
    return;
  }
  FwCfgSelect(File.Select);
  UINT32 Left = File.Size;
  HEARTH_TOKEN_SETTINGS_HEADER Header;
  if (Left < sizeof(Header)) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: %a has no header; ignored\n", MODULE_NAME, HEARTH_SETTING_TOKENS));
    NoteStatus(Result, EFI_INVALID_PARAMETER);
    return;
  }
  FwCfgRead(&Header, sizeof(Header));
  Left -= sizeof(Header);
  if (Header.Version != HEARTH_TOKEN_SETTINGS_VERSION) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: %a is version %u, not %u; ignored\n", MODULE_NAME, HEARTH_SETTING_TOKENS,
           (UINT32)Header.Version, (UINT32)HEARTH_TOKEN_SETTINGS_VERSION));
    NoteStatus(Result, EFI_UNSUPPORTED);
    return;
  }
  for (UINT32 Index = 0; Index < Header.RecordCount; Index++) {
    HEARTH_TOKEN_SETTING_RECORD Record;
    EFI_GUID Space;
    UINT8 Value[HEARTH_TOKEN_SETTING_MAX_VALUE];
    BOOLEAN Sound = Left >= sizeof(Record);
    if (Sound) {
      FwCfgRead(&Record, sizeof(Record));
      Left -= sizeof(Record);
      UINT32 Integer = IntegerWidthSize(Record.Width);
      BOOLEAN InSpace = (Record.Flags & HEARTH_TOKEN_FLAG_IN_SPACE) != 0;
      Sound = (Record.Flags & ~HEARTH_TOKEN_FLAG_IN_SPACE) == 0 &&
              (Integer != 0 ? Record.ValueLength == Integer
                            : Record.Width == HEARTH_TOKEN_WIDTH_POINTER &&
                                  Record.ValueLength <= HEARTH_TOKEN_SETTING_MAX_VALUE) &&
              Left >= (InSpace ? sizeof(Space) : 0) + (UINT32)Record.ValueLength;
      if (Sound) {
        if (InSpace) {
          FwCfgRead(&Space, sizeof(Space));
          Left -= sizeof(Space);
        }
        FwCfgRead(Value, Record.ValueLength);
        Left -= Record.ValueLength;
        NoteStatus(Result, WriteToken(Pcd, Record.Width, InSpace ? &Space : nullptr, Record.TokenNumber, Value,
                                      Record.ValueLength));
      }
    }
    if (!Sound) {
      DEBUG((DEBUG_LEVEL_ERROR, "%a: %a record %u is malformed; it and the rest are ignored\n", MODULE_NAME,
             HEARTH_SETTING_TOKENS, Index));
      NoteStatus(Result, EFI_INVALID_PARAMETER);
      return;
    }
  }
  if (Left != 0) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: %a has %u bytes past its last record\n", MODULE_NAME, HEARTH_SETTING_TOKENS, Left));
    NoteStatus(Result, EFI_INVALID_PARAMETER);
  }
}

// Token 0x30006 locates the VPD region for every VPD token. TokenVault does not start without the core space,
// but a database may lack the token itself; it then has no VPD token to serve, and nothing is set.
static VOID PointVpd(const PCD_ACCESS_PPI *Pcd, UINT64 VpdBase, EFI_STATUS *Result) {
  EFI_STATUS Status = Pcd->WriteUint64InSpace(&mCoreTokenSpaceGuid, TOKEN_VPD_BASE_ADDRESS, VpdBase);
  if (Status != EFI_NOT_FOUND) {
    NoteStatus(Result, Status);
  }
}

// QEMU's Q35 answers a write of 0xFFFF to its extended TSEG register with the size in MiB. A machine without the
// extended size (a machine type before it, such as pc-q35-2.9, or mch.extended-tseg-mbytes=0) leaves the query
// unanswered, and the register reads back what was written; a register that reads 0 has no size to give either.
static UINT16 MachineTsegMegabytes(VOID) {
  PciConfigWrite16(Q35_REG_EXT_TSEG_MBYTES, Q35_EXT_TSEG_MBYTES_QUERY);
  UINT16 Megabytes = PciConfigRead16(Q35_REG_EXT_TSEG_MBYTES);
  if (Megabytes == 0 || Megabytes == Q35_EXT_TSEG_MBYTES_QUERY) {
    DEBUG((DEBUG_LEVEL_INFO, "%a: no extended TSEG; TSEG is %u MiB\n", MODULE_NAME,
           (UINT32)TSEG_MEGABYTES_WITHOUT_EXTENDED));
    return TSEG_MEGABYTES_WITHOUT_EXTENDED;
  }
  return Megabytes;
}

// Token 11 is written last, so that neither a SKU's patches nor the settings give SmramGate a size other than the
// machine's. A database without a 16-bit token 11 serves no SmramGate, and is left alone. TSEG takes the top of
// low RAM; where that reaches into the DXE memory the DXE core cannot load, which is said here, and the boot stops.
static EFI_STATUS TellTsegSize(const PCD_ACCESS_PPI *Pcd, UINT64 LowMemory) {
  UINTN Token = TOKEN_TSEG_MEGABYTES - 1;
  if (Pcd->NextToken(nullptr, &Token) != EFI_SUCCESS || Token != TOKEN_TSEG_MEGABYTES ||
      Pcd->ReadSize(TOKEN_TSEG_MEGABYTES) != sizeof(UINT16)) {
    return EFI_SUCCESS;
  }
  UINT16 Megabytes = MachineTsegMegabytes();
  UINT64 TsegBytes = (UINT64)Megabytes << 20;
  UINT64 TsegBase = TsegBytes <= LowMemory ? LowMemory - TsegBytes : 0;
  if (TsegBase < DXE_MEMORY_END) {
    DEBUG((DEBUG_LEVEL_ERROR,
           "%a: TSEG of %u MiB leaves RAM only up to 0x%lx below it, and DXE needs it up to 0x%x; the machine needs "
           "more memory or a smaller TSEG\n",
           MODULE_NAME, (UINT32)Megabytes, TsegBase, (UINT32)DXE_MEMORY_END));
    ASSERT(TsegBase >= DXE_MEMORY_END);
    return EFI_OUT_OF_RESOURCES;
  }
  return Pcd->WriteUint16(TOKEN_TSEG_MEGABYTES, Megabytes);
}

extern "C" EFI_STATUS EFIAPI HearthPlatformEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;

  UINT64 LowMemory = CmosLowMemory();
  UINT64 HighMemory = CmosHighMemory();
  DEBUG((DEBUG_LEVEL_INFO, "%a: RAM 0x%lx below 4 GiB, 0x%lx above\n", MODULE_NAME, LowMemory, HighMemory));
  PublishMemory(LowMemory, HighMemory);

  // The modules that serve only a Q35 chipset ask for this PPI in their dependency expressions; on any other host
  // bridge the PEI core never dispatches them.
  const EFI_PEI_SERVICES **Services = PeiServicesFromIdt();
  EFI_STATUS Result = EFI_SUCCESS;
  BOOLEAN Q35 = PciConfigRead16(HOST_BRIDGE_REG_DEVICE_ID) == Q35_HOST_BRIDGE_DEVICE_ID;
  if (Q35) {
    NoteStatus(&Result, (*Services)->InstallPpi(Services, &mQ35PlatformPpiDescriptor));
  }

  // TokenVault is dispatched first; without it there is nothing to configure, which the status says.
  VOID *Interface = nullptr;
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &mPcdAccessPpiGuid, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: no PCD_ACCESS_PPI (%r); settings not applied\n", MODULE_NAME, Status));
    return Status;
  }
  const PCD_ACCESS_PPI *Pcd = (const PCD_ACCESS_PPI *)Interface;

  UINT64 VpdBase = HEARTH_VPD_BASE_DEFAULT;
  if (FwCfgPresent()) {
    UINT64 Sku;
    if (ReadSettingFile(HEARTH_SETTING_SKU, &Sku, sizeof(Sku), &Result)) {
      Pcd->SelectSku((UINTN)Sku);
    }
    UINT16 DefaultStore;
    if (ReadSettingFile(HEARTH_SETTING_DEFAULT_STORE, &DefaultStore, sizeof(DefaultStore), &Result)) {
      NoteStatus(&Result, Pcd->WriteUint16InSpace(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_ID, DefaultStore));
    }
    ApplyTokenSettings(Pcd, &Result);
    ReadSettingFile(HEARTH_SETTING_VPD_BASE, &VpdBase, sizeof(VpdBase), &Result);
  } else {
    DEBUG((DEBUG_LEVEL_INFO, "%a: no fw_cfg device; the image's own settings stand\n", MODULE_NAME));
  }
  PointVpd(Pcd, VpdBase, &Result);
  if (Q35) {
    NoteStatus(&Result, TellTsegSize(Pcd, LowMemory));
  }
  return Result;
}
