// The ACPI timer library: finding and enabling the PM block on either chipset, and waits on the 24-bit count.
#include <Library/TimerLib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "TimerWaits.h"
#include "machine/AccessAudit.h"
#include "machine/EmulatedMachine.h"
#include "MachineFixture.h"

// The tests run the timer library against an emulated board and judge it by the port accesses it
// makes. A Board has to be made current before AcpiTimerLibConstructor runs, and the constructor
// has to run before any delay, because it sets this port. Constructor tests turn the recorded
// accesses into a readable trace of PCI configuration traffic. Delay tests watch the reads of the
// timer port as they happen and measure each wait in ticks.
extern UINT32 AcpiTimerPort;

namespace hearth::test {
namespace {

// Pairs each data access at 0xCFC to 0xCFF with the last address written to 0xCF8. Address
// 0x8000F844 with a one-byte read at 0xCFC gives R8 1F.0:44; a two-byte read at 0xCFE after
// 0x80000000 gives R16 00.0:02. The bus number is not printed.
std::vector<std::string> configTrace(const std::vector<Access> &accesses) {
  std::vector<std::string> trace;
  uint32_t address = 0;
  for (const Access &a : accesses) {
    bool port = a.kind == AccessKind::PortRead || a.kind == AccessKind::PortWrite;
    if (!port || a.address == 0x402) continue;
    if (a.address == 0xCF8) {
      if (a.kind == AccessKind::PortWrite) address = static_cast<uint32_t>(a.value);
      continue;
    }
    if (a.address < 0xCFC || a.address > 0xCFF) continue;
    char line[48];
    std::snprintf(line, sizeof line, "%c%u %02X.%X:%02X = %llX", a.kind == AccessKind::PortRead ? 'R' : 'W',
                  a.width * 8, (address >> 11) & 0x1F, (address >> 8) & 7,
                  (address & 0xFC) + unsigned(a.address - 0xCFC), static_cast<unsigned long long>(a.value));
    trace.push_back(line);
  }
  return trace;
}

// Making the machine current is what sends the library's port accesses to it. Each Board is a new
// machine, so no register setting carries over between cases.
struct Board {
  explicit Board(MachineType type) {
    MachineConfig config;
    config.type = type;
    board = std::make_unique<EmulatedMachine>(config);
    board->makeCurrent();
  }
  Machine &machine() { return board->machine(); }
  std::unique_ptr<EmulatedMachine> board;
};

TEST(AcpiTimerConstructor, ProgramsAnUndecodedBlockOnEitherChipset) {
  // The first read is the host bridge's device ID, which selects the chipset. The base is written
  // only after the enable bit reads clear, and that bit is set last, so the block is not decoded
  // at a stale address. Bit 0 of the base register is not part of the address: 0x601 means base
  // 0x600, and the timer is at 0x600 + 8 = 0x608.
  struct Case {
    MachineType type;
    std::vector<std::string> trace;
    UINT32 port;
  } cases[] = {
      {MachineType::Q35,
       {"R16 00.0:02 = 29C0", "R8 1F.0:44 = 0", "R32 1F.0:40 = 1", "W32 1F.0:40 = 601", "R8 1F.0:44 = 0",
        "W8 1F.0:44 = 80", "R32 1F.0:40 = 601"},
       0x608},
      {MachineType::Pc,
       {"R16 00.0:02 = 1237", "R8 01.3:80 = 0", "R32 01.3:40 = 1", "W32 01.3:40 = B001", "R8 01.3:80 = 0",
        "W8 01.3:80 = 1", "R32 01.3:40 = B001"},
       0xB008},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(machineTypeName(c.type));
    Board board(c.type);
    EXPECT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
    EXPECT_EQ(configTrace(board.machine().accesses()), c.trace);
    EXPECT_EQ(AcpiTimerPort, c.port);
    EXPECT_EQ(board.board->pmBlock().decodedBase(), c.port - 8);
    PciWindowAudit audit = PciWindowAudit::of(board.machine().accesses());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
  }
}

TEST(AcpiTimerConstructor, AnEnabledBlockKeepsItsBaseAndNothingIsWritten) {
  // These bases differ from the ones the constructor programs itself, so a port of 0x408 or 0x1048
  // shows that the existing base was read and kept.
  struct Case {
    MachineType type;
    uint8_t device, function, enableRegister, enableBit;
    uint32_t base;
  } cases[] = {{MachineType::Q35, 31, 0, 0x44, 0x80, 0x0400}, {MachineType::Pc, 1, 3, 0x80, 0x01, 0x1040}};
  for (const Case &c : cases) {
    SCOPED_TRACE(machineTypeName(c.type));
    Board board(c.type);
    PciFunction &pm = *board.board->pci().find(c.device, c.function);
    pm.configWrite(0x40, 4, c.base);
    pm.configWrite(c.enableRegister, 1, c.enableBit);
    // The test's own register writes must not be taken for the constructor's.
    board.machine().clearAccesses();
    AcpiTimerLibConstructor();
    for (const std::string &line : configTrace(board.machine().accesses())) EXPECT_EQ(line[0], 'R') << line;
    EXPECT_EQ(AcpiTimerPort, c.base + 8);
  }
}

TEST(AcpiTimerConstructor, UnknownHostBridgeHaltsBeforeAnyWrite) {
  Board board(MachineType::Q35);
  DebugConsole &console = *board.board->console();
  board.board->q35()->poke16(0x02, 0x7190);
  AssertionReport report = expectHalt([] { AcpiTimerLibConstructor(); });
  EXPECT_EQ(report.expression, "((BOOLEAN)(0==1))");
  EXPECT_EQ(report.file, "Library/AcpiTimerLib/AcpiTimerLib.cpp");
  // The line number comes from the report, so edits that move the assertion do not break this
  // comparison.
  EXPECT_EQ(console.text(),
            "AcpiTimerLibConstructor: Unknown Host Bridge Device ID: 0x7190\r\nASSERT "
            "Library/AcpiTimerLib/AcpiTimerLib.cpp(" +
                std::to_string(report.line) + "): ((BOOLEAN)(0==1))\r\n");
  EXPECT_EQ(configTrace(board.machine().accesses()), std::vector<std::string>{"R16 00.0:02 = 7190"});
}

TEST(DelayMicroseconds, WaitsInPiecesOfAtMost2To22TicksAndEndsOnceTheCountPassesTheTarget) {
  // The timer runs at 3,579,545 ticks a second, so 30 us is 107.4 ticks, cut to 107. 1,171,743 us
  // is 4,194,306 ticks, which is 2^22 + 2: the remainder of 2 is waited first, then the full
  // piece. From 0xFFFFF0 a wait of 107 crosses zero and has its target at 0x00005B.
  struct Case {
    UINTN microseconds;
    std::vector<uint32_t> pieces;
    uint32_t startCount;
  } cases[] = {
      {30, {107}, 0x000100},
      {30, {107}, 0xFFFFF0},  // across the wrap from 0xFFFFFF to 0
      {0, {0}, 0x123456},     // even no ticks waits for the count to move on
      {1171743, {2, 0x400000}, 0x000000},
      {2400000, {202300, 0x400000, 0x400000}, 0xFFFF00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.microseconds << " us from " << std::hex << c.startCount);
    for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
      Board board(type);
      Machine &m = board.machine();
      AcpiTimerLibConstructor();
      // Long waits are measured as they stream by; a slower PAUSE keeps them short in real time.
      m.setRecording(false);
      // The quantum is 1 us for long waits, about 3.6 ticks per PAUSE, which still fits the
      // overshoot of 5 allowed below.
      m.setPauseQuantumPicoseconds(c.microseconds > 1000 ? 1'000'000 : 10'000);
      // The port is only known once the constructor has run.
      TimerWaits waits(static_cast<uint16_t>(AcpiTimerPort));
      m.setObserver([&](const Access &access) { waits.observe(access); });
      board.board->pmBlock().setTimerCount(c.startCount);
      uint64_t before = m.clock().nowPicoseconds();
      EXPECT_EQ(DelayMicroseconds(c.microseconds), c.microseconds);
      // The observer holds a reference to waits, so it is removed before waits goes out of scope.
      m.setObserver(nullptr);
      ASSERT_EQ(waits.waits().size(), c.pieces.size());
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        uint32_t elapsed = waits.waits()[i].elapsed();
        // Strictly greater, because a piece ends only when the count has passed its target; a
        // delay of 0 therefore still takes at least one tick.
        EXPECT_GT(elapsed, c.pieces[i]) << "piece " << i;
        EXPECT_LE(elapsed, c.pieces[i] + 5) << "piece " << i;
      }
      // 999,000 ps per microsecond allows a shortfall of 0.1 percent, since the tick count is
      // rounded down.
      EXPECT_GE(m.clock().nowPicoseconds() - before, c.microseconds * 999'000ULL);
    }
  }
}

}  // namespace
}  // namespace hearth::test
