// Configuration mechanism #1 and the Q35, ICH9, i440FX and PIIX4 configuration registers.
#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

// Programs the host bridges and the PM blocks behind them through the configuration ports,
// checking reset values, writable bits, the SMRAM lock and what the settings decode to. The first
// tests drive the address latch and data window by hand; the later ones use configRead and
// configWrite and look at the effect on the board's own objects. Each test builds its own boards,
// but registers keep their contents within a test, so the order of writes there is part of what is
// checked.
MachineConfig q35Config() { return MachineConfig{}; }

MachineConfig pcConfig() {
  MachineConfig config;
  config.type = MachineType::Pc;
  return config;
}

TEST(PciHost, AddressLatchTakesOnlyDwordAccessesAndKeepsReservedBitsZero) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  // All ones come back without bits 30:24 and 1:0, which are reserved and stay zero.
  m.ioWrite(0xCF8, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.ioRead(0xCF8, 4), 0x80FFFFFCu);
  // Byte and word cycles at 0xCF8-0xCFB are ordinary I/O: the latch neither changes nor answers.
  m.ioWrite(0xCF8, 1, 0x00);
  m.ioWrite(0xCFA, 2, 0x0000);
  EXPECT_EQ(m.ioRead(0xCF8, 4), 0x80FFFFFCu);
  EXPECT_EQ(m.ioRead(0xCF8, 1), 0xFFu);
  m.ioWrite(0xCF8, 4, 0x0000009C);
  EXPECT_EQ(m.ioRead(0xCF8, 4), 0x0000009Cu);
}

TEST(PciHost, DataWindowByteLanesSelectBytesOfTheAddressedDword) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  // The dword's bytes from offset 0 are 86 80 C0 29, so the word at 0xCFE is the device ID and the
  // byte at 0xCFF is its upper half.
  m.ioWrite(0xCF8, 4, 0x80000000);
  EXPECT_EQ(m.ioRead(0xCFC, 4), 0x29C08086u);
  EXPECT_EQ(m.ioRead(0xCFE, 2), 0x29C0u);
  EXPECT_EQ(m.ioRead(0xCFF, 1), 0x29u);
  m.ioWrite(0xCF8, 4, 0x8000009C);
  EXPECT_EQ(m.ioRead(0xCFD, 1), 0x02u);  // SMRAM at 0x9D
  EXPECT_EQ(m.ioRead(0xCFE, 1), 0x38u);  // ESMRAMC at 0x9E
}

TEST(PciHost, AbsentFunctionsOtherBusesAndDisabledCyclesReadAllOnes) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  // The device number starts at bit 11, the function at bit 8 and the bus at bit 16: 0x8000F900 is
  // device 31, function 1.
  struct Case {
    uint32_t address;
    const char *what;
  } cases[] = {
      {0x80001000, "device 2 is not there"},
      {0x8000F900, "function 1 of the LPC bridge is not modelled"},
      {0x80010000, "bus 1 does not exist"},
      {0x00000000, "enable bit clear: not a configuration cycle"},
  };
  for (const Case &c : cases) {
    m.ioWrite(0xCF8, 4, c.address);
    EXPECT_EQ(m.ioRead(0xCFC, 4), 0xFFFFFFFFu) << c.what;
    EXPECT_EQ(m.ioRead(0xCFE, 2), 0xFFFFu) << c.what;
    m.ioWrite(0xCFC, 4, 0);  // dropped
  }
  // Asks the bridge directly, since the last address latched has its enable bit clear and the
  // window would read all ones.
  EXPECT_EQ(board.q35()->peek32(0x00), 0x29C08086u);
}

// One register with its width in bytes, its value on a fresh board and what it reads after all
// ones are written. The last shows the writable bits together with those fixed at one.
struct RegisterCase {
  uint8_t device, function, reg;
  unsigned width;
  uint32_t reset;
  uint32_t afterWritingOnes;
};

// Reads all reset values before the first write, so that writing one register cannot spoil the
// reset value expected of another. The second pass leaves every register written, so one that
// locks others must come last or stay out of the list.
void expectRegisters(EmulatedMachine &board, const std::vector<RegisterCase> &cases) {
  for (const RegisterCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << int(c.reg) << " of " << int(c.device) << "."
                                    << int(c.function));
    EXPECT_EQ(configRead(board.machine(), c.device, c.function, c.reg, c.width), c.reset);
  }
  for (const RegisterCase &c : cases) {
    configWrite(board.machine(), c.device, c.function, c.reg, c.width, 0xFFFFFFFF);
    EXPECT_EQ(configRead(board.machine(), c.device, c.function, c.reg, c.width), c.afterWritingOnes)
        << std::hex << "register 0x" << int(c.reg);
  }
}

