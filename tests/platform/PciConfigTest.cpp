// PCI configuration mechanism #1: addresses, data ports, the restored CONFIG_ADDRESS and the interrupt window.
#include <Library/BaseLib.h>
#include <Library/PciLib.h>

#include <cstring>
#include <functional>
#include <vector>

#include "MachineFixture.h"

namespace hearth::test {
namespace {

// Just enough of a host bridge: the CONFIG_ADDRESS latch and one function's 256 bytes behind the data window.
class ConfigWindow : public PortDevice {
 public:
  // Until bit 31 of the latch is set, the data ports read as all ones. Bus, device and function
  // bits are ignored, so every enabled address reaches the same 256 bytes.
  uint32_t portRead(uint16_t port, unsigned width) override {
    if (port == 0xCF8) return address;
    if ((address & 0x80000000) == 0) return 0xFFFFFFFF;
    uint32_t value = 0;
    // The latch gives the aligned offset and the port gives the byte within it: 0x8000009C with
    // port 0xCFD reads 0x9C + 1 = 0x9D. Bytes beyond width stay zero.
    std::memcpy(&value, space + (address & 0xFC) + (port - 0xCFC), width);
    return value;
  }
  void portWrite(uint16_t port, unsigned width, uint32_t value) override {
    if (port == 0xCF8) {
      // Only a full 4-byte write changes the latch; narrower ones are dropped.
      if (width == 4) address = value;
      return;
    }
    if (address & 0x80000000) std::memcpy(space + (address & 0xFC) + (port - 0xCFC), &value, width);
  }
  // Public, so tests can preset and inspect the latch without adding port accesses to the record.
  uint32_t address = 0;
  uint8_t space[256] = {};
};

class PciConfigTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    machine.claimPorts(0xCF8, 0xCFF, &window);
    // Each byte holds its own offset, so a value read shows where it came from: 16 bits at offset
    // 2 give 0x0302.
    for (int i = 0; i < 256; ++i) window.space[i] = static_cast<uint8_t>(i);
  }
  void TearDown() override {
    // The machine was given a pointer to this member, so the claim is dropped before the base
    // fixture is torn down.
    machine.releaseDevice(&window);
    MachineFixture::TearDown();
  }
  // The accesses of one operation, without the record of the debug console.
  std::vector<Access> run(const std::function<void()> &operation) {
    machine.clearAccesses();
    operation();
    return machine.accesses();
  }
  ConfigWindow window;
};

// One row of the table: the operation, the address it must latch, and the port, width and kinds of
// its data accesses in order.
struct AddressCase {
  const char *name;
  std::function<void()> operation;
  uint32_t configAddress;
  uint16_t dataPort;
  unsigned width;
  std::vector<AccessKind> dataAccesses;
};

