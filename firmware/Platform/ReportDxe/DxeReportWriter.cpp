// The DXE report's sections, written line by line in the order Platform/HearthReport.h gives: the stored platform
// configuration, the resolution tokens, the graphics output's modes, the display device as the driver left it, and
// the SMRAM controls and the form.
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/ReportLineLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Platform/ChipsetRegisters.h>
#include <Platform/HearthReport.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/PcdAccess.h>

#include "DxeReportWriter.h"

// 7235C51C-0C80-4CAB-87AC-3B084A6304B1: the vendor of the PlatformConfig variable.
static const EFI_GUID mPlatformConfigGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
static CHAR16 mPlatformConfigName[] = u"PlatformConfig";
static const UINTN mResolutionTokens[] = HEARTH_DXE_REPORT_TOKENS;
static const EFI_GUID mPcdAccessProtocolGuid = PCD_ACCESS_PROTOCOL_GUID;
static const EFI_GUID mGraphicsOutputGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

// The adapters of the Bochs display interface and their DISPI registers, read as the display driver programs them:
// through the ports on the VGA-compatible ones, through BAR2's window on bochs-display.
#define STD_VGA_VENDOR_ID 0x1234
#define STD_VGA_DEVICE_ID 0x1111
#define VIRTIO_VGA_VENDOR_ID 0x1AF4
#define VIRTIO_VGA_DEVICE_ID 0x1050
#define DISPLAY_CLASS_VGA 0x030000
#define DISPLAY_CLASS_OTHER 0x038000
#define PCI_CLASS_REVISION 0x08
#define STD_VGA_BAR0 0x10
#define STD_VGA_BAR2 0x18
#define BOCHS_MMIO_DISPI 0x500
#define DISPI_INDEX_PORT 0x01CE
#define DISPI_DATA_PORT 0x01CF
#define DISPI_XRES 0x01
#define DISPI_YRES 0x02
#define DISPI_BPP 0x03
#define DISPI_ENABLE 0x04
#define DISPI_VIDEO_MEMORY_64K 0x0A
#define PCI_DEVICES_PER_BUS 32

static VOID WritePlatformConfig(REPORT_LINE *Line) {
  UINT8 Data[HEARTH_DXE_REPORT_VARIABLE_BYTES];
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(mPlatformConfigName, (EFI_GUID *)&mPlatformConfigGuid, &Attributes, &Size, Data);
  ReportLineWord(Line, "platform-config");
  if (Status == EFI_NOT_FOUND) {
    ReportLineWord(Line, "absent");
    ReportLineSend(Line);
    return;
  }
  if (EFI_ERROR(Status)) {
    // Larger than the report carries, or unreadable: the status and the size the service gave.
    ReportLineWord(Line, "unread");
    ReportLineNumber(Line, Status);
    ReportLineNumber(Line, Size);
    ReportLineSend(Line);
    return;
  }
  ReportLineNumber(Line, Attributes);
  ReportLineSendBytes(Line, Data, Size);
}

static VOID WriteTokens(REPORT_LINE *Line) {
  PCD_ACCESS_PROTOCOL *Pcd = NULL;
  EFI_STATUS Located = gBS->LocateProtocol((EFI_GUID *)&mPcdAccessProtocolGuid, NULL, (VOID **)&Pcd);
  BOOLEAN Readable = !EFI_ERROR(Located) && Pcd != NULL;
  // Without the database the tokens are absent; a look-up that failed for another reason leaves them unread, and
  // none is listed rather than each called absent.
  BOOLEAN Unread = EFI_ERROR(Located) && Located != EFI_NOT_FOUND;
  ReportLineWord(Line, "tokens");
  ReportLineNumber(Line, Unread ? 0 : ARRAY_SIZE(mResolutionTokens));
  ReportLineSend(Line);
  if (Unread) {
    return;
  }
  for (UINTN Index = 0; Index < ARRAY_SIZE(mResolutionTokens); Index++) {
    ReportLineWord(Line, "token");
    ReportLineNumber(Line, mResolutionTokens[Index]);
    if (Readable) {
      ReportLineNumber(Line, Pcd->ReadUint32(mResolutionTokens[Index]));
    } else {
      ReportLineWord(Line, "absent");
    }
    ReportLineSend(Line);
  }
}

// The modes as a consumer of the graphics output sees them: QueryMode for each, and the current one.
static VOID WriteGraphics(REPORT_LINE *Line) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = NULL;
  EFI_STATUS Located = gBS->LocateProtocol((EFI_GUID *)&mGraphicsOutputGuid, NULL, (VOID **)&Gop);
  // A look-up that failed for another reason than its absence says nothing of whether there is one.
  if (EFI_ERROR(Located) && Located != EFI_NOT_FOUND) {
    ReportLineWord(Line, "graphics unread");
    ReportLineNumber(Line, Located);
    ReportLineSend(Line);
    return;
  }
  if (EFI_ERROR(Located) || Gop == NULL || Gop->Mode == NULL) {
    ReportLineWord(Line, "graphics none");
    ReportLineSend(Line);
    return;
  }
  UINT32 MaxMode = Gop->Mode->MaxMode;
  ReportLineWord(Line, "graphics");
  ReportLineNumber(Line, MaxMode);
  if (Gop->Mode->Info != NULL && Gop->Mode->Mode < MaxMode) {
    ReportLineNumber(Line, Gop->Mode->Mode);
  } else {
    ReportLineWord(Line, "none");
  }
  ReportLineSend(Line);
  for (UINT32 Mode = 0; Mode < MaxMode; Mode++) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = NULL;
    ReportLineWord(Line, "mode");
    ReportLineNumber(Line, Mode);
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == NULL) {
      ReportLineWord(Line, "unread");
    } else {
      ReportLineNumber(Line, Info->HorizontalResolution);
      ReportLineNumber(Line, Info->VerticalResolution);
      gBS->FreePool(Info);
    }
    ReportLineSend(Line);
  }
}

