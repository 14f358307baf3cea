// The flash unit as firmware drives it with the Intel command set: writes are commands and never land in the
// array by themselves, programming only clears bits, erase fills one 4 KiB block, status and query answer as QEMU's
// unit does, and a power cut keeps exactly the cycles taken before it.
#include "machine/CfiFlash.h"

#include <gtest/gtest.h>

#include <vector>

namespace hearth::test {
namespace {

// Drives the flash unit through memory accesses on a machine, as one-byte command cycles, and
// checks both what the window reads back and what the array holds. The unit keeps a mode between
// accesses: after a program or erase, reads give status until 0xFF returns it to read array. A
// test that wants data must therefore write 0xFF first or look at contents(), which bypasses the
// mode. Each test gets a new fixture with four 4 KiB blocks.
constexpr uint64_t kBase = 0xFFBE0000;

class CfiFlashTest : public ::testing::Test {
 protected:
  uint8_t read(uint64_t offset) { return static_cast<uint8_t>(machine.mmioRead(kBase + offset, 1)); }
  void write(uint64_t offset, uint8_t value) { machine.mmioWrite(kBase + offset, 1, value); }
  // Takes two cycles, the command and then the value, and leaves the unit answering with status.
  void program(uint64_t offset, uint8_t value) {
    write(offset, 0x10);
    write(offset, value);
  }

