// The fw_cfg device as firmware drives it through its two ports: the fixed items, the big-endian file directory in
// name order, the data port's stepping, and the accesses QEMU ignores or answers with zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "machine/EmulatedMachine.h"
#include "machine/FwCfg.h"
#include "machine/display/Ramfb.h"

namespace hearth::test {
namespace {

// Plays firmware against the fw_cfg device, first byte by byte through the selector and data
// ports, then with DMA commands, and compares the bytes that come back. The fixtures attach the
// device to a bare Machine, while one test builds an EmulatedMachine to see its configuration
// reach the device. Ports and DMA share one selected item and one position in it, so the order of
// selects and reads matters. File selectors start at 0x20 and follow name order, so the number a
// test uses depends on which files it has added.
class FwCfgTest : public ::testing::Test {
 protected:
  // Selecting puts the position back at the item's first byte. Use readOn() to go on from where
  // the last read stopped.
  std::vector<uint8_t> read(uint16_t selector, size_t count) {
    machine.ioWrite(0x510, 2, selector);
    return readOn(count);
  }
  std::vector<uint8_t> readOn(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(machine.ioRead(0x511, 1)));
    return bytes;
  }
  // The first byte is widened before its shift because a byte of 0x80 or more moved up 24 bits
  // does not fit an int. The caller must make sure four bytes exist from `at`.
  static uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  }

  Machine machine;
  // Declared after machine, which it is built on. The two numbers are what items 0x0003 and 0x0005
  // are expected to return.
  FwCfgDevice device{machine, 0x80000000, 2};
};

