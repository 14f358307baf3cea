// The ACPI PM timer on virtual time, and the CMOS memory-size registers.
#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

// Moves the virtual clock by hand instead of waiting, so the expected counts can be worked out.
// The timer tests on the default board set the PM block's base and enable bit before they use port
// 0x608. The CMOS tests write an index to 0x70 and take the value from 0x71, building a new board
// for each memory size.
constexpr uint64_t kPicosecondsPerTick = 279365;  // 1 s / 3579545, rounded down

TEST(PmTimer, CountsAt3579545HzOfVirtualTimeAndWrapsAt24Bits) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  configWrite(m, 31, 0, 0x40, 4, 0x600);
  configWrite(m, 31, 0, 0x44, 1, 0x80);
  PmIoBlock &pm = board.pmBlock();
  uint32_t before = pm.timerCount();
  m.clock().advance(1'000'000'000'000ULL);  // one virtual second
  // The mask keeps the difference right even if the counter wraps between the two readings.
  EXPECT_EQ((pm.timerCount() - before) & 0xFFFFFF, 3579545u);

  pm.setTimerCount(0xFFFFF0);
  // Sixteen of the 32 ticks reach the wrap, leaving about 0x10. The extra 1000 ps outweighs what
  // the rounded-down tick length loses.
  m.clock().advance(0x20 * kPicosecondsPerTick + 1000);
  uint32_t wrapped = pm.timerCount();
  EXPECT_LT(wrapped, 0x20u);
  EXPECT_GE(wrapped, 0x0Fu);

  // Bits 31:24 read 0, and the timer ignores writes.
  uint32_t read = m.ioRead(0x608, 4);
  EXPECT_EQ(read & 0xFF000000u, 0u);
  m.ioWrite(0x608, 4, 0);
  // Not an exact match, since time may pass with each access. A write that took effect would have
  // set the count back.
  EXPECT_GE(m.ioRead(0x608, 4), read);
}

TEST(PmTimer, EveryDeviceAccessAndPauseAdvancesTheClock) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  m.setAccessQuantumPicoseconds(100'000);
  m.setPauseQuantumPicoseconds(10'000);
  uint64_t start = m.clock().nowPicoseconds();
  m.ioRead(0x80, 1);
  EXPECT_EQ(m.clock().nowPicoseconds() - start, 100'000u);
  m.pause();
  EXPECT_EQ(m.clock().nowPicoseconds() - start, 110'000u);
  // The steps add up: 100,000 for the port read, 10,000 for the pause and 100,000 for this read.
  m.mmioRead(0xFED40000, 1);
  EXPECT_EQ(m.clock().nowPicoseconds() - start, 210'000u);
}

// Registers 0x34 and 0x35 count 64 KiB blocks above 16 MiB: 2 GiB is 0x8000 blocks, less 0x100
// gives 0x7F00. At 16 MiB or less both are zero.
struct MemoryCase {
  MachineType type;
  uint64_t memory;
  uint8_t low34, high35;
  uint32_t above4G;  // CMOS 0x5B-0x5D, 64 KiB units
};

TEST(Cmos, MemoryRegistersFollowTheRamBelow4GiB) {
  const MemoryCase cases[] = {
      {MachineType::Q35, 2ULL << 30, 0x00, 0x7F, 0},
      {MachineType::Q35, 16ULL << 20, 0x00, 0x00, 0},
      {MachineType::Q35, 8ULL << 30, 0x00, 0x7F, 0x18000},  // 2 GiB stay below the PCI hole
      {MachineType::Pc, 4ULL << 30, 0x00, 0xBF, 0x4000},   // 3 GiB below, 1 GiB above
      {MachineType::Pc, 512ULL << 20, 0x00, 0x1F, 0},
      {MachineType::Pc, 8ULL << 20, 0x00, 0x00, 0},
  };
  for (const MemoryCase &c : cases) {
    MachineConfig config;
    config.type = c.type;
    config.memoryBytes = c.memory;
    EmulatedMachine board(config);
    Machine &m = board.machine();
    SCOPED_TRACE(testing::Message() << machineTypeName(c.type) << " with " << (c.memory >> 20) << " MiB");
    m.ioWrite(0x70, 1, 0x34);
    EXPECT_EQ(m.ioRead(0x71, 1), c.low34);
    m.ioWrite(0x70, 1, 0x80 | 0x35);  // bit 7 masks NMI and is not part of the index
    EXPECT_EQ(m.ioRead(0x71, 1), c.high35);
    uint32_t above = 0;
    // The lowest byte is at 0x5B; 0x18000 blocks make 6 GiB.
    for (uint8_t i = 0; i < 3; ++i) {
      m.ioWrite(0x70, 1, static_cast<uint8_t>(0x5B + i));
      above |= m.ioRead(0x71, 1) << (8 * i);
    }
    EXPECT_EQ(above, c.above4G);
  }
}

TEST(Cmos, RegisterDIsReadOnlyAndCClearsOnRead) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  board.cmos().setByte(0x0C, 0x90);
  m.ioWrite(0x70, 1, 0x0C);
  EXPECT_EQ(m.ioRead(0x71, 1), 0x90u);
  // The first read cleared the register.
  EXPECT_EQ(m.ioRead(0x71, 1), 0x00u);
  m.ioWrite(0x70, 1, 0x0D);
  m.ioWrite(0x71, 1, 0x00);
  EXPECT_EQ(m.ioRead(0x71, 1), 0x80u);
}

}  // namespace
}  // namespace hearth::test
