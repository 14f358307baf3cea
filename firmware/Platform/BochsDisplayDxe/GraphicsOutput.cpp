// The graphics output services of the Bochs display interface: its modes, programming one through the DISPI registers,
// and block transfers to and from the linear framebuffer.
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>

#include "BochsDisplay.h"

// The resolutions a setup form usually offers; each is kept when a 32-bit screen of it fits the video memory.
static const BOCHS_MODE mKnownModes[] = {
    {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}, {3840, 2160},
};
static_assert(sizeof(mKnownModes) / sizeof(mKnownModes[0]) <= BOCHS_MAX_MODES, "the mode table holds every mode");

// The smallest video memory QEMU gives (1 MiB) holds none of those at 32 bits: it is offered this screen instead.
static const BOCHS_MODE mSmallMemoryMode = {640, 400};

// When the tokens name no mode the display has: a screen every video memory size holds.
static const BOCHS_MODE mDefaultMode = {800, 600};

UINT16 DispiRead(UINT16 Index) {
  if (mDisplay.Dispi != 0) return MmioLoad16(mDisplay.Dispi + 2 * (UINTN)Index);
  PortWrite16(DISPI_INDEX_PORT, Index);
  return PortRead16(DISPI_DATA_PORT);
}

VOID DispiWrite(UINT16 Index, UINT16 Value) {
  if (mDisplay.Dispi != 0) {
    MmioStore16(mDisplay.Dispi + 2 * (UINTN)Index, Value);
    return;
  }
  PortWrite16(DISPI_INDEX_PORT, Index);
  PortWrite16(DISPI_DATA_PORT, Value);
}

UINT32 CollectModes(UINTN VideoMemory, BOCHS_MODE *Modes) {
  UINT32 Count = 0;
  for (UINTN Index = 0; Index < sizeof(mKnownModes) / sizeof(mKnownModes[0]); Index++) {
    if ((UINTN)mKnownModes[Index].Width * mKnownModes[Index].Height * BOCHS_BYTES_PER_PIXEL > VideoMemory) continue;
    Modes[Count++] = mKnownModes[Index];
  }
  if (Count == 0 && (UINTN)mSmallMemoryMode.Width * mSmallMemoryMode.Height * BOCHS_BYTES_PER_PIXEL <= VideoMemory) {
    Modes[Count++] = mSmallMemoryMode;
  }
  return Count;
}

UINT32 ChooseMode(const BOCHS_MODE *Modes, UINT32 Count, UINT32 Width, UINT32 Height) {
  UINT32 Fallback = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Modes[Index].Width == Width && Modes[Index].Height == Height) return Index;
    if (Modes[Index].Width == mDefaultMode.Width && Modes[Index].Height == mDefaultMode.Height) Fallback = Index;
  }
  return Fallback;
}

VOID FillModeInfo(UINT32 ModeNumber, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info) {
  MemZero(Info, sizeof(*Info));
  Info->Version = 0;
  Info->HorizontalResolution = mDisplay.Modes[ModeNumber].Width;
  Info->VerticalResolution = mDisplay.Modes[ModeNumber].Height;
  // At 32 bits a pixel lies in memory as blue, green, red and an unused byte.
  Info->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  Info->PixelsPerScanLine = mDisplay.Modes[ModeNumber].Width;
}

EFI_STATUS EFIAPI BochsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (This == NULL || SizeOfInfo == NULL || Info == NULL || ModeNumber >= This->Mode->MaxMode) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Record =
      (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)PoolAlloc(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  FillModeInfo(ModeNumber, Record);
  *SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  *Info = Record;
  return EFI_SUCCESS;
}

// Off, the new geometry, on with the linear framebuffer: turning the mode on makes the device clear the screen to
// black. The device corrects a geometry it cannot show, so what it reads back is what it shows.
EFI_STATUS EFIAPI BochsSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->Mode->MaxMode) return EFI_UNSUPPORTED;
  const BOCHS_MODE *Mode = &mDisplay.Modes[ModeNumber];
  DispiWrite(DISPI_ENABLE, 0);
  DispiWrite(DISPI_XRES, (UINT16)Mode->Width);
  DispiWrite(DISPI_YRES, (UINT16)Mode->Height);
  DispiWrite(DISPI_BPP, BOCHS_BYTES_PER_PIXEL * 8);
  if (mDisplay.Adapter->DispiInMmio) {
    // bochs-display keeps what is written and derives nothing: the line and the offsets are set as well.
    DispiWrite(DISPI_VIRT_WIDTH, (UINT16)Mode->Width);
    DispiWrite(DISPI_X_OFFSET, 0);
    DispiWrite(DISPI_Y_OFFSET, 0);
  }
  DispiWrite(DISPI_ENABLE, DISPI_ENABLED | DISPI_LFB_ENABLED);
  if (!mDisplay.Adapter->DispiInMmio) {
    // The attribute controller blanks the screen until its palette address source bit is set; reading the input
    // status register first puts the controller's port back in its index state.
    (VOID) PortRead8(VGA_INPUT_STATUS_1_PORT);
    PortWrite8(VGA_ATTRIBUTE_PORT, VGA_ATTRIBUTE_PALETTE_SOURCE);
  }
  if (DispiRead(DISPI_XRES) != Mode->Width || DispiRead(DISPI_YRES) != Mode->Height ||
      DispiRead(DISPI_VIRT_WIDTH) != Mode->Width) {
    return EFI_DEVICE_ERROR;
  }
  FillModeInfo(ModeNumber, &mDisplay.Info);
  This->Mode->Mode = ModeNumber;
  This->Mode->FrameBufferBase = mDisplay.FrameBuffer;
  This->Mode->FrameBufferSize = (UINTN)Mode->Width * Mode->Height * BOCHS_BYTES_PER_PIXEL;
  return EFI_SUCCESS;
}

