// Processor answers for the memory-encryption guard, the debug console choice, and the PCI window audit.
#include <gtest/gtest.h>

#include "machine/AccessAudit.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

// Builds boards from small configurations and checks what the processor, the debug port and the
// access log show. The audit works on a recording: the Machine logs what a sequence does, and
// PciWindowAudit::of judges the whole log afterwards. The log keeps growing until clearAccesses,
// so it is emptied before each broken sequence.
TEST(Processor, CpuidAndSevStatusPerSevState) {
  struct Case {
    SevState state;
    bool hypervisor;
    uint32_t maxExtended;
    bool sevSupported;
    int64_t sevStatus;  // -1: the MSR does not exist
  } cases[] = {
      {SevState::NoHypervisor, false, 0x80000008, false, -1},
      {SevState::Hypervisor, true, 0x8000000A, false, -1},
      {SevState::Sev, true, 0x8000001F, true, 0x1},
      {SevState::SevEs, true, 0x8000001F, true, 0x3},
  };
  for (const Case &c : cases) {
    MachineConfig config;
    config.sev = c.state;
    EmulatedMachine board(config);
    Machine &m = board.machine();
    SCOPED_TRACE(sevStateName(c.state));
    EXPECT_EQ((m.cpuid(1).ecx >> 31) != 0, c.hypervisor);
    EXPECT_EQ(m.cpuid(0x80000000).eax, c.maxExtended);
    // The first two states report a highest leaf below this one, and bit 1 must still read clear
    // there.
    EXPECT_EQ((m.cpuid(0x8000001F).eax & 0x2) != 0, c.sevSupported);
    if (c.sevStatus < 0) {
      // Reading an absent MSR faults, so code that probes it has to check CPUID first.
      EXPECT_THROW(m.readMsr(0xC0010131), MachineFault);
    } else {
      EXPECT_EQ(m.readMsr(0xC0010131), static_cast<uint64_t>(c.sevStatus));
    }
  }
}

TEST(DebugConsole, PresentCollectsTextAbsentFloats) {
  MachineConfig config;
  EmulatedMachine with(config);
  EXPECT_EQ(with.machine().ioRead(0x402, 1), 0xE9u);
  with.machine().ioWrite(0x402, 1, 'H');
  EXPECT_EQ(with.consoleText(), "H");
  config.debugConsole = false;
  EmulatedMachine without(config);
  EXPECT_EQ(without.machine().ioRead(0x402, 1), 0xFFu);
  EXPECT_EQ(without.consoleText(), "");
}

// One well-formed window, as the configuration library makes it, with the interrupt flag as given.
void window(Machine &m, bool interrupts, uint32_t restore) {
  m.setInterruptFlagDirect(interrupts);
  bool was = m.readInterruptFlag();
  // Interrupts go off before the first touch of 0xCF8 and come back after the last.
  m.setInterruptFlag(false);
  uint32_t saved = m.ioRead(0xCF8, 4);
  m.ioWrite(0xCF8, 4, 0x8000009C);
  m.ioRead(0xCFD, 1);
  // All ones stands for putting back the saved address. It cannot clash with a real one, because
  // the latch never holds its reserved bits.
  m.ioWrite(0xCF8, 4, restore == 0xFFFFFFFF ? saved : restore);
  m.setInterruptFlag(was);
}

TEST(PciWindowAudit, AcceptsWellFormedWindowsAndNamesEachBrokenRule) {
  EmulatedMachine board(MachineConfig{});
  Machine &m = board.machine();
  window(m, true, 0xFFFFFFFF);
  window(m, false, 0xFFFFFFFF);
  PciWindowAudit good = PciWindowAudit::of(m.accesses());
  // The message is built only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(good.violations().empty()) << good.violations().front();
  EXPECT_EQ(good.windows(), 2u);

  m.clearAccesses();
  window(m, true, 0x80000000);
  EXPECT_EQ(PciWindowAudit::of(m.accesses()).violations().size(), 1u);

  m.clearAccesses();
  m.setInterruptFlagDirect(true);
  // One read breaks two rules at once.
  m.ioRead(0xCFC, 4);
  auto bare = PciWindowAudit::of(m.accesses()).violations();
  // Stops the test before the indexing below if fewer messages came back.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_NE(bare[0].find("interrupts enabled"), std::string::npos);
  EXPECT_NE(bare[1].find("outside a configuration window"), std::string::npos);
}

}  // namespace
}  // namespace hearth::test
