// QEMU's standard VGA as firmware programs it: where it sits on bus 0, its BARs and decode, the DISPI registers
// through the ports and through the MMIO window, and the device's own corrections to a mode.
#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

constexpr uint16_t kIndex = 0x01CE;
constexpr uint16_t kData = 0x01CF;
constexpr uint32_t kFramebuffer = 0xE0000000;
constexpr uint32_t kMmio = 0xE1000000;

struct Vga {
  explicit Vga(MachineType type = MachineType::Q35, uint64_t memory = 16ULL << 20,
               bochs_vga::Adapter adapter = bochs_vga::Adapter::StdVga)
      : board(config(type, memory, adapter)) {
    slot = stdVgaSlot(type);
  }
  static MachineConfig config(MachineType type, uint64_t memory, bochs_vga::Adapter adapter) {
    MachineConfig c;
    c.type = type;
    c.stdVgaMemoryBytes = memory;
    c.displayAdapter = adapter;
    return c;
  }
  Machine &m() { return board.machine(); }
  uint32_t cfg(uint8_t reg, unsigned width = 4) { return configRead(m(), slot, 0, reg, width); }
  void setCfg(uint8_t reg, unsigned width, uint32_t value) { configWrite(m(), slot, 0, reg, width, value); }
  uint16_t dispi(uint16_t index) {
    m().ioWrite(kIndex, 2, index);
    return static_cast<uint16_t>(m().ioRead(kData, 2));
  }
  void setDispi(uint16_t index, uint16_t value) {
    m().ioWrite(kIndex, 2, index);
    m().ioWrite(kData, 2, value);
  }
  void assignAndEnable() {
    setCfg(0x10, 4, kFramebuffer);
    setCfg(0x18, 4, kMmio);
    setCfg(0x04, 2, 0x0002);
  }
  void setMode(uint16_t x, uint16_t y, uint16_t bpp, uint16_t enable = 0x41) {
    setDispi(4, 0);
    setDispi(1, x);
    setDispi(2, y);
    setDispi(3, bpp);
    setDispi(4, enable);
  }
  EmulatedMachine board;
  uint8_t slot = 0;
};

TEST(BochsVga, SitsWhereQemuPutsTheStdVgaAndIdentifiesAsADisplayController) {
  for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
    SCOPED_TRACE(machineTypeName(type));
    Vga vga(type);
    EXPECT_EQ(vga.slot, type == MachineType::Q35 ? 1 : 2);
    EXPECT_EQ(vga.cfg(0x00), 0x11111234u);
    EXPECT_EQ(vga.cfg(0x08), 0x03000002u);  // class 03/00/00, revision 2
    EXPECT_EQ(vga.cfg(0x2C), 0x11001AF4u);
    EXPECT_EQ(vga.cfg(0x0E, 1), 0x00u);
    EXPECT_EQ(vga.cfg(0x04, 2), 0x0000u);  // firmware turns decoding on
    vga.setCfg(0x04, 2, 0xFFFF);
    EXPECT_EQ(vga.cfg(0x04, 2), 0x0507u);  // I/O, memory, bus master, SERR, INTx disable
  }
  Vga none(MachineType::Q35, 0);
  EXPECT_EQ(configRead(none.m(), 1, 0, 0x00, 4), 0xFFFFFFFFu);
}