  // The order matters: flash is built from the machine and the initial bytes, so both must come
  // before it.
  Machine machine;
  // 0xA5 has set and clear bits in both halves, so a program that stored the value instead of
  // clearing bits would show.
  std::vector<uint8_t> initial = std::vector<uint8_t>(0x4000, 0xA5);
  CfiFlash flash{machine, kBase, initial};
};

TEST_F(CfiFlashTest, AWriteInReadArrayModeIsACommandNotAStore) {
  write(0x100, 0x12);  // no command: back to read array, the byte stays
  EXPECT_EQ(read(0x100), 0xA5);
  write(0x100, 0xFF);
  EXPECT_EQ(read(0x100), 0xA5);
  EXPECT_EQ(flash.contents(), initial);
}

TEST_F(CfiFlashTest, ProgrammingClearsBitsOnlyAndReadsStatusUntilReadArray) {
  // Both command codes program a byte. The second pass starts from 0x05, and 0x05 & 0x0F is 0x05
  // again, so one expectation serves both.
  for (uint8_t command : {uint8_t{0x10}, uint8_t{0x40}}) {
    write(0x10, command);
    write(0x10, 0x0F);  // 0xA5 & 0x0F
    EXPECT_EQ(read(0x10), CfiFlash::kStatusReady) << "status, not data, after a program";
    EXPECT_EQ(read(0x2345), CfiFlash::kStatusReady) << "at any address";
    // The mode belongs to the whole unit, so the address of this write does not matter.
    write(0, 0xFF);
    EXPECT_EQ(read(0x10), 0x05) << "0x" << std::hex << int(command);
  }
  program(0x10, 0xFF);
  write(0, 0xFF);
  EXPECT_EQ(read(0x10), 0x05) << "a program never sets a bit";
}

TEST_F(CfiFlashTest, EraseFillsTheWholeBlockHoldingTheAddressAndNothingElse) {
  write(0x1234, 0x20);
  write(0x1234, 0xD0);
  EXPECT_EQ(read(0), CfiFlash::kStatusReady);
  write(0, 0xFF);
  // Offset 0x1234 lies in the block from 0x1000 to 0x1FFF; the other three blocks must keep 0xA5.
  for (size_t i = 0; i < flash.contents().size(); ++i) {
    ASSERT_EQ(flash.contents()[i], i >= 0x1000 && i < 0x2000 ? 0xFF : 0xA5) << i;
  }
  program(0x1500, 0x3C);
  write(0, 0xFF);
  EXPECT_EQ(read(0x1500), 0x3C) << "an erased byte takes any value";
}

TEST_F(CfiFlashTest, EraseWithoutConfirmReturnsToReadArray) {
  write(0x1000, 0x20);
  write(0x1000, 0x55);  // QEMU has erased at the first cycle already
  EXPECT_EQ(read(0x1000), 0xFF) << "read-array mode";
}

TEST_F(CfiFlashTest, StatusReadsAndClears) {
  write(0, 0x70);
  EXPECT_EQ(read(0x3000), CfiFlash::kStatusReady) << "ready from power-on";
  write(0, 0x50);
  EXPECT_EQ(read(0), 0xA5) << "clear status returns to read array";
  write(0, 0x70);
  EXPECT_EQ(read(0), 0x00) << "clear status clears the ready bit too, until the next operation";
  // 0xA5 over 0xA5 changes no data, but the finished operation sets the ready bit again.
  program(0, 0xA5);
  EXPECT_EQ(read(0), CfiFlash::kStatusReady);
}

TEST_F(CfiFlashTest, AReadOnlyUnitReportsErrorsAndKeepsItsContents) {
  // A second machine lets this unit sit at the same base as the fixture's.
  Machine other;
  CfiFlash rom(other, kBase, initial, true);
  other.mmioWrite(kBase, 1, 0x10);
  other.mmioWrite(kBase, 1, 0x00);
  EXPECT_EQ(other.mmioRead(kBase, 1), CfiFlash::kStatusReady | CfiFlash::kStatusProgramError);
  other.mmioWrite(kBase, 1, 0x20);
  other.mmioWrite(kBase, 1, 0xD0);
  // Nothing cleared the status in between, so the program error is still there beside the erase
  // error.
  EXPECT_EQ(other.mmioRead(kBase, 1),
            CfiFlash::kStatusReady | CfiFlash::kStatusProgramError | CfiFlash::kStatusEraseError);
  EXPECT_EQ(rom.contents(), initial);
}

TEST_F(CfiFlashTest, IdentifierAndQueryAnswerAsQemuDoes) {
  write(0, 0x90);
  EXPECT_EQ(read(0), 0x00) << "manufacturer";
  EXPECT_EQ(read(1), 0x00) << "device";
  write(0, 0x98);
  EXPECT_EQ(read(0x10), 'Q');
  EXPECT_EQ(read(0x11), 'R');
  EXPECT_EQ(read(0x12), 'Y');
  EXPECT_EQ(read(0x13), 0x01) << "Intel command set";
  EXPECT_EQ(read(0x27), 14) << "2^14 bytes";
  EXPECT_EQ(read(0x2C), 1) << "one erase region";
  EXPECT_EQ(read(0x2D) | read(0x2E) << 8, 3) << "four blocks, less one";
  // The block size is stored in units of 256 bytes: 0x1000 is 16 units, hence the shifts by 8 and
  // 16.
  EXPECT_EQ(read(0x2F) << 8 | read(0x30) << 16, 0x1000) << "of 4 KiB";
  EXPECT_EQ(read(0x110), 'Q') << "the table repeats every 256 bytes";
  write(0, 0x70);
  EXPECT_EQ(read(0x10), 'Q') << "query mode stays until read array";
  write(0, 0xFF);
  EXPECT_EQ(read(0x10), 0xA5);
}

TEST_F(CfiFlashTest, WiderAccessesReadAndProgramLittleEndian) {
  EXPECT_EQ(machine.mmioRead(kBase, 4), 0xA5A5A5A5u);
  // A wide write is one cycle: this is a single command, and the next write supplies all four data
  // bytes.
  machine.mmioWrite(kBase + 8, 4, 0x10);
  machine.mmioWrite(kBase + 8, 4, 0x01020304);
  machine.mmioWrite(kBase, 1, 0xFF);
  // Each byte is masked on its own, which gives 0x01000104.
  EXPECT_EQ(machine.mmioRead(kBase + 8, 4), 0x01020304u & 0xA5A5A5A5u);
}

TEST_F(CfiFlashTest, APowerCutKeepsTheCyclesTakenBeforeIt) {
  flash.cutPowerAfter(3);
  program(0, 0x00);     // cycles 1 and 2
  // The erase happens on this first cycle, so it is complete although the confirm comes after the
  // cut.
  write(0x1000, 0x20);  // cycle 3: the block is erased
  EXPECT_FALSE(flash.powered());
  write(0x1000, 0xD0);
  program(0x2000, 0x00);
  EXPECT_EQ(read(0), 0) << "a dead unit answers nothing, not even ready";
  // Cycles sent to the dead unit are not counted.
  EXPECT_EQ(flash.commandCycles(), 3u);
  std::vector<uint8_t> expected = initial;
  expected[0] = 0;
  std::fill_n(expected.begin() + 0x1000, 0x1000, 0xFF);
  EXPECT_EQ(flash.contents(), expected);
}

TEST(CfiFlashShape, OnlyWholeBlocks) {
  Machine machine;
  // 0x1800 bytes are one and a half blocks. An empty image is refused as well, so a unit has at
  // least one block.
  EXPECT_THROW(CfiFlash(machine, kBase, std::vector<uint8_t>(0x1800)), std::invalid_argument);
  EXPECT_THROW(CfiFlash(machine, kBase, {}), std::invalid_argument);
}

}  // namespace
}  // namespace hearth::test
