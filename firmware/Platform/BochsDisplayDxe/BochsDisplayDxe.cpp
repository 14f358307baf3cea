// Finds QEMU's standard VGA on bus 0, gives its framebuffer an address when no earlier stage did, and publishes a
// graphics output protocol for it in the mode the platform's tokens prefer.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Platform/HearthDxeTokens.h>
#include <Platform/HearthMemoryMap.h>
#include <Protocol/PcdAccess.h>

#include "BochsDisplay.h"

static EFI_GUID mGraphicsOutputProtocolGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
static EFI_GUID mPcdAccessProtocolGuid = PCD_ACCESS_PROTOCOL_GUID;

BOCHS_DISPLAY mDisplay;

// There is no PCI bus driver on this platform: the display is whichever function on bus 0 carries its IDs.
static BOOLEAN FindDisplay(UINT8 *Device) {
  for (UINT8 Candidate = 0; Candidate < 32; Candidate++) {
    UINT32 Ids = PciConfigRead32(PciCfgAddress(0, Candidate, 0, 0x00));
    if (Ids != ((UINT32)BOCHS_DEVICE_ID << 16 | BOCHS_VENDOR_ID)) continue;
    UINT32 ClassCode = PciConfigRead32(PciCfgAddress(0, Candidate, 0, BOCHS_PCI_CLASS_REVISION)) >> 8;
    if (ClassCode != BOCHS_CLASS_DISPLAY_VGA) continue;
    *Device = Candidate;
    return TRUE;
  }
  return FALSE;
}

// The framebuffer BAR as firmware before this driver left it, or at the platform's address when it holds none.
// Sizing by all ones tells how large a window the device decodes; a window larger than the platform reserved
// would run over what follows it.
static EFI_STATUS AssignFrameBuffer(UINT8 Device, UINTN *Base) {
  UINT32 Bar = PciCfgAddress(0, Device, 0, BOCHS_PCI_BAR0);
  UINT32 Command = PciCfgAddress(0, Device, 0, BOCHS_PCI_COMMAND);
  UINT16 Decode = PciConfigRead16(Command);
  UINT32 Current = PciConfigRead32(Bar);
  // Decoding stays off while the BAR holds the sizing pattern, so the window never lands where it would.
  PciConfigWrite16(Command, (UINT16)(Decode & ~BOCHS_PCI_COMMAND_MEMORY));
  PciConfigWrite32(Bar, 0xFFFFFFFF);
  UINT32 Size = ~(PciConfigRead32(Bar) & BOCHS_PCI_BAR_MEMORY_MASK) + 1;
  PciConfigWrite32(Bar, Current);
  if (Size == 0) {
    PciConfigWrite16(Command, Decode);
    return EFI_DEVICE_ERROR;
  }
  UINT32 Address = Current & BOCHS_PCI_BAR_MEMORY_MASK;
  if (Address == 0) {
    if (Size > HEARTH_STD_VGA_FRAMEBUFFER_WINDOW) {
      PciConfigWrite16(Command, Decode);
      return EFI_UNSUPPORTED;
    }
    Address = HEARTH_STD_VGA_FRAMEBUFFER_BASE;
    PciConfigWrite32(Bar, Address | (Current & ~BOCHS_PCI_BAR_MEMORY_MASK));
  }
  PciConfigWrite16(Command, (UINT16)(Decode | BOCHS_PCI_COMMAND_MEMORY));
  *Base = Address;
  return EFI_SUCCESS;
}

// The preferred resolution, or zeros when the database cannot be reached.
static VOID PreferredResolution(UINT32 *Width, UINT32 *Height) {
  PCD_ACCESS_PROTOCOL *Pcd = NULL;
  *Width = 0;
  *Height = 0;
  if (EFI_ERROR(gBS->LocateProtocol(&mPcdAccessProtocolGuid, NULL, (VOID **)&Pcd)) || Pcd == NULL) return;
  *Width = Pcd->ReadUint32(HEARTH_DXE_TOKEN_PREFERRED_WIDTH);
  *Height = Pcd->ReadUint32(HEARTH_DXE_TOKEN_PREFERRED_HEIGHT);
}

extern "C" EFI_STATUS EFIAPI BochsDisplayEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);

  UINT8 Device = 0;
  if (!FindDisplay(&Device)) return EFI_UNSUPPORTED;
  // The interface answers the newest version it speaks once asked for it; anything else is another device.
  DispiWrite(DISPI_ID, DISPI_ID_LATEST);
  UINT16 Id = DispiRead(DISPI_ID);
  if (Id < DISPI_ID_FIRST || Id > DISPI_ID_LATEST) return EFI_UNSUPPORTED;

  mDisplay.Device = Device;
  EFI_STATUS Status = AssignFrameBuffer(Device, &mDisplay.FrameBuffer);
  if (EFI_ERROR(Status)) return Status;
  mDisplay.VideoMemory = (UINTN)DispiRead(DISPI_VIDEO_MEMORY_64K) << 16;

  mDisplay.Mode.MaxMode = CollectModes(mDisplay.VideoMemory, mDisplay.Modes);
  if (mDisplay.Mode.MaxMode == 0) return EFI_UNSUPPORTED;
  mDisplay.Mode.Info = &mDisplay.Info;
  mDisplay.Mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  mDisplay.Mode.FrameBufferBase = mDisplay.FrameBuffer;
  mDisplay.Gop.QueryMode = BochsQueryMode;
  mDisplay.Gop.SetMode = BochsSetMode;
  mDisplay.Gop.Blt = BochsBlt;
  mDisplay.Gop.Mode = &mDisplay.Mode;

  UINT32 Width = 0;
  UINT32 Height = 0;
  PreferredResolution(&Width, &Height);
  Status = BochsSetMode(&mDisplay.Gop, ChooseMode(mDisplay.Modes, mDisplay.Mode.MaxMode, Width, Height));
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &mGraphicsOutputProtocolGuid, &mDisplay.Gop, NULL);
}