static UINTN PixelAddress(UINTN X, UINTN Y) {
  return mDisplay.FrameBuffer + (Y * mDisplay.Info.PixelsPerScanLine + X) * BOCHS_BYTES_PER_PIXEL;
}

static UINT32 PixelValue(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel) {
  return (UINT32)Pixel->Blue | (UINT32)Pixel->Green << 8 | (UINT32)Pixel->Red << 16;
}

static VOID StorePixel(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel, UINT32 Value) {
  Pixel->Blue = (UINT8)Value;
  Pixel->Green = (UINT8)(Value >> 8);
  Pixel->Red = (UINT8)(Value >> 16);
  Pixel->Reserved = 0;
}

static BOOLEAN FitsScreen(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  UINTN ScreenWidth = mDisplay.Info.HorizontalResolution;
  UINTN ScreenHeight = mDisplay.Info.VerticalResolution;
  return X < ScreenWidth && Y < ScreenHeight && Width <= ScreenWidth - X && Height <= ScreenHeight - Y;
}

static VOID CopyVideoRow(UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width) {
  // Rightwards over an overlap the copy runs from the right end so that no pixel is read after it was written.
  BOOLEAN Backwards = DestinationY == SourceY && DestinationX > SourceX;
  for (UINTN Step = 0; Step < Width; Step++) {
    UINTN Column = Backwards ? Width - 1 - Step : Step;
    MmioStore32(PixelAddress(DestinationX + Column, DestinationY), MmioLoad32(PixelAddress(SourceX + Column, SourceY)));
  }
}

EFI_STATUS EFIAPI BochsBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                           UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  if (This == NULL || BltBuffer == NULL || (UINT32)BltOperation >= (UINT32)EfiGraphicsOutputBltOperationMax) {
    return EFI_INVALID_PARAMETER;
  }
  if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  if (Delta == 0) Delta = Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  BOOLEAN ReadsVideo = BltOperation == EfiBltVideoToBltBuffer || BltOperation == EfiBltVideoToVideo;
  BOOLEAN WritesVideo = BltOperation != EfiBltVideoToBltBuffer;
  if (ReadsVideo && !FitsScreen(SourceX, SourceY, Width, Height)) return EFI_INVALID_PARAMETER;
  if (WritesVideo && !FitsScreen(DestinationX, DestinationY, Width, Height)) return EFI_INVALID_PARAMETER;

  // A transfer is not interrupted by another one that a notification starts.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  switch (BltOperation) {
    case EfiBltVideoFill: {
      UINT32 Value = PixelValue(BltBuffer);
      for (UINTN Row = 0; Row < Height; Row++) {
        for (UINTN Column = 0; Column < Width; Column++) {
          MmioStore32(PixelAddress(DestinationX + Column, DestinationY + Row), Value);
        }
      }
      break;
    }
    case EfiBltVideoToBltBuffer:
      for (UINTN Row = 0; Row < Height; Row++) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Line =
            (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)((UINT8 *)BltBuffer + (DestinationY + Row) * Delta);
        for (UINTN Column = 0; Column < Width; Column++) {
          StorePixel(&Line[DestinationX + Column], MmioLoad32(PixelAddress(SourceX + Column, SourceY + Row)));
        }
      }
      break;
    case EfiBltBufferToVideo:
      for (UINTN Row = 0; Row < Height; Row++) {
        const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Line =
            (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)((UINT8 *)BltBuffer + (SourceY + Row) * Delta);
        for (UINTN Column = 0; Column < Width; Column++) {
          MmioStore32(PixelAddress(DestinationX + Column, DestinationY + Row), PixelValue(&Line[SourceX + Column]));
        }
      }
      break;
    default:
      // Downwards over an overlap the rows go from the bottom up, for the same reason as within a row.
      for (UINTN Step = 0; Step < Height; Step++) {
        UINTN Row = DestinationY > SourceY ? Height - 1 - Step : Step;
        CopyVideoRow(SourceX, SourceY + Row, DestinationX, DestinationY + Row, Width);
      }
      break;
  }
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}