// The DISPI registers in BAR2's window, or 0 for the ports.
static UINTN mDispiWindow;

static UINT16 DispiRead(UINT16 Index) {
  if (mDispiWindow != 0) return MmioLoad16(mDispiWindow + 2 * (UINTN)Index);
  PortWrite16(DISPI_INDEX_PORT, Index);
  return PortRead16(DISPI_DATA_PORT);
}

// The adapter's name on the report line; NULL for one the report does not read. The standard VGA goes unnamed,
// as the line has always had it.
static const CHAR8 *DisplayKind(UINT8 Device) {
  UINT32 Id = PciConfigRead32(PciCfgAddress(0, Device, 0, 0x00));
  BOOLEAN Bochs = Id == ((UINT32)STD_VGA_DEVICE_ID << 16 | STD_VGA_VENDOR_ID);
  if (!Bochs && Id != ((UINT32)VIRTIO_VGA_DEVICE_ID << 16 | VIRTIO_VGA_VENDOR_ID)) return NULL;
  UINT32 ClassCode = PciConfigRead32(PciCfgAddress(0, Device, 0, PCI_CLASS_REVISION)) >> 8;
  if (Bochs && ClassCode == DISPLAY_CLASS_OTHER) return "bochs-display";
  if (ClassCode != DISPLAY_CLASS_VGA) return NULL;
  return Bochs ? "" : "virtio-vga";
}

static VOID WriteDisplay(REPORT_LINE *Line) {
  for (UINT8 Device = 0; Device < PCI_DEVICES_PER_BUS; Device++) {
    const CHAR8 *Kind = DisplayKind(Device);
    if (Kind == NULL) {
      continue;
    }
    mDispiWindow = 0;
    if (Kind[0] == 'b') {
      mDispiWindow = (PciConfigRead32(PciCfgAddress(0, Device, 0, STD_VGA_BAR2)) & 0xFFFFFFF0u) + BOCHS_MMIO_DISPI;
    }
    ReportLineWord(Line, "display");
    ReportLineNumber(Line, Device);
    ReportLineNumber(Line, (UINT64)DispiRead(DISPI_VIDEO_MEMORY_64K) << 16);
    ReportLineNumber(Line, PciConfigRead32(PciCfgAddress(0, Device, 0, STD_VGA_BAR0)) & 0xFFFFFFF0u);
    ReportLineNumber(Line, DispiRead(DISPI_XRES));
    ReportLineNumber(Line, DispiRead(DISPI_YRES));
    ReportLineNumber(Line, DispiRead(DISPI_BPP));
    ReportLineNumber(Line, DispiRead(DISPI_ENABLE));
    if (Kind[0] != '\0') ReportLineWord(Line, Kind);
    ReportLineSend(Line);
    return;
  }
  ReportLineWord(Line, "display none");
  ReportLineSend(Line);
}

static VOID WriteSmram(REPORT_LINE *Line) {
  if (PciConfigRead16(PciCfgAddress(0, 0, 0, HOST_BRIDGE_REG_DEVICE_ID)) != Q35_HOST_BRIDGE_DEVICE_ID) {
    ReportLineWord(Line, "smram none");
    ReportLineSend(Line);
    return;
  }
  ReportLineWord(Line, "smram");
  ReportLineNumber(Line, PciConfigRead8(PciCfgAddress(0, 0, 0, Q35_REG_SMRAM)));
  ReportLineNumber(Line, PciConfigRead8(PciCfgAddress(0, 0, 0, Q35_REG_ESMRAMC)));
  ReportLineSend(Line);
}

VOID HearthDxeReportWrite(VOID) {
  if (!ReportChannelPresent()) {
    return;
  }
  REPORT_LINE Line;
  Line.Length = 0;
  ReportLineWord(&Line, HEARTH_DXE_REPORT_MAGIC);
  ReportLineSeparate(&Line);
  ReportLineDigits(&Line, HEARTH_DXE_REPORT_VERSION, 1);
  ReportLineSend(&Line);
  WritePlatformConfig(&Line);
  WriteTokens(&Line);
  WriteGraphics(&Line);
  WriteDisplay(&Line);
  WriteSmram(&Line);
  HearthDxeReportWriteForm(&Line);
  ReportLineWord(&Line, "end");
  ReportLineSend(&Line);
}