TEST_F(FwCfgTest, FixedItemsReadAsQemuStoresThem) {
  EXPECT_EQ(read(0x0000, 4), (std::vector<uint8_t>{'Q', 'E', 'M', 'U'}));
  EXPECT_EQ(read(0x0001, 4), (std::vector<uint8_t>{3, 0, 0, 0})) << "traditional interface and DMA";
  EXPECT_EQ(read(0x0003, 8), (std::vector<uint8_t>{0, 0, 0, 0x80, 0, 0, 0, 0})) << "RAM size, little-endian";
  EXPECT_EQ(read(0x0005, 2), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(read(0x0002, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(read(0x0019, 4), (std::vector<uint8_t>{0, 0, 0, 0})) << "an empty directory";
}

TEST_F(FwCfgTest, TheDirectoryListsFilesByNameWithSelectorsInThatOrder) {
  // Added first but last by name, this file ends up at selector 0x22. Selectors are therefore only
  // settled once the last file is in.
  device.addFile("opt/hearth/sku", {1, 2, 3, 4, 5, 6, 7, 8});
  device.addFile("etc/boot-fail-wait", {5, 0, 0, 0});
  device.addFile("opt/hearth/default-store", {9, 0});
  // A 4-byte count and then 64 bytes for each file: size in 4, selector in 2, 2 reserved and the
  // name in 56. Three files make 196 bytes.
  std::vector<uint8_t> dir = read(0x0019, 4 + 3 * 64);
  ASSERT_EQ(be32(dir, 0), 3u);
  const struct {
    const char *name;
    uint32_t size;
    uint16_t select;
  } expected[] = {{"etc/boot-fail-wait", 4, 0x20}, {"opt/hearth/default-store", 2, 0x21}, {"opt/hearth/sku", 8, 0x22}};
  for (size_t i = 0; i < 3; ++i) {
    size_t at = 4 + i * 64;
    EXPECT_EQ(be32(dir, at), expected[i].size);
    EXPECT_EQ(dir[at + 4] << 8 | dir[at + 5], expected[i].select);
    EXPECT_EQ(dir[at + 6] | dir[at + 7], 0) << "reserved";
    std::string name(reinterpret_cast<const char *>(&dir[at + 8]));
    EXPECT_EQ(name, expected[i].name);
    EXPECT_EQ(dir[at + 8 + 55], 0);
    // This selects another item, which does not disturb the loop because dir already holds the
    // whole directory.
    EXPECT_EQ(read(expected[i].select, expected[i].size), device.file(expected[i].name)->data);
  }
}

TEST_F(FwCfgTest, TheDataPortStepsThroughTheItemThenReadsZerosWithoutAdvancing) {
  device.addFile("opt/x", {0xA1, 0xA2, 0xA3});
  EXPECT_EQ(read(0x0020, 2), (std::vector<uint8_t>{0xA1, 0xA2}));
  // One byte of the three is left, so the read gives 0xA3 and then zeros.
  EXPECT_EQ(readOn(3), (std::vector<uint8_t>{0xA3, 0, 0}));
  // Selecting again starts over; so does selecting another item and coming back.
  EXPECT_EQ(read(0x0020, 1), (std::vector<uint8_t>{0xA1}));
  read(0x0000, 1);
  EXPECT_EQ(read(0x0020, 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
  // Either port of the pair reads data, and a string read steps like single reads.
  machine.ioWrite(0x510, 2, 0x0000);
  EXPECT_EQ(machine.ioRead(0x510, 1), 'Q');
  // The single read above took the 'Q', so the string read starts at the second byte.
  uint8_t rest[3] = {};
  machine.ioReadString(0x511, 1, 3, rest);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 3), "EMU");
}

TEST_F(FwCfgTest, AccessesTheDeviceRefusesLeaveItsStateAlone) {
  device.addFile("opt/x", {0xA1, 0xA2});
  // The position stays at byte 0 until the final readOn(). Had a refused read advanced it, or a
  // refused write selected item 0x0000, that read would not give 0xA1, 0xA2.
  machine.ioWrite(0x510, 2, 0x0020);
  EXPECT_EQ(machine.ioRead(0x510, 2), 0u) << "wide reads are refused with zeros";
  EXPECT_EQ(machine.ioRead(0x511, 4), 0u);
  machine.ioWrite(0x511, 1, 0x55);  // the write channel is gone
  machine.ioWrite(0x510, 1, 0x00);  // a byte is no selection
  machine.ioWrite(0x510, 4, 0x0000);
  EXPECT_EQ(readOn(2), (std::vector<uint8_t>{0xA1, 0xA2})) << "still the file, from its first byte";
  EXPECT_EQ(device.file("opt/x")->data, (std::vector<uint8_t>{0xA1, 0xA2}));
}

TEST_F(FwCfgTest, SelectorsThatNameNothingReadZeros) {
  device.addFile("opt/x", {0xA1});
  // With one file, 0x0021 is already one past the last. 0xC020 loses only its 0x4000 bit and
  // becomes 0x8020, which is not the file's 0x0020.
  const uint16_t selectors[] = {0x0021, 0x003F, 0x0040, 0x1234, 0xC020, 0x0006};
  for (uint16_t selector : selectors) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(read(selector, 4), std::vector<uint8_t>(4, 0));
  }
  // The write-channel bit is masked off as QEMU masks it: 0x4020 is the file.
  EXPECT_EQ(read(0x4020, 1), (std::vector<uint8_t>{0xA1}));
}

TEST_F(FwCfgTest, TheSignatureIsSelectedAtPowerOn) {
  EXPECT_EQ(readOn(4), (std::vector<uint8_t>{'Q', 'E', 'M', 'U'}));
  // Moves the selection off the signature, so that Reset() has something to bring back.
  read(0x0019, 1);
  device.Reset();
  EXPECT_EQ(readOn(1), (std::vector<uint8_t>{'Q'}));
}

TEST_F(FwCfgTest, FilesQemuWouldRefuseAreRefused) {
  device.addFile("opt/a", {});
  EXPECT_THROW(device.addFile("opt/a", {1}), std::invalid_argument);
  // The directory's name field has 56 bytes and its last must be NUL, so 55 characters is the
  // longest name that fits.
  EXPECT_THROW(device.addFile(std::string(56, 'n'), {1}), std::invalid_argument);
  EXPECT_NO_THROW(device.addFile(std::string(55, 'n'), {1}));
  EXPECT_THROW(device.addFile("", {1}), std::invalid_argument);
  // "opt/a" and the 55-character name hold two slots, so starting at 2 fills the table exactly. A
  // refused file must not use up a slot, or this loop would throw before its end.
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
  for (int i = 0; i < 8; ++i) ram |= static_cast<uint64_t>(m.ioRead(0x511, 1)) << (8 * i);
  EXPECT_EQ(ram, 1ULL << 30);
  ASSERT_NE(board.fwCfg().file("opt/hearth/sku"), nullptr);
  EXPECT_EQ(board.fwCfg().file("opt/hearth/sku")->data[0], 2);

  // 0xE9 is how the console port shows it is there; without a report console the same read floats
  // to 0xFF, as checked below.
  EXPECT_EQ(m.ioRead(0x403, 1), 0xE9u);
  m.ioWrite(0x403, 1, 'r');
  m.ioWrite(0x402, 1, 'd');
  EXPECT_EQ(board.reportText(), "r");
  EXPECT_EQ(board.consoleText(), "d");
  config.reportConsole = false;
  EmulatedMachine without(config);
  EXPECT_EQ(without.reportConsole(), nullptr);
  EXPECT_EQ(without.machine().ioRead(0x403, 1), 0xFFu) << "a floating port";
}

// The DMA interface as firmware drives it: a 16-byte command record in guest RAM, its address written high half
// then low half to the big-endian registers, the control read back as 0 or with the error bit.
class FwCfgDmaTest : public ::testing::Test {
 protected:
  static constexpr size_t kRecord = 0x100;  // the record's offset in ram
  static constexpr size_t kBuffer = 0x200;  // the buffer's
  // The memory is mapped before Ramfb is built on the device. Building it is what puts etc/ramfb
  // in the directory, at selector 0x20 as long as no file sorts before it.
  FwCfgDmaTest() {
    machine.mapGuestMemory(ram.data(), ram.size());
    ramfb.emplace(machine, device);
  }
  // Runs before the members are destroyed, so ram is still alive when the machine lets go of it.
  ~FwCfgDmaTest() override { machine.unmapGuestMemory(ram.data()); }

  // The fixture's guest addresses are the host addresses of ram's own bytes, so a test can hand
  // the device a pointer's value.
  uint64_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(ram.data()) + offset; }
  // Writes the most significant byte first: 28 in a width of 4 becomes 00 00 00 1C.
  static void putBe(uint8_t *to, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) to[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }
  // The low half starts the command, so the high half has to be in place before it. Both are
  // swapped because the registers are big-endian while a port write carries its low byte first.
  void start(uint64_t record) {
    machine.ioWrite(0x514, 4, __builtin_bswap32(static_cast<uint32_t>(record >> 32)));
    machine.ioWrite(0x518, 4, __builtin_bswap32(static_cast<uint32_t>(record)));
  }
  // Runs one command on the buffer (or `address` when given) and returns the control it leaves.
  uint32_t dma(uint32_t control, uint32_t length, std::optional<uint64_t> address = std::nullopt) {
    // The record is 16 bytes: control, length and then the 64-bit buffer address.
    putBe(&ram[kRecord], control, 4);
    putBe(&ram[kRecord + 4], length, 4);
    putBe(&ram[kRecord + 8], address.value_or(at(kBuffer)), 8);
    start(at(kRecord));
    // The command has finished when start() returns, and the device has written its result over
    // the control field. 0 means done; kDmaError means it failed.
    uint32_t left = 0;
    for (size_t i = 0; i < 4; ++i) left = left << 8 | ram[kRecord + i];
    return left;
  }
  // Works only because files() is in the order the selectors are given out. 0 means not listed,
  // which no file can have since theirs start at 0x20.
  uint16_t ramfbSelector() const {
    for (size_t i = 0; i < device.files().size(); ++i) {
      if (device.files()[i].name == "etc/ramfb") return static_cast<uint16_t>(0x20 + i);
    }
    return 0;
  }
  std::vector<uint8_t> buffer(size_t count) const { return {&ram[kBuffer], &ram[kBuffer + count]}; }
  // A ramfb record for a surface at the given offset of ram.
  void putRecord(uint64_t address, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t stride) {
    // Fills the 28 bytes of etc/ramfb in the buffer, from which a write command takes its data.
    // The field at offset 12 stays 0.
    uint8_t *r = &ram[kBuffer];
    putBe(r, address, 8);
    putBe(r + 8, fourcc, 4);
    putBe(r + 12, 0, 4);
    putBe(r + 16, width, 4);
    putBe(r + 20, height, 4);
    putBe(r + 24, stride, 4);
  }

  Machine machine;
  FwCfgDevice device{machine, 0x80000000, 2};
  // Filled with 0xAA so that bytes the device left alone differ from zeros it wrote.
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0xAA);
  // Optional so that it can be built after ram is mapped, and replaced with a fresh one inside a
  // test.
  std::optional<Ramfb> ramfb;
};

