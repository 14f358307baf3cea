// The ACPI PM timer on virtual time, the CMOS memory-size registers, and the CMOS real-time clock.
#include <gtest/gtest.h>

#include <vector>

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
      {MachineType::Q35, 2ULL << 30, 0x00, 0x7F, 0},       {MachineType::Q35, 16ULL << 20, 0x00, 0x00, 0},
      {MachineType::Q35, 8ULL << 30, 0x00, 0x7F, 0x18000},  // 2 GiB stay below the PCI hole
      {MachineType::Pc, 4ULL << 30, 0x00, 0xBF, 0x4000},    // 3 GiB below, 1 GiB above
      {MachineType::Pc, 512ULL << 20, 0x00, 0x1F, 0},      {MachineType::Pc, 8ULL << 20, 0x00, 0x00, 0},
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

uint8_t cmosRead(Machine &m, uint8_t index) {
  m.ioWrite(0x70, 1, index);
  return static_cast<uint8_t>(m.ioRead(0x71, 1));
}

void cmosWrite(Machine &m, uint8_t index, uint8_t value) {
  m.ioWrite(0x70, 1, index);
  m.ioWrite(0x71, 1, value);
}

constexpr uint64_t kSecond = 1'000'000'000'000ULL;
// Seconds, minutes, hours, day of week, day, month, year, century.
constexpr uint8_t kDateRegisters[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32};

std::vector<uint8_t> dateBytes(Machine &m) {
  std::vector<uint8_t> bytes;
  for (uint8_t index : kDateRegisters) bytes.push_back(cmosRead(m, index));
  return bytes;
}

// The clock set under SET to 2099-12-31 23:59:59 (a Thursday) in each format, one second later in the next
// century; the bytes in the format's own encoding.
struct RtcFormatCase {
  uint8_t registerB;
  std::vector<uint8_t> set;
  std::vector<uint8_t> after;
};

TEST(CmosRtc, TheClockStartsAtItsFixedDateAndCountsInTheFormatRegisterBChooses) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  EXPECT_EQ(dateBytes(m), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x21, 0x12, 0x26, 0x20}));  // a Monday
  m.clock().advance(3661 * kSecond);
  EXPECT_EQ(dateBytes(m), (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x02, 0x21, 0x12, 0x26, 0x20}));

  const RtcFormatCase cases[] = {
      {0x02, {0x59, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99, 0x20}, {0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x21}},
      {0x06, {59, 59, 23, 5, 31, 12, 99, 20}, {0, 0, 0, 6, 1, 1, 0, 21}},
      {0x00, {0x59, 0x59, 0x91, 0x05, 0x31, 0x12, 0x99, 0x20}, {0x00, 0x00, 0x12, 0x06, 0x01, 0x01, 0x00, 0x21}},
      {0x04, {59, 59, 0x8B, 5, 31, 12, 99, 20}, {0, 0, 12, 6, 1, 1, 0, 21}},
  };
  for (const RtcFormatCase &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.registerB));
    cmosWrite(m, 0x0B, static_cast<uint8_t>(c.registerB | 0x80));
    for (size_t at = 0; at < c.set.size(); ++at) cmosWrite(m, kDateRegisters[at], c.set[at]);
    m.clock().advance(5 * kSecond);
    EXPECT_EQ(dateBytes(m), c.set);  // held still while SET stands
    cmosWrite(m, 0x0B, c.registerB);
    EXPECT_EQ(dateBytes(m), c.set);
    m.clock().advance(kSecond);
    EXPECT_EQ(dateBytes(m), c.after);
  }
}

TEST(CmosRtc, UpdateInProgressStandsForTheLast244MicrosecondsOfEverySecond) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  m.setAccessQuantumPicoseconds(0);
  EXPECT_EQ(cmosRead(m, 0x0A), 0x26);
  m.clock().advance(kSecond - 200'000'000);  // 200 us before the update
  EXPECT_EQ(cmosRead(m, 0x0A), 0xA6);
  m.clock().advance(300'000'000);
  EXPECT_EQ(cmosRead(m, 0x0A), 0x26);
  EXPECT_EQ(cmosRead(m, 0x00), 0x01);
  cmosWrite(m, 0x0A, 0xA6);  // UIP is read-only
  EXPECT_EQ(cmosRead(m, 0x0A), 0x26);
  // A write to one field while the clock runs sets the clock from all of them, from this moment.
  m.clock().advance(kSecond - 300'000'000);
  cmosWrite(m, 0x02, 0x30);
  EXPECT_EQ(cmosRead(m, 0x0A), 0x26);
  EXPECT_EQ(dateBytes(m), (std::vector<uint8_t>{0x01, 0x30, 0x00, 0x02, 0x21, 0x12, 0x26, 0x20}));
  cmosWrite(m, 0x0B, 0x82);
  m.clock().advance(kSecond - 100'000'000);
  EXPECT_EQ(cmosRead(m, 0x0A), 0x26);  // no update while SET stands
}

}  // namespace
}  // namespace hearth::test
