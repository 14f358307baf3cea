// Finds an adapter of the Bochs display interface on bus 0 (QEMU's standard VGA, bochs-display, virtio-vga), gives
// its framebuffer an address when no earlier stage did, and publishes a graphics output protocol for it in the mode
// the platform's tokens prefer. A display controller it does not drive is named on the debug console.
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

static const BOCHS_ADAPTER mAdapters[] = {
    {BOCHS_VENDOR_ID, BOCHS_DEVICE_ID, BOCHS_CLASS_DISPLAY_VGA, "standard VGA", FALSE},
    {BOCHS_VENDOR_ID, BOCHS_DEVICE_ID, BOCHS_CLASS_DISPLAY_OTHER, "bochs-display", TRUE},
    {VIRTIO_VENDOR_ID, VIRTIO_VGA_DEVICE_ID, BOCHS_CLASS_DISPLAY_VGA, "virtio-vga", FALSE},
};

// QEMU's other display adapters, named when the driver passes them by.
static const struct {
  UINT16 VendorId;
  UINT16 DeviceId;
  const CHAR8 *Name;
} mUndrivenAdapters[] = {
    {0x1013, 0x00B8, "cirrus-vga"},
    {0x1B36, 0x0100, "qxl"},
    {0x15AD, 0x0405, "vmware-svga"},
};

static const CHAR8 *UndrivenName(UINT16 VendorId, UINT16 DeviceId) {
  for (UINTN Index = 0; Index < sizeof(mUndrivenAdapters) / sizeof(mUndrivenAdapters[0]); Index++) {
    if (mUndrivenAdapters[Index].VendorId == VendorId && mUndrivenAdapters[Index].DeviceId == DeviceId) {
      return mUndrivenAdapters[Index].Name;
    }
  }
  return "display controller";
}

static const BOCHS_ADAPTER *KnownAdapter(UINT32 Ids, UINT32 ClassCode) {
  for (UINTN Index = 0; Index < sizeof(mAdapters) / sizeof(mAdapters[0]); Index++) {
    const BOCHS_ADAPTER *Adapter = &mAdapters[Index];
    if (Ids == ((UINT32)Adapter->DeviceId << 16 | Adapter->VendorId) && ClassCode == Adapter->ClassCode) {
      return Adapter;
    }
  }
  return NULL;
}

// There is no PCI bus driver on this platform: the display is the first function on bus 0 that carries the IDs of
// an adapter the driver knows. Every other display controller on the bus is named as left alone.
static const BOCHS_ADAPTER *FindDisplay(UINT8 *Device) {
  const BOCHS_ADAPTER *Found = NULL;
  for (UINT8 Candidate = 0; Candidate < 32; Candidate++) {
    UINT32 Ids = PciConfigRead32(PciCfgAddress(0, Candidate, 0, 0x00));
    if ((UINT16)Ids == 0xFFFF) continue;
    UINT32 ClassCode = PciConfigRead32(PciCfgAddress(0, Candidate, 0, BOCHS_PCI_CLASS_REVISION)) >> 8;
    if (ClassCode >> 16 != BOCHS_CLASS_DISPLAY_BASE) continue;
    const BOCHS_ADAPTER *Adapter = KnownAdapter(Ids, ClassCode);
    if (Found == NULL && Adapter != NULL) {
      Found = Adapter;
      *Device = Candidate;
      continue;
    }
    DEBUG((DEBUG_LEVEL_ERROR, "BochsDisplayEntryPoint: %a %04x:%04x at PCI 00:%02x.0 is not driven\n",
           Adapter != NULL ? Adapter->Name : UndrivenName((UINT16)Ids, (UINT16)(Ids >> 16)), Ids & 0xFFFF, Ids >> 16,
           Candidate));
  }
  return Found;
}