TEST_F(FwCfgDmaTest, CommandsMoveTheBytesQemuMovesAndFailWhereItFails) {
  device.addFile("opt/hearth/sku", {1, 2, 3, 4});
  constexpr uint32_t kSelect = FwCfgDevice::kDmaSelect, kRead = FwCfgDevice::kDmaRead;
  constexpr uint32_t kSkip = FwCfgDevice::kDmaSkip, kWrite = FwCfgDevice::kDmaWrite;
  constexpr uint32_t kError = FwCfgDevice::kDmaError;
  struct Step {
    uint32_t control;
    uint32_t length;
    uint32_t left;                // the control after the command
    std::vector<uint8_t> buffer;  // the buffer's first bytes after it; empty: not looked at
  };
  // The selector sits in the upper 16 bits of the control and counts only with kSelect; without it
  // the command goes on with the current item and position. Skipping 2 bytes of "QEMU" and then
  // reading 3 gives 'M', 'U' and a zero past the end.
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"select and read", {{0x0000u << 16 | kSelect | kRead, 4, 0, {'Q', 'E', 'M', 'U'}}}},
      {"the ID names DMA", {{0x0001u << 16 | kSelect | kRead, 4, 0, {3, 0, 0, 0}}}},
      {"past the end reads zeros", {{0x0005u << 16 | kSelect | kRead, 4, 0, {2, 0, 0, 0}}}},
      {"skip, then read on", {{0x0000u << 16 | kSelect | kSkip, 2, 0, {}}, {kRead, 3, 0, {'M', 'U', 0}}}},
      {"skip past the end is no fault", {{0x0000u << 16 | kSelect | kSkip, 64, 0, {}}}},
      {"a traditional select, a DMA read", {{kRead, 2, 0, {1, 2}}}},
      {"a read-only item refuses a write", {{0x0000u << 16 | kSelect | kWrite, 4, kError, {}}}},
      {"a read-only file refuses a write", {{0x0021u << 16 | kSelect | kWrite, 1, kError, {}}}},
      {"no command moves nothing", {{0x0000u << 16 | kSelect, 4, 0, {0xAA, 0xAA}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Puts each case at the file's first byte, whatever the case before it selected. The DMA read
    // without kSelect depends on this.
    machine.ioWrite(0x510, 2, 0x0021);  // opt/hearth/sku, after etc/ramfb
    std::fill(ram.begin() + kBuffer, ram.begin() + kBuffer + 64, 0xAA);
    for (const Step &step : c.steps) {
      EXPECT_EQ(dma(step.control, step.length), step.left);
      if (!step.buffer.empty()) EXPECT_EQ(buffer(step.buffer.size()), step.buffer);
    }
  }
}

TEST_F(FwCfgDmaTest, MemoryOutsideTheMachineIsAnErrorNeverAHostAccess) {
  uint64_t outside = at(ram.size());  // one past the mapped bytes
  EXPECT_EQ(dma(0x0000u << 16 | FwCfgDevice::kDmaSelect | FwCfgDevice::kDmaRead, 4, outside), FwCfgDevice::kDmaError);
  // The first 4 of the 8 bytes are mapped, yet the command must fail. Since these addresses are
  // host pointers, an unchecked copy would run past the end of ram.
  EXPECT_EQ(dma(FwCfgDevice::kDmaRead, 8, at(ram.size() - 4)), FwCfgDevice::kDmaError) << "straddles the end";
  // A record the device cannot read leaves nothing to report into: the machine carries on.
  start(outside);
  start(0);
  // The low byte comes first: 51 45 4D 55 spells "QEMU", and the next register holds " CFG".
  EXPECT_EQ(machine.ioRead(0x514, 4), 0x554D4551u) << "the registers read \"QEMU CFG\"";
  EXPECT_EQ(machine.ioRead(0x518, 4), 0x47464320u);
}

TEST_F(FwCfgDmaTest, EtcRamfbTakesTheRecordsQemuShowsAndKeepsTheLastOtherwise) {
  ASSERT_NE(ramfbSelector(), 0) << "the file is listed";
  EXPECT_EQ(device.file("etc/ramfb")->data.size(), 28u);
  constexpr uint32_t kXr24 = 0x34325258;
  uint32_t selectWrite = uint32_t(ramfbSelector()) << 16 | FwCfgDevice::kDmaSelect | FwCfgDevice::kDmaWrite;
  // A record that cannot be shown still completes with 0, as the write itself succeeded; only a
  // length past the 28 bytes sets the error bit. The surface beyond memory takes 128 * 128 * 4 =
  // 0x10000 bytes, as many as ram has, but starts at 0x1000.
  const struct {
    const char *name;
    uint32_t fourcc, width, height, stride;
    size_t offset;  // the surface's offset in ram
    uint32_t length;
    uint32_t left;
    bool shown;
  } cases[] = {
      {"XRGB8888 in RAM", kXr24, 32, 16, 0, 0x1000, 28, 0, true},
      {"a wider stride", kXr24, 16, 16, 128, 0x2000, 28, 0, true},
      {"another fourcc ('AR24')", 0x34325241, 32, 16, 0, 0x1000, 28, 0, false},
      {"too narrow", kXr24, 8, 16, 0, 0x1000, 28, 0, false},
      {"too high", kXr24, 16, 12001, 0, 0x1000, 28, 0, false},
      {"a stride below the width", kXr24, 32, 16, 64, 0x1000, 28, 0, false},
      {"beyond the machine's memory", kXr24, 128, 128, 0, 0x1000, 28, 0, false},
      {"longer than the file", kXr24, 32, 16, 0, 0x1000, 29, FwCfgDevice::kDmaError, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Ramfb has no surface, so one shown in an earlier case cannot pass for this one's.
    ramfb.emplace(machine, device);
    putRecord(at(c.offset), c.fourcc, c.width, c.height, c.stride);
    EXPECT_EQ(dma(selectWrite, c.length), c.left);
    ASSERT_EQ(ramfb->surface().has_value(), c.shown);
    if (!c.shown) continue;
    // Stride 0 means tightly packed lines. The 128 is 32 pixels of 4 bytes, so another shown case
    // with stride 0 must also be 32 wide.
    EXPECT_EQ(*ramfb->surface(), (Ramfb::Surface{at(c.offset), kXr24, c.width, c.height, c.stride ? c.stride : 128}));
    // The pixels are ram itself, not a copy.
    EXPECT_EQ(ramfb->pixels(), &ram[c.offset]);
    // A record QEMU cannot show afterwards leaves this one on the screen.
    putRecord(at(c.offset), 0, c.width, c.height, c.stride);
    EXPECT_EQ(dma(selectWrite, 28), 0u);
    EXPECT_TRUE(ramfb->surface().has_value());
  }
}

}  // namespace
}  // namespace hearth::test
