// The display driver for QEMU's adapters of the Bochs display interface (the standard VGA, bochs-display and
// virtio-vga's VGA side): their programming interface as the driver uses it, and the routines shared between its
// start-up and its graphics output services.
#pragma once

#include <Protocol/GraphicsOutput.h>
#include <Uefi/UefiSystemTable.h>

// The PCI functions: QEMU's vendor and device number for the standard VGA (a VGA-compatible controller) and for
// bochs-display (the same number, another display controller, no VGA ports), and virtio-vga's.
#define BOCHS_VENDOR_ID 0x1234
#define BOCHS_DEVICE_ID 0x1111
#define VIRTIO_VENDOR_ID 0x1AF4
#define VIRTIO_VGA_DEVICE_ID 0x1050
#define BOCHS_CLASS_DISPLAY_VGA 0x030000
#define BOCHS_CLASS_DISPLAY_OTHER 0x038000
#define BOCHS_CLASS_DISPLAY_BASE 0x03
#define BOCHS_PCI_COMMAND 0x04
#define BOCHS_PCI_COMMAND_MEMORY 0x0002
#define BOCHS_PCI_CLASS_REVISION 0x08
#define BOCHS_PCI_BAR0 0x10
#define BOCHS_PCI_BAR2 0x18
#define BOCHS_PCI_BAR_MEMORY_MASK 0xFFFFFFF0u
// In BAR2's register window (a 64-bit BAR on virtio-vga, 32-bit otherwise): DISPI register n at 0x500 + 2n.
#define BOCHS_MMIO_DISPI 0x500
#define BOCHS_MMIO_WINDOW 0x1000

// The DISPI interface: an index port and a data port of 16-bit registers.
#define DISPI_INDEX_PORT 0x01CE
#define DISPI_DATA_PORT 0x01CF
#define DISPI_ID 0x00
#define DISPI_XRES 0x01
#define DISPI_YRES 0x02
#define DISPI_BPP 0x03
#define DISPI_ENABLE 0x04
#define DISPI_VIRT_WIDTH 0x06
#define DISPI_X_OFFSET 0x08
#define DISPI_Y_OFFSET 0x09
#define DISPI_VIDEO_MEMORY_64K 0x0A
#define DISPI_ID_FIRST 0xB0C0
#define DISPI_ID_LATEST 0xB0C5
#define DISPI_ENABLED 0x01
#define DISPI_LFB_ENABLED 0x40

#define BOCHS_BYTES_PER_PIXEL 4

// The legacy VGA ports that still gate the picture in DISPI modes.
#define VGA_ATTRIBUTE_PORT 0x03C0
#define VGA_INPUT_STATUS_1_PORT 0x03DA
#define VGA_ATTRIBUTE_PALETTE_SOURCE 0x20

typedef struct {
  UINT32 Width;
  UINT32 Height;
} BOCHS_MODE;

// An adapter the driver knows: where its DISPI registers are reached and whether the VGA ports gate its picture.
typedef struct {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT32 ClassCode;
  const CHAR8 *Name;
  BOOLEAN DispiInMmio;  // through BAR2's window, not the index/data ports
} BOCHS_ADAPTER;

// The modes offered, of those the display knows, that fit the video memory.
#define BOCHS_MAX_MODES 8

typedef struct {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
  BOCHS_MODE Modes[BOCHS_MAX_MODES];
  const BOCHS_ADAPTER *Adapter;  // NULL for ramfb
  UINT8 Device;                  // on bus 0, function 0
  UINTN FrameBuffer;             // where BAR0 decodes
  UINTN VideoMemory;             // bytes, as the device reports them
  UINTN Dispi;                   // the DISPI registers in BAR2's window; 0 when reached through the ports
} BOCHS_DISPLAY;

extern BOCHS_DISPLAY mDisplay;

UINT16 DispiRead(UINT16 Index);
VOID DispiWrite(UINT16 Index, UINT16 Value);

// Fills Modes with the known modes that a 32-bit screen of this much video memory holds; returns how many.
UINT32 CollectModes(UINTN VideoMemory, BOCHS_MODE *Modes);
// The mode number for a width and height, or the default when the list has no such mode.
UINT32 ChooseMode(const BOCHS_MODE *Modes, UINT32 Count, UINT32 Width, UINT32 Height);

// The mode's information record: its resolution, 32-bit BGR pixels and no padding at a line's end.
VOID FillModeInfo(UINT32 ModeNumber, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info);
// Takes QEMU's ramfb when the machine has one: reserves its memory, fills the mode list and sets the protocol's
// SetMode. EFI_UNSUPPORTED without it.
EFI_STATUS RamfbStart(VOID);

EFI_STATUS EFIAPI BochsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
EFI_STATUS EFIAPI BochsSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
EFI_STATUS EFIAPI BochsBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                           UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
