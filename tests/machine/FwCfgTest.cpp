// The fw_cfg device as firmware drives it through its two ports: the fixed items, the big-endian file directory in
// name order, the data port's stepping, and the accesses QEMU ignores or answers with zeros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/EmulatedMachine.h"
#include "machine/FwCfg.h"

namespace hearth::test {
namespace {

// Drives the device on a bare Machine: a 16-bit selector goes to port 0x510, then bytes come one
// at a time from 0x511. The device holds both the current selection and the offset into it, so
// read() restarts at an item's first byte while readOn() carries on from where the last access
// stopped. Files added with addFile are checked through the ports and through file(). The last
// test leaves the fixture aside and builds a whole board from a configuration.
class FwCfgTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> read(uint16_t selector, size_t count) {
    machine.ioWrite(0x510, 2, selector);
    return readOn(count);
  }
  std::vector<uint8_t> readOn(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(machine.ioRead(0x511, 1)));
    return bytes;
  }
  // The caller must leave four bytes from at, since nothing is range-checked. The top byte is
  // widened to unsigned first because a value of 0x80 or more shifted by 24 would not fit a signed
  // int.
  static uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  }

  Machine machine;
  // Declared after machine, so it is built after it and destroyed before it. The two numbers come
  // back through selectors 0x0003 and 0x0005.
  FwCfgDevice device{machine, 0x80000000, 2};
};