TEST(BochsVga, BarsSizeByAllOnesAndReadBackTheirType) {
  struct Case {
    uint64_t memory;
    uint32_t bar0;
  };
  for (const Case &c : {Case{16ULL << 20, 0xFF000008u}, Case{4ULL << 20, 0xFFC00008u}}) {
    Vga vga(MachineType::Q35, c.memory);
    EXPECT_EQ(vga.cfg(0x10), 0x00000008u);
    vga.setCfg(0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(vga.cfg(0x10), c.bar0);
    vga.setCfg(0x18, 4, 0xFFFFFFFF);
    EXPECT_EQ(vga.cfg(0x18), 0xFFFFF000u);
    for (uint8_t unused : {0x14, 0x1C, 0x20, 0x24, 0x30}) {
      vga.setCfg(unused, 4, 0xFFFFFFFF);
      EXPECT_EQ(vga.cfg(unused), 0u) << "BAR at 0x" << std::hex << int(unused);
    }
    // Sizing with decoding on maps nothing at the top of the address space.
    vga.setCfg(0x04, 2, 0x0002);
    EXPECT_EQ(vga.board.stdVga()->framebufferDecode(), 0u);
  }
}

// virtio-vga's VGA window sits at the start of its 64-bit BAR2, which may lie above 4 GiB; bochs-display's DISPI
// registers are in its window only, and keep what is written.
TEST(BochsVga, VirtioVgaAndBochsDisplayReachTheirRegistersThroughBar2) {
  Vga virtio(MachineType::Q35, 8ULL << 20, bochs_vga::Adapter::VirtioVga);
  EXPECT_EQ(virtio.cfg(0x00), 0x10501AF4u);
  virtio.setCfg(0x18, 4, 0x00000000);
  virtio.setCfg(0x1C, 4, 0x00000008);
  virtio.setCfg(0x04, 2, 0x0002);
  EXPECT_EQ(virtio.board.stdVga()->mmioDecode(), 0x800000000ULL);
  EXPECT_EQ(virtio.m().mmioRead(0x800000500ULL + 2 * 0x0A, 2), 0x80u);  // 8 MiB in 64 KiB units
  EXPECT_EQ(virtio.dispi(0x0A), 0x80);                                  // and through the ports

  Vga bochs(MachineType::Q35, 16ULL << 20, bochs_vga::Adapter::BochsDisplay);
  EXPECT_EQ(bochs.cfg(0x08), 0x03800002u);
  bochs.setCfg(0x18, 4, kMmio);
  bochs.setCfg(0x04, 2, 0x0002);
  bochs.m().mmioWrite(kMmio + 0x500 + 2 * 0x01, 2, 1021);  // no correction: the device keeps what is written
  EXPECT_EQ(bochs.m().mmioRead(kMmio + 0x500 + 2 * 0x01, 2), 1021u);
  EXPECT_EQ(bochs.m().mmioRead(kMmio + 0x500 + 2 * 0x0B, 2), 0xFFFFu);
  EXPECT_EQ(bochs.m().ioRead(kData, 2), 0xFFFFu) << "bochs-display has no DISPI ports";
}

TEST(BochsVga, FramebufferAnswersOnlyWhereProgrammedAndOnlyWithMemoryDecodeOn) {
  Vga vga;
  vga.setCfg(0x10, 4, kFramebuffer);
  vga.m().mmioWrite(kFramebuffer + 0x40, 4, 0x11223344);
  EXPECT_EQ(vga.m().mmioRead(kFramebuffer + 0x40, 4), 0u);  // not decoded: QEMU's unassigned memory reads 0
  vga.setCfg(0x04, 2, 0x0002);
  vga.m().mmioWrite(kFramebuffer + 0x40, 4, 0x11223344);
  EXPECT_EQ(vga.m().mmioRead(kFramebuffer + 0x40, 4), 0x11223344u);
  EXPECT_EQ(vga.m().mmioRead(kFramebuffer + 0x41, 1), 0x33u);
  EXPECT_EQ(vga.m().mmioRead(kFramebuffer + 0xFFFFFC, 4), 0u);
  EXPECT_EQ(vga.board.stdVga()->videoMemory()[0x40], 0x44);
  // Moving the BAR moves the window; the memory behind it stays.
  vga.setCfg(0x10, 4, 0xD0000000);
  EXPECT_EQ(vga.m().mmioRead(kFramebuffer + 0x40, 4), 0u);
  EXPECT_EQ(vga.m().mmioRead(0xD0000040, 4), 0x11223344u);
  vga.setCfg(0x04, 2, 0x0000);
  EXPECT_EQ(vga.m().mmioRead(0xD0000040, 4), 0u);
}

TEST(BochsVga, DispiPortsIdentifyTheInterfaceAndTheVideoMemory) {
  for (uint64_t memory : {16ULL << 20, 4ULL << 20}) {
    Vga vga(MachineType::Q35, memory);
    EXPECT_EQ(vga.dispi(0x00), 0xB0C5);
    EXPECT_EQ(vga.dispi(0x0A), memory >> 16);
    vga.setDispi(0x0A, 1);
    EXPECT_EQ(vga.dispi(0x0A), memory >> 16);
    EXPECT_EQ(vga.dispi(0x0B), 0);
    EXPECT_EQ(vga.m().ioRead(kIndex, 2), 0x0Bu);
  }
  Vga vga;
  // The ID takes only the interface versions the device speaks; firmware writes one to learn it is there.
  vga.setDispi(0, 0xB0C0);
  EXPECT_EQ(vga.dispi(0), 0xB0C0);
  vga.setDispi(0, 0xB0C6);
  EXPECT_EQ(vga.dispi(0), 0xB0C0);
  vga.setDispi(0, 0xB0C4);
  EXPECT_EQ(vga.dispi(0), 0xB0C4);
  // The ports decode with the command register off, as the ISA ports of a VGA do.
  EXPECT_EQ(vga.cfg(0x04, 2), 0u);
}

TEST(BochsVga, GetCapsShowsTheLimitsInPlaceOfTheMode) {
  Vga vga;
  vga.setMode(800, 600, 32);
  vga.setDispi(4, 0x43);
  EXPECT_EQ(vga.dispi(1), 16000);
  EXPECT_EQ(vga.dispi(2), 12000);
  EXPECT_EQ(vga.dispi(3), 32);
  vga.setDispi(4, 0x41);
  EXPECT_EQ(vga.dispi(1), 800);
  EXPECT_EQ(vga.dispi(2), 600);
}

TEST(BochsVga, EnablingAModeSetsTheVirtualScreenAndClearsUnlessAskedNotTo) {
  Vga vga;
  std::vector<uint8_t> &vram = vga.board.stdVga()->videoMemory();
  vga.setDispi(8, 16);
  vram[0] = 0xAA;
  vram[1024 * 768 * 4 - 1] = 0xBB;
  vram[1024 * 768 * 4] = 0xCC;
  vga.setMode(1024, 768, 32);
  EXPECT_EQ(vga.dispi(6), 1024);
  EXPECT_EQ(vga.dispi(7), 4096);  // 16 MiB / 4096 bytes a line
  EXPECT_EQ(vga.dispi(8), 0);
  EXPECT_EQ(vram[0], 0);
  EXPECT_EQ(vram[1024 * 768 * 4 - 1], 0);
  EXPECT_EQ(vram[1024 * 768 * 4], 0xCC);  // only the visible screen is cleared
  vga.setDispi(4, 0);
  vram[0] = 0xAA;
  vga.setDispi(4, 0xC1);
  EXPECT_EQ(vram[0], 0xAA);
  EXPECT_EQ(vga.dispi(4), 0xC1);
  // Enabling again while enabled is no new mode: nothing is cleared.
  vga.setDispi(4, 0x41);
  EXPECT_EQ(vram[0], 0xAA);
}

TEST(BochsVga, CorrectsAModeAsQemuDoes) {
  struct Case {
    const char *what;
    uint64_t memory;
    uint16_t x, y, bpp;
    uint16_t wantX, wantY, wantBpp, wantVirtHeight;
  };
  const Case cases[] = {
      {"a usual mode stands", 16ULL << 20, 1920, 1080, 32, 1920, 1080, 32, 546 * 4},
      {"width to a multiple of 8", 16ULL << 20, 1021, 768, 32, 1016, 768, 32, 4128},
      {"zero sizes to the smallest", 16ULL << 20, 0, 0, 32, 8, 1, 32, 0},  // 16 MiB / 32 bytes wraps to 0
      {"unknown depth to 8", 16ULL << 20, 640, 480, 12, 640, 480, 8, 26214},
      {"15 bits take 16", 16ULL << 20, 640, 480, 15, 640, 480, 15, 13107},
      {"height to what fits", 4ULL << 20, 1920, 1080, 32, 1920, 546, 32, 546},
      {"width to the limit", 16ULL << 20, 20000, 100, 8, 16000, 100, 8, 1048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Vga vga(MachineType::Q35, c.memory);
    vga.setMode(c.x, c.y, c.bpp);
    EXPECT_EQ(vga.dispi(1), c.wantX);
    EXPECT_EQ(vga.dispi(2), c.wantY);
    EXPECT_EQ(vga.dispi(3), c.wantBpp);
    EXPECT_EQ(vga.dispi(7), c.wantVirtHeight);
  }
  // While disabled the registers keep whatever is written.
  Vga vga;
  vga.setDispi(1, 1021);
  vga.setDispi(3, 12);
  EXPECT_EQ(vga.dispi(1), 1021);
  EXPECT_EQ(vga.dispi(3), 12);
}

TEST(BochsVga, MmioWindowReachesTheDispiRegistersAndQemusExtension) {
  Vga vga;
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x500, 2), 0u);  // not yet decoded
  vga.assignAndEnable();
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x500, 2), 0xB0C5u);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x514, 2), 0x0100u);  // 256 blocks of 64 KiB
  vga.m().mmioWrite(kMmio + 0x508, 2, 0);
  vga.m().mmioWrite(kMmio + 0x502, 2, 800);
  vga.m().mmioWrite(kMmio + 0x504, 2, 600);
  vga.m().mmioWrite(kMmio + 0x506, 2, 32);
  vga.m().mmioWrite(kMmio + 0x508, 2, 0x41);
  EXPECT_EQ(vga.dispi(1), 800);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x502, 4), (600u << 16) | 800u);
  // Reaching a register through the window selects it for the data port too.
  EXPECT_EQ(vga.m().ioRead(kIndex, 2), 0x02u);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x503, 1), 800u >> 8);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x600, 4), 8u);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x604, 4), 0x1E1E1E1Eu);
  vga.m().mmioWrite(kMmio + 0x604, 4, 0x12345678);
  EXPECT_EQ(vga.m().mmioRead(kMmio + 0x604, 4), 0x1E1E1E1Eu);
}

}  // namespace
}  // namespace hearth::test