// A memory BAR as firmware before this driver left it, or at the platform's address for it when it holds none.
// Sizing by all ones tells how large a window the device decodes; a window larger than the platform reserved
// would run over what follows it.
static EFI_STATUS AssignBar(UINT8 Device, UINT8 Register, UINT32 Fallback, UINT32 Window, UINTN *Base) {
  UINT32 Bar = PciCfgAddress(0, Device, 0, Register);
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
    if (Size > Window) {
      PciConfigWrite16(Command, Decode);
      return EFI_UNSUPPORTED;
    }
    Address = Fallback;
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

// The adapter found, its memory and mode list known and its SetMode chosen: the protocol in the preferred mode.
static EFI_STATUS PublishGraphicsOutput(VOID) {
  mDisplay.Mode.Info = &mDisplay.Info;
  mDisplay.Mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  mDisplay.Mode.FrameBufferBase = mDisplay.FrameBuffer;
  mDisplay.Gop.QueryMode = BochsQueryMode;
  mDisplay.Gop.Blt = BochsBlt;
  mDisplay.Gop.Mode = &mDisplay.Mode;

  UINT32 Width = 0;
  UINT32 Height = 0;
  PreferredResolution(&Width, &Height);
  EFI_STATUS Status =
      mDisplay.Gop.SetMode(&mDisplay.Gop, ChooseMode(mDisplay.Modes, mDisplay.Mode.MaxMode, Width, Height));
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &mGraphicsOutputProtocolGuid, &mDisplay.Gop, NULL);
}

extern "C" EFI_STATUS EFIAPI BochsDisplayEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);

  UINT8 Device = 0;
  const BOCHS_ADAPTER *Adapter = FindDisplay(&Device);
  if (Adapter == NULL) {
    EFI_STATUS Status = RamfbStart();
    if (EFI_ERROR(Status)) return Status;
    return PublishGraphicsOutput();
  }
  mDisplay.Adapter = Adapter;
  if (Adapter->DispiInMmio) {
    UINTN Registers = 0;
    EFI_STATUS Status = AssignBar(Device, BOCHS_PCI_BAR2, HEARTH_STD_VGA_REGISTERS_BASE, BOCHS_MMIO_WINDOW, &Registers);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_LEVEL_ERROR, "BochsDisplayEntryPoint: %a at PCI 00:%02x.0 has no register window (BAR2): %r\n",
             Adapter->Name, Device, Status));
      return Status;
    }
    mDisplay.Dispi = Registers + BOCHS_MMIO_DISPI;
  }
  // The interface answers the newest version it speaks once asked for it; anything else is another device.
  DispiWrite(DISPI_ID, DISPI_ID_LATEST);
  UINT16 Id = DispiRead(DISPI_ID);
  if (Id < DISPI_ID_FIRST || Id > DISPI_ID_LATEST) return EFI_UNSUPPORTED;

  mDisplay.Device = Device;
  EFI_STATUS Status = AssignBar(Device, BOCHS_PCI_BAR0, HEARTH_STD_VGA_FRAMEBUFFER_BASE,
                                HEARTH_STD_VGA_FRAMEBUFFER_WINDOW, &mDisplay.FrameBuffer);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_LEVEL_ERROR, "BochsDisplayEntryPoint: %a at PCI 00:%02x.0 has no framebuffer (BAR0): %r\n",
           Adapter->Name, Device, Status));
    return Status;
  }
  mDisplay.VideoMemory = (UINTN)DispiRead(DISPI_VIDEO_MEMORY_64K) << 16;

  mDisplay.Mode.MaxMode = CollectModes(mDisplay.VideoMemory, mDisplay.Modes);
  if (mDisplay.Mode.MaxMode == 0) {
    DEBUG((DEBUG_LEVEL_ERROR, "BochsDisplayEntryPoint: %a at PCI 00:%02x.0 holds no mode in 0x%lx bytes\n",
           Adapter->Name, Device, (UINT64)mDisplay.VideoMemory));
    return EFI_UNSUPPORTED;
  }
  mDisplay.Gop.SetMode = BochsSetMode;
  return PublishGraphicsOutput();
}