TEST_F(FwCfgTest, FixedItemsReadAsQemuStoresThem) {
  EXPECT_EQ(read(0x0000, 4), (std::vector<uint8_t>{'Q', 'E', 'M', 'U'}));
  EXPECT_EQ(read(0x0001, 4), (std::vector<uint8_t>{1, 0, 0, 0})) << "traditional interface, no DMA";
  // 0x80000000 has its only set byte in the fourth place from the low end.
  EXPECT_EQ(read(0x0003, 8), (std::vector<uint8_t>{0, 0, 0, 0x80, 0, 0, 0, 0})) << "RAM size, little-endian";
  EXPECT_EQ(read(0x0005, 2), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(read(0x0002, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(read(0x0019, 4), (std::vector<uint8_t>{0, 0, 0, 0})) << "an empty directory";
}

// The files are added out of order on purpose: the second one added sorts first and gets 0x20. A
// file's selector therefore depends on the names present, not on when it was added.
TEST_F(FwCfgTest, TheDirectoryListsFilesByNameWithSelectorsInThatOrder) {
  device.addFile("opt/hearth/sku", {1, 2, 3, 4, 5, 6, 7, 8});
  device.addFile("etc/boot-fail-wait", {5, 0, 0, 0});
  device.addFile("opt/hearth/default-store", {9, 0});
  // A four-byte count, then 64 bytes per entry: size in 4, selector in 2, reserved in 2 and name
  // in 56, so 196 bytes for three files.
  std::vector<uint8_t> dir = read(0x0019, 4 + 3 * 64);
  ASSERT_EQ(be32(dir, 0), 3u);
  const struct {
    const char *name;
    uint32_t size;
    uint16_t select;
  } expected[] = {{"etc/boot-fail-wait", 4, 0x20}, {"opt/hearth/default-store", 2, 0x21}, {"opt/hearth/sku", 8, 0x22}};
  for (size_t i = 0; i < 3; ++i) {
    // The second entry, for example, starts at 4 + 64 = 68.
    size_t at = 4 + i * 64;
    EXPECT_EQ(be32(dir, at), expected[i].size);
    EXPECT_EQ(dir[at + 4] << 8 | dir[at + 5], expected[i].select);
    EXPECT_EQ(dir[at + 6] | dir[at + 7], 0) << "reserved";
    std::string name(reinterpret_cast<const char *>(&dir[at + 8]));
    EXPECT_EQ(name, expected[i].name);
    // The last byte of the 56-byte name field stays zero, which leaves 55 characters for a name.
    EXPECT_EQ(dir[at + 8 + 55], 0);
    // This changes the selection, but dir is already a copy, so the next round still reads the
    // same directory.
    EXPECT_EQ(read(expected[i].select, expected[i].size), device.file(expected[i].name)->data);
  }
}

TEST_F(FwCfgTest, TheDataPortStepsThroughTheItemThenReadsZerosWithoutAdvancing) {
  device.addFile("opt/x", {0xA1, 0xA2, 0xA3});
  EXPECT_EQ(read(0x0020, 2), (std::vector<uint8_t>{0xA1, 0xA2}));
  // The offset stands at 2, so one byte is left before the zeros begin.
  EXPECT_EQ(readOn(3), (std::vector<uint8_t>{0xA3, 0, 0}));
  // Selecting again starts over; so does selecting another item and coming back.
  EXPECT_EQ(read(0x0020, 1), (std::vector<uint8_t>{0xA1}));
  // Only the change of selection matters here; the byte is dropped.
  read(0x0000, 1);
  EXPECT_EQ(read(0x0020, 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
  // Either port of the pair reads data, and a string read steps like single reads.
  machine.ioWrite(0x510, 2, 0x0000);
  // This read moves the offset that 0x511 shares, which is why the string read below begins at
  // 'E'.
  EXPECT_EQ(machine.ioRead(0x510, 1), 'Q');
  uint8_t rest[3] = {};
  machine.ioReadString(0x511, 1, 3, rest);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 3), "EMU");
}

TEST_F(FwCfgTest, AccessesTheDeviceRefusesLeaveItsStateAlone) {
  device.addFile("opt/x", {0xA1, 0xA2});
  // The only selection that should count in this test; the accesses that follow must not move it
  // or its offset.
  machine.ioWrite(0x510, 2, 0x0020);
  EXPECT_EQ(machine.ioRead(0x510, 2), 0u) << "wide reads are refused with zeros";
  EXPECT_EQ(machine.ioRead(0x511, 4), 0u);
  machine.ioWrite(0x511, 1, 0x55);  // the write channel is gone
  machine.ioWrite(0x510, 1, 0x00);  // a byte is no selection
  machine.ioWrite(0x510, 4, 0x0000);
  // Uses readOn because read would select again and hide an offset that had moved.
  EXPECT_EQ(readOn(2), (std::vector<uint8_t>{0xA1, 0xA2})) << "still the file, from its first byte";
  EXPECT_EQ(device.file("opt/x")->data, (std::vector<uint8_t>{0xA1, 0xA2}));
}

TEST_F(FwCfgTest, SelectorsThatNameNothingReadZeros) {
  device.addFile("opt/x", {0xA1});
  // With one file at 0x0020, 0x0021 is the first free slot. 0xC020 loses bit 14 but keeps bit 15,
  // so it becomes 0x8020 and misses the file.
  const uint16_t selectors[] = {0x0021, 0x003F, 0x0040, 0x1234, 0xC020, 0x0006};
  for (uint16_t selector : selectors) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(read(selector, 4), std::vector<uint8_t>(4, 0));
  }
  // The write-channel bit is masked off as QEMU masks it: 0x4020 is the file.
  EXPECT_EQ(read(0x4020, 1), (std::vector<uint8_t>{0xA1}));
}

TEST_F(FwCfgTest, TheSignatureIsSelectedAtPowerOn) {
  // No selector has been written yet.
  EXPECT_EQ(readOn(4), (std::vector<uint8_t>{'Q', 'E', 'M', 'U'}));
  read(0x0019, 1);
  // The directory was selected and partly read, so the 'Q' below shows that both the selection and
  // the offset went back.
  device.Reset();
  EXPECT_EQ(readOn(1), (std::vector<uint8_t>{'Q'}));
}

TEST_F(FwCfgTest, FilesQemuWouldRefuseAreRefused) {
  device.addFile("opt/a", {});
  EXPECT_THROW(device.addFile("opt/a", {1}), std::invalid_argument);
  EXPECT_THROW(device.addFile(std::string(56, 'n'), {1}), std::invalid_argument);
  EXPECT_NO_THROW(device.addFile(std::string(55, 'n'), {1}));
  EXPECT_THROW(device.addFile("", {1}), std::invalid_argument);
  // Two slots are taken by now, so counting from 2 fills the table exactly. The number in each
  // name keeps it unique, as a duplicate would throw.
  for (unsigned i = 2; i < FwCfgDevice::kFileSlots; ++i) device.addFile("opt/f" + std::to_string(i), {});
  EXPECT_THROW(device.addFile("opt/one-too-many", {}), std::invalid_argument);
  EXPECT_EQ(device.files().size(), FwCfgDevice::kFileSlots);
}

TEST(FwCfgMachine, AMachineServesTheFilesItsConfigurationGivesAndOwnsBothConsoles) {
  MachineConfig config;
  config.memoryBytes = 1ULL << 30;
  config.fwCfgFiles = {{"opt/hearth/sku", {2, 0, 0, 0, 0, 0, 0, 0}}};
  EmulatedMachine board(config);
  Machine &m = board.machine();
  m.ioWrite(0x510, 2, 0x0003);
  uint64_t ram = 0;
  // The low byte comes first. Each byte is widened before the shift because shifts reach 56, past
  // the width of a 32-bit value.
  for (int i = 0; i < 8; ++i) ram |= static_cast<uint64_t>(m.ioRead(0x511, 1)) << (8 * i);
  EXPECT_EQ(ram, 1ULL << 30);
  ASSERT_NE(board.fwCfg().file("opt/hearth/sku"), nullptr);
  EXPECT_EQ(board.fwCfg().file("opt/hearth/sku")->data[0], 2);

  EXPECT_EQ(m.ioRead(0x403, 1), 0xE9u);
  m.ioWrite(0x403, 1, 'r');
  m.ioWrite(0x402, 1, 'd');
  EXPECT_EQ(board.reportText(), "r");
  EXPECT_EQ(board.consoleText(), "d");
  // Changes the configuration only for the second board; the first has already been built.
  config.reportConsole = false;
  EmulatedMachine without(config);
  EXPECT_EQ(without.reportConsole(), nullptr);
  EXPECT_EQ(without.machine().ioRead(0x403, 1), 0xFFu) << "a floating port";
}

}  // namespace
}  // namespace hearth::test
