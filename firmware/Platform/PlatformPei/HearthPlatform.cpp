// HearthPlatform: the platform's own PEI module, dispatched right after TokenVault. It publishes the RAM that the
// CMOS reports, says by HEARTH_Q35_PLATFORM_PPI whether the host bridge is a Q35 one, then applies the boot's
// settings from fw_cfg (Platform/HearthSettings.h) through PCD_ACCESS_PPI: the SKU, the default store, token
// writes, and the VPD base in token 0x30006.
#include <Guid/TokenDatabase.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PciLib.h>
#include <Library/PeiServicesLib.h>
#include <Platform/HearthSettings.h>
#include <Ppi/HearthQ35Platform.h>
#include <Ppi/PcdAccess.h>

#include "Platform.h"

#define MODULE_NAME "HearthPlatformEntryPoint"

// The host bridge's device ID at 00:00.0: 0x29C0 on Q35 (0x1237 on i440FX).
#define HOST_BRIDGE_DEVICE_ID_ADDRESS 0x02
#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0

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
  if (PciConfigRead16(HOST_BRIDGE_DEVICE_ID_ADDRESS) == Q35_HOST_BRIDGE_DEVICE_ID) {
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
  return Result;
}