TEST(Q35, HostBridgeResetValuesAndWriteMasks) {
  EmulatedMachine board(q35Config());
  // D_LCK would freeze the rest; it is written last, separately, below.
  expectRegisters(board, {
                             {0, 0, 0x02, 2, 0x29C0, 0x29C0},
                             {0, 0, 0x50, 2, 0xFFFF, 0x0010},  // the query value, then the size it asks for
                             {0, 0, 0x52, 2, 0x0000, 0x0FF2},
                             {0, 0, 0x9E, 1, 0x38, 0xBF},
                             {0, 0, 0xA4, 4, 0x00000000, 0xFFF00000},
                             {0, 0, 0xA8, 4, 0x00000000, 0xFFF00000},
                             {0, 0, 0xAC, 4, 0x00000000, 0xFFFFFFFF},
                             {0, 0, 0xB0, 2, 0x0000, 0xFFF0},
                         });
  // 0x6A is 0x40, 0x20 and 0x08 for the three named bits and 0x02 for the fixed field. The lock
  // bit 0x10 stays clear.
  configWrite(board.machine(), 0, 0, 0x9D, 1, 0x6A);  // D_OPEN, D_CLS, G_SMRAME; C_BASE_SEG is fixed
  EXPECT_EQ(configRead(board.machine(), 0, 0, 0x9D, 1), 0x6Au);
}

TEST(Q35, SmramPresentBitsReadOneWhateverIsWritten) {
  EmulatedMachine board(q35Config());
  configWrite(board.machine(), 0, 0, 0x9E, 1, 0x00);
  EXPECT_EQ(configRead(board.machine(), 0, 0, 0x9E, 1), 0x38u);
}

TEST(Q35, LockStaysSetAndFreezesOnlyTheSmramControls) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  configWrite(m, 0, 0, 0xAC, 4, 0x7F000000);
  configWrite(m, 0, 0, 0x9E, 1, 0x3F);  // TSEG enabled (closed), extended size
  configWrite(m, 0, 0, 0x9D, 1, 0x48);  // open and enabled
  // 0x58 asks for open, lock and enable. It reads back as 0x1A: lock 0x10, enable 0x08 and the
  // fixed 0x02, with 0x40 gone.
  configWrite(m, 0, 0, 0x9D, 1, 0x58);  // lock while open: D_OPEN drops at once
  EXPECT_EQ(configRead(m, 0, 0, 0x9D, 1), 0x1Au);
  configWrite(m, 0, 0, 0x9D, 1, 0x40);  // try to unlock and reopen
  EXPECT_EQ(configRead(m, 0, 0, 0x9D, 1), 0x1Au);
  configWrite(m, 0, 0, 0x9D, 1, 0x3A);  // D_CLS stays writable
  EXPECT_EQ(configRead(m, 0, 0, 0x9D, 1), 0x3Au);
  configWrite(m, 0, 0, 0x9D, 1, 0x1A);
  configWrite(m, 0, 0, 0x9E, 1, 0x3E);  // opening TSEG does not take
  EXPECT_EQ(configRead(m, 0, 0, 0x9E, 1), 0x3Fu);
  configWrite(m, 0, 0, 0x9E, 1, 0x38);  // nor a new size
  EXPECT_EQ(configRead(m, 0, 0, 0x9E, 1), 0x3Fu);
  // The lock covers the two controls alone: the TSEG base and the memory layout still take writes.
  configWrite(m, 0, 0, 0xAC, 4, 0x12345678);
  EXPECT_EQ(configRead(m, 0, 0, 0xAC, 4), 0x12345678u);
  configWrite(m, 0, 0, 0xB0, 2, 0x1230);
  EXPECT_EQ(configRead(m, 0, 0, 0xB0, 2), 0x1230u);
  configWrite(m, 0, 0, 0xA4, 4, 0x10000000);
  EXPECT_EQ(configRead(m, 0, 0, 0xA4, 4), 0x10000000u);
  // Reset clears the lock that no configuration write could, leaving only the fixed 0x02.
  board.q35()->Reset();
  EXPECT_EQ(configRead(m, 0, 0, 0x9D, 1), 0x02u);
}

TEST(Q35, TheExtendedTsegRegisterAnswersTheQueryWithTheMachinesSize) {
  const struct {
    uint16_t megabytes;
    uint16_t reset, afterQuery, afterOtherValue;
  } cases[] = {
      {16, 0xFFFF, 16, 0x1234},
      {8, 0xFFFF, 8, 0x1234},
      {100, 0xFFFF, 100, 0x1234},
      {0, 0xFFFF, 0xFFFF, 0x1234},  // no extended TSEG: the query goes unanswered
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.megabytes << " MiB");
    MachineConfig config = q35Config();
    config.tsegMegabytes = c.megabytes;
    EmulatedMachine board(config);
    Machine &m = board.machine();
    // The reset value equals the query value, so a read alone tells firmware nothing; it has to
    // write 0xFFFF to get the size.
    EXPECT_EQ(configRead(m, 0, 0, 0x50, 2), c.reset);
    configWrite(m, 0, 0, 0x50, 2, 0x1234);
    EXPECT_EQ(configRead(m, 0, 0, 0x50, 2), c.afterOtherValue) << "only the query value is answered";
    configWrite(m, 0, 0, 0x50, 2, 0xFFFF);
    EXPECT_EQ(configRead(m, 0, 0, 0x50, 2), c.afterQuery);
    // The extended code decodes the machine's size whatever the register holds.
    configWrite(m, 0, 0, 0x50, 2, 0x0001);
    configWrite(m, 0, 0, 0x9E, 1, 0x3F);
    // With 100 MiB this is 104857600 bytes although 0x50 was just written 1; with no extended TSEG
    // it is 0.
    EXPECT_EQ(board.q35()->tsegBytes(), uint64_t{c.megabytes} << 20);
    board.q35()->Reset();
    EXPECT_EQ(configRead(m, 0, 0, 0x50, 2), c.reset);
  }
}

