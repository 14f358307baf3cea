// The machine's trace of accesses: configuration cycles decoded through the CONFIG_ADDRESS that selected them, the
// names the machine's table gives, the filter and its limit.
#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "machine/AccessTrace.h"
#include "machine/EmulatedMachine.h"

namespace hearth {
namespace {

// Runs accesses on whole emulated machines and checks which of them the trace records and what
// names the registers get. A TracedMachine ties one board to one AccessTrace: the observer hands
// each access the machine reports to the trace, and the filter decides whether it becomes a
// record. The tests make accesses in a fixed order and then read records() by index, so an extra
// access shifts the later entries. Names are also asked of RegisterNames directly, without a
// trace.
struct TracedMachine {
  explicit TracedMachine(MachineConfig config, TraceFilter filter = {})
      : board(config), trace(board, std::move(filter)) {
    board.machine().setObserver([this](const Access &access) { trace.observe(access); });
  }
  // The observer captures this and trace is destroyed before board, so it is taken off while both
  // still exist.
  ~TracedMachine() { board.machine().setObserver(nullptr); }
  Machine &machine() { return board.machine(); }
  EmulatedMachine board;
  AccessTrace trace;
};

MachineConfig q35WithCrb() {
  MachineConfig config;
  config.tpm = TpmModel::Crb;
  return config;
}

TEST(AccessTraceTest, ConfigurationCyclesAreDecodedThroughTheAddressThatSelectedThem) {
  TracedMachine t(q35WithCrb());
  // A configuration helper makes two port cycles, the latch at 0xCF8 and then the data port.
  // Records 0 and 1 are this write, 2 and 3 the read below, 4 and 5 the two bare port accesses.
  test::configWrite(t.machine(), 0, 0, 0x9E, 1, 0x3F);
  test::configRead(t.machine(), 31, 0, 0x42, 2);  // the upper half of PMBASE
  t.machine().ioWrite(0xCF8, 4, 0x0000009C);      // the enable bit clear: a plain port access follows
  t.machine().ioRead(0xCFC, 4);
  const std::vector<TraceRecord> &r = t.trace.records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].kind, TraceKind::Port);
  EXPECT_EQ(r[0].name, "PCI CONFIG_ADDRESS");
  EXPECT_EQ(r[1].kind, TraceKind::Pci);
  EXPECT_TRUE(r[1].write);
  // The address is the register's offset, not the port: this byte went out through 0xCFE.
  EXPECT_EQ(r[1].address, 0x9Eu);
  EXPECT_EQ(r[1].name, "Q35 ESMRAMC");
  EXPECT_EQ(r[1].value, 0x3Fu);
  ASSERT_TRUE(r[3].pci);
  EXPECT_EQ(r[3].pci->device, 31);
  EXPECT_EQ(r[3].address, 0x42u);
  EXPECT_EQ(r[3].name, "ICH9 LPC PMBASE+2");
  EXPECT_EQ(r[5].kind, TraceKind::Port);
  EXPECT_EQ(r[5].name, "PCI CONFIG_DATA");
  for (const TraceRecord &record : r) EXPECT_EQ(record.module, "foundation") << "no loaded image made these";
}

TEST(AccessTraceTest, TheMachinesTableNamesItsRegisters) {
  MachineConfig pc;
  pc.type = MachineType::Pc;
  pc.tpm = TpmModel::Fifo;
  pc.stdVgaMemoryBytes = 16 << 20;
  EmulatedMachine board(pc);
  RegisterNames names(board);
  const struct {
    PciLocation at;
    const char *name;
  } pci[] = {{{0, 0, 0, 0x72}, "I440FX SMRAM"},
             {{0, 0, 0, 0x5A}, "I440FX PAM1"},
             {{0, 1, 3, 0x40}, "PIIX4 PM PMBA"},
             {{0, 1, 0, 0x02}, "PIIX3 DEVICE_ID"},
             {{0, 2, 0, 0x10}, "VGA BAR0"},
             {{0, 5, 0, 0x00}, ""},
             {{1, 0, 0, 0x00}, ""}};
  for (const auto &c : pci) EXPECT_EQ(names.pci(c.at), c.name) << c.name;
  EXPECT_EQ(names.port(0x70), "CMOS index");
  EXPECT_EQ(names.port(0x3FD), "COM1 LSR");
  EXPECT_EQ(names.port(0x510), "fw_cfg selector");
  EXPECT_EQ(names.port(0x1234), "");
  EXPECT_EQ(names.mmio(0xFED41018), "TPM STS (locality 1)");
  EXPECT_EQ(names.mmio(0xFFC10010), "flash boot volume+16");
  EXPECT_EQ(RegisterNames::msr(0xC0010131), "SEV_STATUS");

  // The PM block is named where it decodes now, and only while it does.
  uint16_t base = 0x600;
  // The same names object answers differently after decode(), so the lookup has to follow the
  // block's current base.
  EXPECT_EQ(names.port(base + 8), "");
  board.pmBlock().decode(true, base);
  EXPECT_EQ(names.port(base + 8), "ACPI PM_TMR");
}

TEST(AccessTraceTest, TheFilterAndItsLimitKeepOnlyWhatTheyAskFor) {
  TraceFilter filter;
  filter.kinds = {TraceKind::Mmio, TraceKind::Flag};
  filter.range = std::make_pair(0xFED40000ULL, 0xFED40FFFULL);
  filter.limit = 2;
  TracedMachine t(q35WithCrb(), filter);
  t.machine().mmioRead(0xFED40000, 4);
  t.machine().mmioRead(0xFED41000, 4);  // locality 1: outside the range
  t.machine().ioRead(0x71, 1);
  t.machine().pause();
  t.machine().mmioRead(0xFED40030, 4);
  t.machine().mmioRead(0xFED40030, 4);  // past the limit
  const std::vector<TraceRecord> &r = t.trace.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "TPM CRB LOC_STATE (locality 0)");
  EXPECT_EQ(r[1].name, "TPM CRB INTF_ID (locality 0)");
  EXPECT_LT(r[0].picoseconds, r[1].picoseconds);
  // Only an access that passes the filter and finds the limit reached counts as dropped. The reads
  // at 0xFED41000 and port 0x71 are filtered out earlier and do not count.
  EXPECT_EQ(t.trace.dropped(), 1u);
  EXPECT_EQ(traceKindFromName("pci"), TraceKind::Pci);
  EXPECT_THROW(traceKindFromName("dma"), std::invalid_argument);
}

}  // namespace
}  // namespace hearth
