// QEMU's ramfb: a framebuffer in RAM that the guest names to the device by writing its configuration record into
// the fw_cfg file etc/ramfb, through the DMA interface (the only way fw_cfg items are written).
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "BochsDisplay.h"

// The record as the device reads it, every field big-endian; a stride of 0 means width times the pixel size.
typedef struct {
  UINT8 Address[8];
  UINT8 FourCc[4];
  UINT8 Flags[4];
  UINT8 Width[4];
  UINT8 Height[4];
  UINT8 Stride[4];
} RAMFB_CONFIG;
static_assert(sizeof(RAMFB_CONFIG) == 28, "the ramfb record is 28 bytes");

// DRM's XRGB8888, 'X' 'R' '2' '4': in memory blue, green, red and an unused byte, as the GOP's BGR format.
#define RAMFB_FOURCC_XRGB8888 0x34325258u
#define RAMFB_FILE_NAME "etc/ramfb"
// The memory reserved for the screen: the largest mode the list keeps at 32 bits (1920x1080) fits it.
#define RAMFB_VIDEO_MEMORY 0x00800000u
#define RAMFB_PAGE_SIZE 0x1000u

static UINT16 mRamfbSelector;

static VOID StoreBigEndian(UINT8 *Field, UINT64 Value, UINTN Bytes) {
  for (UINTN Index = 0; Index < Bytes; Index++) Field[Index] = (UINT8)(Value >> (8 * (Bytes - 1 - Index)));
}

// The device shows the new geometry once the record is written; the memory is cleared first so that the new mode
// starts black, as the other adapters' do.
static EFI_STATUS EFIAPI RamfbSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->Mode->MaxMode) return EFI_UNSUPPORTED;
  const BOCHS_MODE *Mode = &mDisplay.Modes[ModeNumber];
  UINTN Size = (UINTN)Mode->Width * Mode->Height * BOCHS_BYTES_PER_PIXEL;
  MemZero((VOID *)mDisplay.FrameBuffer, Size);
  RAMFB_CONFIG Config;
  StoreBigEndian(Config.Address, mDisplay.FrameBuffer, sizeof(Config.Address));
  StoreBigEndian(Config.FourCc, RAMFB_FOURCC_XRGB8888, sizeof(Config.FourCc));
  StoreBigEndian(Config.Flags, 0, sizeof(Config.Flags));
  StoreBigEndian(Config.Width, Mode->Width, sizeof(Config.Width));
  StoreBigEndian(Config.Height, Mode->Height, sizeof(Config.Height));
  StoreBigEndian(Config.Stride, (UINT64)Mode->Width * BOCHS_BYTES_PER_PIXEL, sizeof(Config.Stride));
  EFI_STATUS Status = FwCfgDmaWrite(mRamfbSelector, 0, &Config, sizeof(Config));
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  FillModeInfo(ModeNumber, &mDisplay.Info);
  This->Mode->Mode = ModeNumber;
  This->Mode->FrameBufferBase = mDisplay.FrameBuffer;
  This->Mode->FrameBufferSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS RamfbStart(VOID) {
  FW_CFG_FILE File;
  if (!FwCfgPresent() || !FwCfgFindFile(RAMFB_FILE_NAME, &File)) return EFI_UNSUPPORTED;
  if (!FwCfgDmaPresent()) {
    DEBUG((DEBUG_LEVEL_ERROR, "BochsDisplayEntryPoint: ramfb is not driven: fw_cfg has no DMA interface\n"));
    return EFI_UNSUPPORTED;
  }
  mRamfbSelector = File.Select;
  // Reserved, so that an operating system that keeps drawing on the screen finds the memory still its own.
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, RAMFB_VIDEO_MEMORY / RAMFB_PAGE_SIZE, &Memory);
  if (EFI_ERROR(Status)) return Status;
  mDisplay.FrameBuffer = (UINTN)Memory;
  mDisplay.VideoMemory = RAMFB_VIDEO_MEMORY;
  mDisplay.Mode.MaxMode = CollectModes(mDisplay.VideoMemory, mDisplay.Modes);
  mDisplay.Gop.SetMode = RamfbSetMode;
  return EFI_SUCCESS;
}
