// The debug port: presence probe, messages, the assertion report and halt, and the string-I/O guard.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>

#include <string>
#include <vector>

#include "MachineFixture.h"

namespace hearth::test {
namespace {

class DebugPortTest : public MachineFixture {};

// Picks out accesses that start exactly at the port, in recorded order. The result holds copies,
// so it remains usable after the machine's record is cleared.
std::vector<Access> portAccesses(const Machine &machine, uint16_t port) {
  std::vector<Access> result;
  for (const Access &access : machine.accesses()) {
    if ((access.kind == AccessKind::PortRead || access.kind == AccessKind::PortWrite) && access.address == port) {
      result.push_back(access);
    }
  }
  return result;
}

TEST_F(DebugPortTest, AssertionReportIsOneSixteenByteStringWriteThenHalts) {
  DebugPortPresent();  // the cache of this test program may be fresh; probe outside the record
  machine.clearAccesses();
  AssertionReport report = expectHalt([] { DebugPortAssert("a", 7, "b"); });
  EXPECT_EQ(report.file, "a");
  EXPECT_EQ(report.line, 7u);
  EXPECT_EQ(report.expression, "b");
  std::vector<Access> writes = portAccesses(machine, DEBUG_CONSOLE_PORT);
  // A string transfer is recorded as one access whose count is the number of items. "ASSERT a(7):
  // b" is 14 characters and the line ending adds two, hence the 16 below.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].string);
  EXPECT_EQ(writes[0].count, 16u);
  EXPECT_EQ(console->text(), "ASSERT a(7): b\r\n");
}

TEST_F(DebugPortTest, ReleasedAssertionReturnsToItsCaller) {
  std::vector<AssertionReport> halts = releasedHalts([] { DebugPortAssert("x.cpp", 12, "y"); });
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(halts[0].line, 12u);
}

TEST_F(DebugPortTest, StatusAssertionsPrintTheStatusNameFirst) {
  // Success and warnings do not have the error bit set, so the macro must neither halt nor print
  // for them.
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_STALE_DATA}) {
    EXPECT_TRUE(releasedHalts([status] { ASSERT_EFI_ERROR(status); }).empty());
  }
  EXPECT_EQ(console->text(), "");
  EFI_STATUS Status = EFI_NOT_FOUND;
  int line = 0;
  std::vector<AssertionReport> halts = releasedHalts([&] {
    // Holds the number of the next source line, where the macro stands. Keep the two adjacent, or
    // the expected line number will be wrong.
    line = __LINE__ + 1;
    ASSERT_EFI_ERROR(Status);
  });
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(halts[0].expression, "!EFI_ERROR (Status)");
  EXPECT_EQ(halts[0].line, static_cast<uint64_t>(line));
  std::string expected = "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT " + halts[0].file + "(" +
                         std::to_string(line) + "): !EFI_ERROR (Status)\r\n";
  EXPECT_EQ(console->text(), expected);

  console->clear();
  RETURN_STATUS PcdStatus = EFI_INVALID_PARAMETER;
  halts = releasedHalts([&] { ASSERT_RETURN_ERROR(PcdStatus); });
  ASSERT_EQ(halts.size(), 1u);
  // The expression repeats the argument as written, here PcdStatus, while the heading printed
  // before it says Status whatever the variable is called.
  EXPECT_EQ(halts[0].expression, "!RETURN_ERROR (PcdStatus)");
  EXPECT_EQ(console->text().rfind("\r\nASSERT_RETURN_ERROR (Status = Invalid Parameter)\r\n", 0), 0u);
}

// Which processor states force the block transfers into single accesses.
struct GuardCase {
  const char *name;
  bool hypervisor;
  uint32_t maxExtendedLeaf;
  bool sevSupported;
  bool hasSevStatusMsr;
  uint64_t sevStatus;
  bool unroll;
};

// Unrolling needs a hypervisor, an extended leaf range reaching 0x8000001F, SEV support, and a
// status with bit 0 set and bit 1 clear. The first five rows each spoil one of these and keep the
// others; 0x5 shows that bit 2 makes no difference.
const GuardCase kGuardCases[] = {
    {"bare metal", false, 0x8000001F, true, true, 0x1, false},
    {"no encryption leaf", true, 0x80000008, true, true, 0x1, false},
    {"guest listing leaves to 0x8000000A", true, 0x8000000A, true, true, 0x1, false},
    {"SEV not supported", true, 0x8000001F, false, true, 0x1, false},
    {"SEV off", true, 0x8000001F, true, true, 0x0, false},
    {"SEV active", true, 0x8000001F, true, true, 0x1, true},
    {"SEV-ES active", true, 0x8000001F, true, true, 0x3, false},
    {"SEV-ES bit alone", true, 0x8000001F, true, true, 0x2, false},
    {"SEV with SNP bit", true, 0x8000001F, true, true, 0x5, true},
};