TEST_F(PciConfigTest, EachOperationOpensOneWindowWithTheRightAddressAndDataPort) {
  using K = AccessKind;
  // Bits 12 and up of a library address move down by 4, bits 8-11 are dropped and bit 31 is set:
  // 0xB080 becomes 0x80000B80. The low two bits select the data port instead, so 0x9D latches 0x9C
  // and uses 0xCFD.
  const std::vector<AddressCase> cases = {
      {"read8 0x9D", [] { PciConfigRead8(0x9D); }, 0x8000009C, 0xCFD, 1, {K::PortRead}},
      {"read8 0x9E", [] { PciConfigRead8(0x9E); }, 0x8000009C, 0xCFE, 1, {K::PortRead}},
      {"read16 0x02", [] { PciConfigRead16(0x02); }, 0x80000000, 0xCFE, 2, {K::PortRead}},
      {"read16 ignores bit 0", [] { PciConfigRead16(0x03); }, 0x80000000, 0xCFE, 2, {K::PortRead}},
      {"read32 ignores bits 0-1", [] { PciConfigRead32(0xAF); }, 0x800000AC, 0xCFC, 4, {K::PortRead}},
      {"LPC 00:1F.0 0x44", [] { PciConfigRead8(PciCfgAddress(0, 31, 0, 0x44)); }, 0x8000F844, 0xCFC, 1, {K::PortRead}},
      {"PIIX4 00:01.3 0x80", [] { PciConfigRead8(0x0000B080); }, 0x80000B80, 0xCFC, 1, {K::PortRead}},
      {"offset bits 8-11 dropped", [] { PciConfigRead8(0x19E); }, 0x8000009C, 0xCFE, 1, {K::PortRead}},
      {"write8", [] { PciConfigWrite8(0x9E, 0x38); }, 0x8000009C, 0xCFE, 1, {K::PortWrite}},
      {"write16", [] { PciConfigWrite16(0xB0, 0x1234); }, 0x800000B0, 0xCFC, 2, {K::PortWrite}},
      {"write32", [] { PciConfigWrite32(0xA4, 1); }, 0x800000A4, 0xCFC, 4, {K::PortWrite}},
      {"or8", [] { PciConfigOr8(0x9D, 0x40); }, 0x8000009C, 0xCFD, 1, {K::PortRead, K::PortWrite}},
      {"and8", [] { PciConfigAnd8(0x9E, 0x7F); }, 0x8000009C, 0xCFE, 1, {K::PortRead, K::PortWrite}},
      {"andor8", [] { PciConfigAndOr8(0x9D, 0x0F, 0x0A); }, 0x8000009C, 0xCFD, 1, {K::PortRead, K::PortWrite}},
      {"andor32", [] { PciConfigAndOr32(0x40, 0xFFFF0000, 0x601); }, 0x80000040, 0xCFC, 4, {K::PortRead, K::PortWrite}},
  };
  for (const AddressCase &c : cases) {
    SCOPED_TRACE(c.name);
    window.address = 0x12345678;  // bit 31 clear: must come back as it was
    std::vector<Access> accesses = run(c.operation);
    // flags, cli, save CONFIG_ADDRESS, write it, data access(es), restore it, interrupts back on
    ASSERT_EQ(accesses.size(), 6 + c.dataAccesses.size());
    EXPECT_EQ(accesses[0].kind, K::FlagsRead);
    EXPECT_EQ(accesses[1].kind, K::InterruptsOff);
    EXPECT_EQ(accesses[2].kind, K::PortRead);
    EXPECT_EQ(accesses[2].address, 0xCF8u);
    EXPECT_EQ(accesses[3].kind, K::PortWrite);
    EXPECT_EQ(accesses[3].address, 0xCF8u);
    EXPECT_EQ(accesses[3].value, c.configAddress);
    for (size_t i = 0; i < c.dataAccesses.size(); ++i) {
      // Four accesses open the window, so data starts at index 4. A read-modify-write has two
      // under the single latched address, which puts the restore at index 6 of 8.
      const Access &data = accesses[4 + i];
      EXPECT_EQ(data.kind, c.dataAccesses[i]);
      EXPECT_EQ(data.address, c.dataPort);
      EXPECT_EQ(data.width, c.width);
      // An interrupt handler that used 0xCF8 between the address and the data would redirect the
      // access, so interrupts must be off here.
      EXPECT_FALSE(data.interruptsEnabled);
    }
    const Access &restore = accesses[4 + c.dataAccesses.size()];
    EXPECT_EQ(restore.kind, K::PortWrite);
    EXPECT_EQ(restore.address, 0xCF8u);
    EXPECT_EQ(restore.value, 0x12345678u);
    EXPECT_EQ(accesses.back().kind, K::InterruptsOn);
    EXPECT_EQ(window.address, 0x12345678u);
  }
}

TEST_F(PciConfigTest, ReadModifyWriteComputesFromTheOldValue) {
  window.space[0x9D] = 0x8A;
  // Each call returns the value it wrote, and the next starts from it: 0x8A | 0x40 = 0xCA, 0xCA &
  // 0x0F = 0x0A, then (0x0A & 0xF8) | 0x02 = 0x0A.
  EXPECT_EQ(PciConfigOr8(0x9D, 0x40), 0xCA);
  EXPECT_EQ(PciConfigAnd8(0x9D, 0x0F), 0x0A);
  EXPECT_EQ(PciConfigAndOr8(0x9D, 0xF8, 0x02), 0x0A);
  EXPECT_EQ(window.space[0x9D], 0x0A);
  std::memcpy(window.space + 0x40, "\x01\x06\x00\x00", 4);
  // The bytes are 0x00000601 in little-endian order; the mask leaves 0x01, and OR with 0xB000
  // gives 0xB001.
  EXPECT_EQ(PciConfigAndOr32(0x40, 0xFFFF003F, 0xB000), 0xB001u);
  EXPECT_EQ(PciConfigRead16(0x02), 0x0302);
  EXPECT_EQ(PciConfigRead32(0x00), 0x03020100u);
}

TEST_F(PciConfigTest, InterruptStateIsRestoredAsFound) {
  for (bool enabled : {true, false}) {
    // Set directly on the machine, so both starting states are covered. With interrupts already
    // off, an access must not turn them on.
    machine.setInterruptFlagDirect(enabled);
    PciConfigWrite8(0x9E, 0x38);
    EXPECT_EQ(machine.interruptFlag(), enabled);
    // Returns the state from before the call, which is what RestoreInterruptState needs to be
    // given afterwards.
    EXPECT_EQ(DisableInterruptsSavingState() != FALSE, enabled);
    EXPECT_FALSE(machine.interruptFlag());
    EXPECT_EQ(RestoreInterruptState(enabled ? TRUE : FALSE) != FALSE, enabled);
    EXPECT_EQ(machine.interruptFlag(), enabled);
  }
}

}  // namespace
}  // namespace hearth::test
