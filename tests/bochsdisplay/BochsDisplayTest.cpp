// The display driver on the DXE stand-in: it finds the emulated adapter (the standard VGA, bochs-display,
// virtio-vga) by its configuration space, places and enables the framebuffer, offers the modes the video memory
// holds, sets the preferred one and draws.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <Library/BaseMemoryLib.h>
#include <Protocol/GraphicsOutput.h>

#include "dxe/DxeFoundation.h"
#include "dxe/DxePcd.h"
#include "machine/EmulatedMachine.h"
#include "machine/VariableStore.h"

namespace hearth::test {
namespace {

const EFI_GUID kGopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
// Where the framebuffer is expected when its base address register was left alone before the
// driver started. A test that writes the register first expects its own address instead.
constexpr uint32_t kFramebuffer = 0xE0000000;

using Modes = std::vector<std::pair<uint32_t, uint32_t>>;

struct DisplayBoot {
  explicit DisplayBoot(uint64_t videoMemory = 16ULL << 20, MachineType type = MachineType::Q35,
                       bochs_vga::Adapter adapter = bochs_vga::Adapter::StdVga)
      : board(config(videoMemory, type, adapter)), foundation((board.makeCurrent(), board.machine()), store) {}
  static MachineConfig config(uint64_t videoMemory, MachineType type, bochs_vga::Adapter adapter) {
    MachineConfig c;
    c.type = type;
    c.stdVgaMemoryBytes = videoMemory;
    c.displayAdapter = adapter;
    return c;
  }
  EFI_STATUS start() {
    EFI_HANDLE image = foundation.loadImage("BochsDisplayDxe");
    return foundation.startImage(image);
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop() {
    std::vector<EFI_HANDLE> handles = foundation.handlesWith(kGopGuid);
    return handles.size() == 1
               ? static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(foundation.handleProtocol(handles[0], kGopGuid))
               : nullptr;
  }
  Modes modes() {
    Modes list;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *g = gop();
    for (uint32_t mode = 0; mode < g->Mode->MaxMode; ++mode) {
      UINTN size = 0;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
      EXPECT_EQ(g->QueryMode(g, mode, &size, &info), EFI_SUCCESS);
      EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
      list.emplace_back(info->HorizontalResolution, info->VerticalResolution);
      foundation.bootServices()->FreePool(info);
    }
    return list;
  }
  uint16_t dispi(uint16_t index) { return board.stdVga()->dispi(index); }
  uint32_t pixel(uint32_t x, uint32_t y) {
    uint32_t value = 0;
    std::memcpy(&value, board.stdVga()->videoMemory().data() + (y * gop()->Mode->Info->PixelsPerScanLine + x) * 4, 4);
    return value;
  }

  EmulatedMachine board;
  FlashVariableStore store;
  DxeFoundation foundation;
};

// The position in the list is the mode number: SetMode(4) further down means 1920x1080.
const Modes kModes16M = {{640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
// At four bytes a pixel 1280x720 takes 3686400 bytes and fits into 4 MiB (4194304), while
// 1920x1080 would take 8294400.
const Modes kModes4M = {{640, 480}, {800, 600}, {1024, 768}, {1280, 720}};

TEST(BochsDisplay, OffersTheModesThatFitTheVideoMemory) {
  using bochs_vga::Adapter;
  Modes modes32M = kModes16M;
  modes32M.emplace_back(3840, 2160);
  struct Case {
    uint64_t memory;
    Modes modes;
    Adapter adapter = Adapter::StdVga;
  };
  const Case cases[] = {
      {16ULL << 20, kModes16M},
      {4ULL << 20, kModes4M},
      {1ULL << 20, {{640, 400}}},  // the smallest memory QEMU gives holds no mode of the list
      {32ULL << 20, modes32M},
      {256ULL << 20, modes32M},
      {16ULL << 20, kModes16M, Adapter::BochsDisplay},
      {64ULL << 20, modes32M, Adapter::BochsDisplay},
      {8ULL << 20, kModes16M, Adapter::VirtioVga},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.memory >> 20) + " MiB, adapter " + std::to_string(int(c.adapter)));
    DisplayBoot boot(c.memory, MachineType::Q35, c.adapter);
    ASSERT_EQ(boot.start(), EFI_SUCCESS);
    ASSERT_NE(boot.gop(), nullptr);
    EXPECT_EQ(boot.modes(), c.modes);
  }
}

TEST(BochsDisplay, FindsTheDeviceWhereverTheChipsetPutsItAndPlacesTheFramebuffer) {
  for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
    SCOPED_TRACE(machineTypeName(type));
    DisplayBoot boot(16ULL << 20, type);
    ASSERT_EQ(boot.start(), EFI_SUCCESS);
    // The low bits of a PCI base address register are flags, not address: 0x8 marks prefetchable
    // memory.
    EXPECT_EQ(boot.board.stdVga()->peek32(0x10), kFramebuffer | 0x8u);
    // Bit 1 of the PCI command register turns on memory decoding; without it the device does not
    // answer at the address just placed.
    EXPECT_NE(boot.board.stdVga()->peek16(0x04) & 0x2, 0);
    EXPECT_EQ(boot.board.stdVga()->framebufferDecode(), kFramebuffer);
    EXPECT_EQ(boot.gop()->Mode->FrameBufferBase, kFramebuffer);
  }
}

// bochs-display has no VGA ports: the driver reaches its DISPI registers through BAR2's window, which it places
// right after the framebuffer's when no earlier stage did, and sets the line and offsets the device leaves as
// written.
TEST(BochsDisplay, DrivesBochsDisplayThroughItsRegisterWindow) {
  DisplayBoot boot(16ULL << 20, MachineType::Q35, bochs_vga::Adapter::BochsDisplay);
  boot.board.stdVga()->configWrite(0x18, 4, 0xF8000000);
  boot.foundation.pcd().defineToken(DxePcd::kPreferredWidth, 4, 1024);
  boot.foundation.pcd().defineToken(DxePcd::kPreferredHeight, 4, 768);
  ASSERT_EQ(boot.start(), EFI_SUCCESS);
  EXPECT_EQ(boot.board.stdVga()->mmioDecode(), 0xF8000000u);
  EXPECT_EQ(boot.board.stdVga()->framebufferDecode(), kFramebuffer);
  EXPECT_EQ(boot.dispi(1), 1024);
  EXPECT_EQ(boot.dispi(2), 768);
  EXPECT_EQ(boot.dispi(6), 1024);  // the virtual width
  EXPECT_EQ(boot.dispi(4), 0x41);
  EXPECT_EQ(boot.board.machine().ioRead(0x1CF, 2), 0xFFFFu) << "the DISPI ports answer on bochs-display";

  DisplayBoot unplaced(16ULL << 20, MachineType::Pc, bochs_vga::Adapter::BochsDisplay);
  ASSERT_EQ(unplaced.start(), EFI_SUCCESS);
  EXPECT_EQ(unplaced.board.stdVga()->mmioDecode(), 0xF0000000u);
  EXPECT_EQ(unplaced.dispi(1), 800);
}

TEST(BochsDisplay, KeepsAFramebufferAddressThatFirmwareAlreadyGave) {
  DisplayBoot boot;
  // Has to precede start(), where the driver settles the framebuffer's address.
  boot.board.stdVga()->configWrite(0x10, 4, 0xC8000000);
  ASSERT_EQ(boot.start(), EFI_SUCCESS);
  EXPECT_EQ(boot.board.stdVga()->framebufferDecode(), 0xC8000000u);
  EXPECT_EQ(boot.gop()->Mode->FrameBufferBase, 0xC8000000u);
}

TEST(BochsDisplay, InstallsNothingWithoutTheDevice) {
  // Zero video memory is how this test asks for a board without the display, so stdVga() is not
  // touched here.
  DisplayBoot boot(0);
  EXPECT_EQ(boot.start(), EFI_UNSUPPORTED);
  EXPECT_TRUE(boot.foundation.handlesWith(kGopGuid).empty());
}

TEST(BochsDisplay, StartsInTheModeTheTokensNameOrTheDefault) {
  struct Case {
    uint64_t memory;
    uint32_t width, height;
    uint32_t wantWidth, wantHeight;
  };
  // The default, 800x600, is mode 1 and not the first of the list, so a fallback cannot be
  // mistaken for mode 0. The 640x480 row shows that mode 0 can still be asked for.
  const Case cases[] = {
      {16ULL << 20, 1024, 768, 1024, 768}, {16ULL << 20, 1920, 1080, 1920, 1080},
      {4ULL << 20, 1920, 1080, 800, 600},  // does not fit: the default
      {16ULL << 20, 1000, 700, 800, 600},  // no such mode
      {16ULL << 20, 640, 480, 640, 480},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    DisplayBoot boot(c.memory);
    // Both tokens are defined before start(), because the mode is checked right after it with no
    // SetMode in between.
    boot.foundation.pcd().defineToken(DxePcd::kPreferredWidth, 4, c.width);
    boot.foundation.pcd().defineToken(DxePcd::kPreferredHeight, 4, c.height);
    ASSERT_EQ(boot.start(), EFI_SUCCESS);
    EXPECT_EQ(boot.dispi(1), c.wantWidth);
    EXPECT_EQ(boot.dispi(2), c.wantHeight);
    EXPECT_EQ(boot.dispi(3), 32);
    EXPECT_EQ(boot.dispi(4), 0x41);  // enabled, linear framebuffer
    EXPECT_TRUE(boot.board.stdVga()->pictureShown()) << "the attribute controller still blanks the screen";
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = boot.gop()->Mode;
    EXPECT_EQ(mode->Info->HorizontalResolution, c.wantWidth);
    EXPECT_EQ(mode->Info->VerticalResolution, c.wantHeight);
    // Lines carry no padding, which is why the size below is plainly width * height * 4: 1920000
    // bytes for 800x600.
    EXPECT_EQ(mode->Info->PixelsPerScanLine, c.wantWidth);
    EXPECT_EQ(mode->Info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
    EXPECT_EQ(mode->FrameBufferSize, uint64_t{c.wantWidth} * c.wantHeight * 4);
  }
}

TEST(BochsDisplay, SetModeProgramsTheDeviceAndQueryModeChecksItsArguments) {
  DisplayBoot boot;
  ASSERT_EQ(boot.start(), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = boot.gop();
  // A byte that is not black, so that finding 0 after SetMode proves the memory was cleared.
  boot.board.stdVga()->videoMemory()[0] = 0x77;
  ASSERT_EQ(gop->SetMode(gop, 4), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Mode, 4u);
  EXPECT_EQ(boot.dispi(1), 1920);
  EXPECT_EQ(boot.dispi(2), 1080);
  EXPECT_EQ(boot.board.stdVga()->videoMemory()[0], 0);  // a new mode starts black
  // Five modes fit, so 5 is the first number past the end. The refusal must leave mode 4 current.
  EXPECT_EQ(gop->SetMode(gop, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(gop->Mode->Mode, 4u);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EXPECT_EQ(gop->QueryMode(gop, 5, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->QueryMode(gop, 0, nullptr, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->QueryMode(gop, 0, &size, nullptr), EFI_INVALID_PARAMETER);
  // With valid arguments again, the failing allocation is what QueryMode has to report.
  boot.foundation.failCall(DxeService::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_OUT_OF_RESOURCES);
}

TEST(BochsDisplay, BltFillsCopiesAndReadsTheFramebuffer) {
  DisplayBoot boot;
  boot.foundation.pcd().defineToken(DxePcd::kPreferredWidth, 4, 640);
  boot.foundation.pcd().defineToken(DxePcd::kPreferredHeight, 4, 480);
  ASSERT_EQ(boot.start(), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = boot.gop();

  // The fields run blue, green, red, reserved, so read as a little-endian word this pixel is
  // 0x00FF0000.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = {0x00, 0x00, 0xFF, 0x00};
  // Covers columns 10 to 13 and rows 20 to 22. The checks take two opposite corners inside and the
  // nearest pixels outside, to the right and below.
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 4, 3, 0), EFI_SUCCESS);
  EXPECT_EQ(boot.pixel(10, 20), 0x00FF0000u);
  EXPECT_EQ(boot.pixel(13, 22), 0x00FF0000u);
  EXPECT_EQ(boot.pixel(14, 22), 0u);
  EXPECT_EQ(boot.pixel(13, 23), 0u);

  // A 2x2 picture from a wider buffer (Delta), placed at (100, 50).
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL picture[2][3] = {{{1, 2, 3, 0}, {4, 5, 6, 0}, {9, 9, 9, 9}},
                                                 {{7, 8, 9, 0}, {10, 11, 12, 0}, {9, 9, 9, 9}}};
  // Delta is the buffer's row length in bytes, here 3 * 4 = 12, so the column of nines is skipped.
  // Taking the width as row length would put a nine pixel at (100, 51).
  ASSERT_EQ(gop->Blt(gop, &picture[0][0], EfiBltBufferToVideo, 0, 0, 100, 50, 2, 2, sizeof picture[0]), EFI_SUCCESS);
  EXPECT_EQ(boot.pixel(100, 50), 0x00030201u);
  EXPECT_EQ(boot.pixel(101, 51), 0x000C0B0Au);
  // Overlapping moves to the right and downwards keep the picture whole.
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoToVideo, 100, 50, 101, 51, 2, 2, 0), EFI_SUCCESS);
  // (101, 51) is both the last source pixel and the first target. Copying the top row first would
  // overwrite it too early, and (102, 52) would end as 0x00030201.
  EXPECT_EQ(boot.pixel(101, 51), 0x00030201u);
  EXPECT_EQ(boot.pixel(102, 51), 0x00060504u);
  EXPECT_EQ(boot.pixel(101, 52), 0x00090807u);
  EXPECT_EQ(boot.pixel(102, 52), 0x000C0B0Au);

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[2][2] = {};
  ASSERT_EQ(gop->Blt(gop, &back[0][0], EfiBltVideoToBltBuffer, 101, 51, 0, 0, 2, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(back[0][0].Red, 3);
  EXPECT_EQ(back[1][1].Blue, 10);
  EXPECT_EQ(back[1][1].Reserved, 0);
  // None of the blits above may leave the task priority raised.
  EXPECT_EQ(boot.foundation.tpl(), TPL_APPLICATION);
}

TEST(BochsDisplay, BltRefusesRectanglesOffTheScreen) {
  DisplayBoot boot;
  boot.foundation.pcd().defineToken(DxePcd::kPreferredWidth, 4, 640);
  boot.foundation.pcd().defineToken(DxePcd::kPreferredHeight, 4, 480);
  ASSERT_EQ(boot.start(), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = boot.gop();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = {1, 1, 1, 0};
  struct Case {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
    UINTN sx, sy, dx, dy, w, h;
  };
  // The last pixel is (639, 479). A start of 639 with width 2 ends at 641, one too many; zero
  // width, the largest possible height and an operation past the last valid one are refused as
  // well.
  const Case cases[] = {
      {EfiBltVideoFill, 0, 0, 639, 0, 2, 1},
      {EfiBltVideoFill, 0, 0, 0, 479, 1, 2},
      {EfiBltVideoFill, 0, 0, 0, 0, 0, 1},
      {EfiBltBufferToVideo, 0, 0, 640, 0, 1, 1},
      {EfiBltVideoToBltBuffer, 639, 479, 0, 0, 2, 1},
      {EfiBltVideoToVideo, 0, 0, 0, 0, 1, ~UINTN{0}},
      {EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1},
  };
  for (const Case &c : cases) {
    // The buffer holds a single pixel, so the larger rectangles must be refused before it is used.
    EXPECT_EQ(gop->Blt(gop, &pixel, c.operation, c.sx, c.sy, c.dx, c.dy, c.w, c.h, 0), EFI_INVALID_PARAMETER)
        << c.operation << " " << c.dx << "," << c.dy;
  }
  EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
  // This pixel is the part of the first case that lies on the screen: the fill was refused as a
  // whole, not clipped.
  EXPECT_EQ(boot.pixel(639, 0), 0u);
}

}  // namespace
}  // namespace hearth::test