TEST_F(DebugPortTest, StringIoGuardDecidesBetweenOneStringTransferAndSingleAccesses) {
  for (const GuardCase &c : kGuardCases) {
    SCOPED_TRACE(c.name);
    // The values are EAX, EBX, ECX and EDX. Bit 31 of ECX in leaf 1 marks a hypervisor, EAX of
    // leaf 0x80000000 is the highest extended leaf, and bit 1 of EAX in leaf 0x8000001F is SEV
    // support.
    machine.setCpuid(0x1, {0, 0, c.hypervisor ? 0x80000000u : 0u, 0});
    machine.setCpuid(0x80000000, {c.maxExtendedLeaf, 0, 0, 0});
    machine.setCpuid(0x8000001F, {c.sevSupported ? 0x3u : 0x1u, 0, 0, 0});
    machine.setMsr(0xC0010131, c.sevStatus);
    // The answer has to follow the processor state set for this row, so a result remembered from
    // an earlier row would fail here.
    EXPECT_EQ(StringIoMustUnroll() != FALSE, c.unroll);

    const uint8_t bytes[3] = {'x', 'y', 'z'};
    // The empty transfer tells the two paths apart: a string instruction with count 0 is still
    // recorded once, while the unrolled loop makes no access.
    for (UINTN count : {UINTN{3}, UINTN{0}}) {
      machine.clearAccesses();
      console->clear();
      PortWriteFifo8(DEBUG_CONSOLE_PORT, count, bytes);
      std::vector<Access> writes = portAccesses(machine, DEBUG_CONSOLE_PORT);
      if (c.unroll) {
        EXPECT_EQ(writes.size(), count);
        for (const Access &write : writes) EXPECT_FALSE(write.string);
      } else {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(writes[0].string);
        EXPECT_EQ(writes[0].count, count);
      }
      EXPECT_EQ(console->text(), std::string(reinterpret_cast<const char *>(bytes), count));
    }
  }
}

// A device that answers each read with the next value of a counter and keeps every write with its width.
class CountingPort : public PortDevice {
 public:
  uint32_t portRead(uint16_t, unsigned width) override {
    uint32_t value = 0x11223344u + 0x01010101u * next_++;
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Narrower reads
    // keep the low bits: the second value, 0x12233445, reads as 0x3445 at width 2.
    return width == 4 ? value : value & ((1u << (width * 8)) - 1);
  }
  void portWrite(uint16_t, unsigned width, uint32_t value) override { written.push_back({width, value}); }
  std::vector<std::pair<unsigned, uint32_t>> written;

 private:
  uint32_t next_ = 0;
};

// Under SEV without SEV-ES the block transfers are single accesses, one per item and of the item's width;
// otherwise one string transfer. Either way the buffer fills, or empties, item by item in order.
TEST_F(DebugPortTest, ReadAndWriteFifosMoveItemsOfTheirWidthInOrder) {
  struct Mode {
    const char *name;
    bool sev;
  } modes[] = {{"string I/O", false}, {"unrolled under SEV", true}};
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.name);
    CountingPort device;
    machine.claimPorts(0x510, 0x513, &device);
    machine.setCpuid(0x1, {0, 0, mode.sev ? 0x80000000u : 0u, 0});
    machine.setCpuid(0x80000000, {0x8000001F, 0, 0, 0});
    machine.setCpuid(0x8000001F, {0x2, 0, 0, 0});
    machine.setMsr(0xC0010131, 0x1);
    ASSERT_EQ(StringIoMustUnroll() != FALSE, mode.sev);
    auto transfers = [&](unsigned width, uint64_t items) {
      std::vector<Access> found;
      for (const Access &access : portAccesses(machine, 0x510)) {
        EXPECT_EQ(access.width, width);
        EXPECT_EQ(access.string, !mode.sev);
        EXPECT_EQ(access.count, mode.sev ? 0u : items);
        found.push_back(access);
      }
      EXPECT_EQ(found.size(), mode.sev ? items : 1u);
      machine.clearAccesses();
    };

    machine.clearAccesses();
    uint16_t words[4] = {0, 0, 0, 0xBEEF};
    PortReadFifo16(0x510, 3, words);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 4), (std::vector<uint16_t>{0x3344, 0x3445, 0x3546, 0xBEEF}));
    transfers(2, 3);
    uint32_t dwords[3] = {0, 0, 0xDEADBEEF};
    PortReadFifo32(0x510, 2, dwords);
    EXPECT_EQ(std::vector<uint32_t>(dwords, dwords + 3), (std::vector<uint32_t>{0x14253647, 0x15263748, 0xDEADBEEF}));
    transfers(4, 2);

    const uint16_t outWords[3] = {0x0102, 0x0304, 0x0506};
    PortWriteFifo16(0x510, 3, outWords);
    transfers(2, 3);
    const uint32_t outDwords[3] = {0xAABBCCDD, 0x01020304, 0x55667788};
    PortWriteFifo32(0x510, 3, outDwords);
    transfers(4, 3);
    EXPECT_EQ(device.written,
              (std::vector<std::pair<unsigned, uint32_t>>{
                  {2, 0x0102}, {2, 0x0304}, {2, 0x0506}, {4, 0xAABBCCDD}, {4, 0x01020304}, {4, 0x55667788}}));
    machine.releaseDevice(&device);
  }
}

TEST_F(DebugPortTest, UnalignedThirtyTwoBitAccessesAssertBeforeReachingTheBus) {
  machine.clearAccesses();
  AssertionReport report = expectHalt([] { PortRead32(0x402); });
  EXPECT_EQ(report.expression, "(Port & 3) == 0");
  EXPECT_EQ(report.file, "Library/BaseIoLibIntrinsic/IoLib.cpp");
  report = expectHalt([] { MmioLoad32(0xFED40002); });
  EXPECT_EQ(report.expression, "(Address & 3) == 0");
  // Covers both attempts, as the record was cleared once at the start. Only reads of the forbidden
  // kinds are ruled out, because reporting the assertion may itself use the debug port with byte
  // accesses.
  for (const Access &access : machine.accesses()) {
    EXPECT_NE(access.kind, AccessKind::MmioRead);
    EXPECT_FALSE(access.kind == AccessKind::PortRead && access.width == 4);
  }
}

}  // namespace
}  // namespace hearth::test