TEST(Q35, DecodedTsegFollowsTheSizeCodeAndTheExtendedSizeRegister) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  Q35HostBridge &hb = *board.q35();
  configWrite(m, 0, 0, 0xAC, 4, 0x7F8ABCDE);
  EXPECT_EQ(hb.tsegBase(), 0x7F800000u) << "bits 19:0 are kept but not decoded";
  // The extended code means the megabytes in register 0x50, whatever count firmware had in mind.
  struct Case {
    uint8_t esmramc;
    uint64_t bytes;
  } cases[] = {{0x39, 1ULL << 20}, {0x3B, 2ULL << 20}, {0x3D, 8ULL << 20}, {0x3F, 16ULL << 20}};
  for (const Case &c : cases) {
    // Bits 2:1 are the size code and bit 0 enables TSEG: 0x39 is code 0 for 1 MiB, 0x3F is code 3
    // and takes the machine's size, 16 MiB by default.
    configWrite(m, 0, 0, 0x9E, 1, c.esmramc);
    EXPECT_EQ(hb.tsegBytes(), c.bytes) << std::hex << int(c.esmramc);
  }
}

TEST(Q35, PmBlockDecodesAtTheProgrammedBaseOnlyWhileEnabled) {
  EmulatedMachine board(q35Config());
  Machine &m = board.machine();
  EXPECT_EQ(configRead(m, 31, 0, 0x40, 4), 0x00000001u);
  EXPECT_EQ(configRead(m, 31, 0, 0x44, 1), 0x00u);
  // Bits 15:7 take the write and bit 0 always reads one, so the base moves in steps of 128 bytes.
  configWrite(m, 31, 0, 0x40, 4, 0xFFFFFFFF);
  EXPECT_EQ(configRead(m, 31, 0, 0x40, 4), 0x0000FF81u);
  configWrite(m, 31, 0, 0x40, 4, 0x600);
  EXPECT_EQ(m.ioRead(0x608, 4), 0xFFFFFFFFu) << "not decoded before ACPI_EN";
  configWrite(m, 31, 0, 0x44, 1, 0x80);
  EXPECT_EQ(board.pmBlock().decodedBase(), 0x600);
  // The timer keeps counting, so its exact value cannot be expected. It is 24 bits wide, and a
  // result within that range tells it from the all ones of an undecoded port.
  EXPECT_LE(m.ioRead(0x608, 4), 0xFFFFFFu);
  configWrite(m, 31, 0, 0x40, 4, 0x700);  // moving the base while enabled moves the decode
  EXPECT_EQ(m.ioRead(0x608, 4), 0xFFFFFFFFu);
  EXPECT_LE(m.ioRead(0x708, 4), 0xFFFFFFu);
  configWrite(m, 31, 0, 0x44, 1, 0x00);
  EXPECT_FALSE(board.pmBlock().decodedBase().has_value());
}

TEST(I440fx, HostBridgeAndPiix4PmBlock) {
  EmulatedMachine board(pcConfig());
  Machine &m = board.machine();
  EXPECT_EQ(configRead(m, 0, 0, 0x02, 2), 0x1237u);
  EXPECT_EQ(configRead(m, 1, 0, 0x0E, 1), 0x80u) << "the PIIX is multi-function";
  EXPECT_EQ(configRead(m, 1, 3, 0x02, 2), 0x7113u);
  EXPECT_EQ(configRead(m, 31, 0, 0x00, 4), 0xFFFFFFFFu) << "no LPC bridge on this chipset";
  EXPECT_EQ(configRead(m, 1, 3, 0x40, 4), 0x00000001u);
  EXPECT_EQ(configRead(m, 1, 3, 0x80, 1), 0x00u);
  // The base here is bits 15:6, steps of 64 bytes, which matches the block size checked below; the
  // ICH9 base moves in steps of 128.
  configWrite(m, 1, 3, 0x40, 4, 0xFFFFFFFF);
  EXPECT_EQ(configRead(m, 1, 3, 0x40, 4), 0x0000FFC1u);
  configWrite(m, 1, 3, 0x40, 4, 0xB000);
  EXPECT_EQ(m.ioRead(0xB008, 4), 0xFFFFFFFFu);
  // The enable is bit 0 of register 0x80 in this function, where the ICH9 has it at bit 7 of 0x44.
  configWrite(m, 1, 3, 0x80, 1, 0x01);
  EXPECT_EQ(board.pmBlock().decodedBase(), 0xB000);
  EXPECT_EQ(board.pmBlock().size(), 64);
  EXPECT_LE(m.ioRead(0xB008, 4), 0xFFFFFFu);
}

}  // namespace
}  // namespace hearth::test
