// HearthPlatform, the real image on the emulated machine: the RAM it publishes from the CMOS for each machine
// type and size, the settings it applies from fw_cfg, and the settings files it refuses.
#include <Guid/TokenDatabase.h>
#include <Platform/HearthSettings.h>
#include <Ppi/MmAccess.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Images.h"
#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"
#include "machine/MachineBoot.h"
#include "pei/PlatformSettings.h"

namespace hearth::test {
namespace {

constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint32_t kSystemMemory = 0x00000000;
constexpr uint32_t kTestedWriteBackRam = 0x3C07;  // present, initialized, tested, UC/WC/WT/WB
const EFI_GUID kMmAccess = EFI_PEI_MM_ACCESS_PPI_GUID;

struct Range {
  uint64_t start, length;
  bool operator==(const Range &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints ranges in hex when a comparison
// fails, instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Range &r) {
  return out << std::hex << "[0x" << r.start << " +0x" << r.length << "]";
}

// Copies the value out, because a field in a byte vector need not be aligned for T. There is no
// bounds check: at + sizeof(T) must lie within bytes.
template <typename T>
T load(const std::vector<uint8_t> &bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The system-memory ranges of the resource descriptor HOBs, each checked for what every one of them must say.
std::vector<Range> memoryRanges(const MachineBootResult &result) {
  std::vector<Range> ranges;
  for (const HobEntry &hob : result.pei.hobs) {
    if (hob.type != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_EQ(hob.length, 48);
    // The generic HOB header takes bytes 0 to 7, so the owner GUID is at 8, the resource type at
    // 24, the attributes at 28, the start at 32 and the length at 40, which ends at the 48 checked
    // above.
    EXPECT_EQ(std::vector<uint8_t>(hob.bytes.begin() + 8, hob.bytes.begin() + 24), std::vector<uint8_t>(16, 0))
        << "owner";
    EXPECT_EQ(load<uint32_t>(hob.bytes, 24), kSystemMemory);
    EXPECT_EQ(load<uint32_t>(hob.bytes, 28), kTestedWriteBackRam);
    ranges.push_back({load<uint64_t>(hob.bytes, 32), load<uint64_t>(hob.bytes, 40)});
  }
  return ranges;
}

// The module list is set but empty. HearthPlatform and TokenVault run even so: the settings tests
// find the one's step and the other's console line.
MachineConfig bareMachine(MachineType type, uint64_t memory) {
  MachineConfig config;
  config.type = type;
  config.memoryBytes = memory;
  config.peiModules = std::vector<std::string>{};
  return config;
}

// Each case boots a fresh machine and compares the published ranges, in order, with the split the
// machine should make. With 2.75 GiB on the Q35, 0xB0000000 bytes become 2 GiB low and 0x30000000
// from 4 GiB on.
TEST(HearthPlatformMemory, ResourceHobsDescribeTheRamTheCmosReports) {
  const struct {
    MachineType type;
    uint64_t memory;
    uint64_t low;   // RAM below 4 GiB as the machine splits it around its PCI hole
    uint64_t high;  // RAM from 4 GiB on
  } cases[] = {
      {MachineType::Q35, 2 * kGiB, 2 * kGiB, 0},
      {MachineType::Q35, 512 * kMiB, 512 * kMiB, 0},
      {MachineType::Q35, 0xB0000000, 2 * kGiB, 0x30000000},  // from 2.75 GiB on the Q35 keeps 2 GiB low
      {MachineType::Q35, 8 * kGiB, 2 * kGiB, 6 * kGiB},
      {MachineType::Q35, 64 * kGiB, 2 * kGiB, 62 * kGiB},
      {MachineType::Pc, 1 * kGiB, 1 * kGiB, 0},
      {MachineType::Pc, 3 * kGiB, 3 * kGiB, 0},
      {MachineType::Pc, 0xE0000000, 3 * kGiB, 0x20000000},  // from 3.5 GiB on the i440FX keeps 3 GiB low
      {MachineType::Pc, 16 * kMiB, 16 * kMiB, 0},           // nothing above 16 MiB: sized from the KiB above 1 MiB
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(machineTypeName(c.type)) + " " + std::to_string(c.memory >> 20) + " MiB");
    EmulatedMachine board(bareMachine(c.type, c.memory));
    MachineBoot boot(board);
    MachineBootResult result = boot.run();
    ASSERT_TRUE(result.completed()) << result.pei.console;
    // Low RAM comes as two ranges with a gap from 640 KiB to 1 MiB. The 16 MiB machine thus gives
    // 0 +0xA0000 and 0x100000 +0xF00000.
    std::vector<Range> expected = {{0, 0xA0000}, {kMiB, c.low - kMiB}};
    // Without high RAM there must be no third range, not even one of length zero.
    if (c.high != 0) expected.push_back({4 * kGiB, c.high});
    EXPECT_EQ(memoryRanges(result), expected);
    // Enough for the longest line: 56 fixed characters, two numbers of up to 16 hex digits and the
    // terminator make 89.
    char line[96];
    std::snprintf(line, sizeof line, "HearthPlatformEntryPoint: RAM 0x%llX below 4 GiB, 0x%llX above\r\n",
                  static_cast<unsigned long long>(c.low), static_cast<unsigned long long>(c.high));
    EXPECT_NE(result.pei.console.find(line), std::string::npos) << result.pei.console;
  }
}

// Token 11 is the TSEG the machine decodes, on every size the machine is given (none: the 8 MiB size code), and a
// TSEG that reaches into the DXE memory (0x02000000-0x04000000) stops the boot in HearthPlatform with its reason.
TEST(HearthPlatformTseg, TokenElevenIsTheTsegTheMachineDecodes) {
  const struct {
    uint64_t memory;
    uint16_t extended;   // mch.extended-tseg-mbytes
    uint16_t megabytes;  // token 11 afterwards; 0: the boot stops
  } cases[] = {
      {2 * kGiB, 16, 16}, {2 * kGiB, 8, 8},     {2 * kGiB, 32, 32},  {2 * kGiB, 0, 8},     {2 * kGiB, 1, 1},
      {8 * kGiB, 48, 48}, {128 * kMiB, 64, 64}, {128 * kMiB, 65, 0}, {128 * kMiB, 100, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.memory >> 20) << " MiB, extended TSEG " << c.extended << " MiB");
    MachineConfig config = bareMachine(MachineType::Q35, c.memory);
    config.peiModules = std::vector<std::string>{"SmramGate"};
    config.tsegMegabytes = c.extended;
    EmulatedMachine board(config);
    MachineBoot boot(board);
    MachineBootResult result = boot.run();
    const ModuleRun *platform = result.step(PeiBoot::kPlatform);
    ASSERT_NE(platform, nullptr);
    bool fixed = c.extended == 0;
    EXPECT_EQ(
        result.pei.console.find("HearthPlatformEntryPoint: no extended TSEG; TSEG is 8 MiB\r\n") != std::string::npos,
        fixed)
        << result.pei.console;
    uint64_t low = lowMemoryBytes(MachineType::Q35, c.memory);
    if (c.megabytes == 0) {
      ASSERT_TRUE(platform->halt);
      EXPECT_EQ(platform->halt->expression, "TsegBase >= DXE_MEMORY_END");
      char line[200];
      std::snprintf(line, sizeof line,
                    "HearthPlatformEntryPoint: TSEG of %u MiB leaves RAM only up to 0x%llX below it, and DXE needs it "
                    "up to 0x4000000; the machine needs more memory or a smaller TSEG\r\n",
                    unsigned{c.extended}, static_cast<unsigned long long>(low - (uint64_t{c.extended} << 20)));
      EXPECT_NE(result.pei.console.find(line), std::string::npos) << result.pei.console;
      EXPECT_EQ(result.step("SmramGate"), nullptr);
      continue;
    }
    ASSERT_TRUE(result.completed()) << result.pei.console;
    EXPECT_EQ(boot.tokens()->ReadUint16(11), c.megabytes);
    auto *mmAccess = static_cast<EFI_PEI_MM_ACCESS_PPI *>(boot.pei().foundation().locatePpi(guidBytes(&kMmAccess)));
    ASSERT_NE(mmAccess, nullptr);
    EFI_SMRAM_DESCRIPTOR map[2];
    UINTN size = sizeof map;
    ASSERT_EQ(mmAccess->GetCapabilities(nullptr, mmAccess, &size, map), EFI_SUCCESS);
    uint64_t tseg = uint64_t{c.megabytes} << 20;
    EXPECT_EQ(map[0].PhysicalStart, low - tseg);
    EXPECT_EQ(map[0].PhysicalSize + map[1].PhysicalSize, tseg);
    // What the device decodes: the same window.
    EXPECT_EQ(board.q35()->tsegBase(), low - tseg);
    EXPECT_EQ(board.q35()->tsegBytes(), tseg);
  }
}

// Tokens of every width the settings file carries, plain and in a space, a SKU and a default store.
pcd::Description settingsDescription() {
  // The defaults differ from what the tests write, so a token still at its default shows that a
  // setting was not applied. Token 6 starts with two bytes and has room for eight.
  pcd::Description d = description({token(1, pcd::Datum::Uint8, 0x11), token(2, pcd::Datum::Uint16, 0x2222),
                                    token(3, pcd::Datum::Uint32, 0x33), token(4, pcd::Datum::Uint64, 0x44),
                                    token(5, pcd::Datum::Boolean, 0), pointer(6, {'a', 'b'}, 8)});
  addSpace(d, "A", kSpaceA);
  d.tokens.push_back(inSpace("A", token(7, pcd::Datum::Uint32, 0x70)));
  d = withCore(d);
  d.skus = {2};
  pcd::PatchDescription patch;
  // Under SKU 2 token 2 has 0x2B2B in place of 0x2222, so its value tells whether the SKU was
  // selected.
  patch.token = "T2";
  patch.integer = 0x2B2B;
  d.skuRecords.push_back({2, 0, {patch}, {}});
  pcd::DefaultStoreDescription store;
  store.storeGuid = kVendor;
  store.storeSize = 48;
  store.contents = {0xA, 0xB};
  store.keys = {{0, 0}};
  store.blocks.push_back({{{2, 1}}, {{0x20, 0x5A}}, {}});
  d.defaultStore = store;
  return d;
}

PeiBootConfig settingsBoot(const pcd::BuiltImage &image) {
  PeiBootConfig config;
  config.databaseImage = image.image;
  config.vpdRegion = image.vpd;
  return config;
}

// Scalars travel in value and pointers in bytes; the pointer settings here pass 0 for value. A
// token in another space needs its space set afterwards.
TokenSetting setting(TokenSetting::Width width, uint32_t number, uint64_t value, std::vector<uint8_t> bytes = {}) {
  TokenSetting s;
  s.width = width;
  s.number = number;
  s.value = value;
  s.bytes = std::move(bytes);
  return s;
}

// Selects SKU 2 and default store 1 as well as writing one token of each width, then reads
// everything back through the interface a module would use.
TEST(HearthPlatformSettings, EverySettingReachesItsTokenThroughFwCfg) {
  pcd::BuiltImage image = pcd::buildImage(settingsDescription());
  PeiBootConfig config = settingsBoot(image);
  config.sku = 2;
  config.defaultStore = 1;
  using W = TokenSetting::Width;
  config.settings = {setting(W::Uint8, 1, 0x5A),      setting(W::Uint16, 2, 0xBEEF),
                     setting(W::Uint32, 3, 0xC0FFEE), setting(W::Uint64, 4, 0x0123456789ABCDEFULL),
                     setting(W::Boolean, 5, 1),       setting(W::Pointer, 6, 0, {'x', 'y', 'z'}),
                     setting(W::Uint32, 7, 0x7777)};
  // Token 7 must stay last in the list above, as back() is what gives it its space.
  config.settings.back().space = kSpaceA;
  EmulatedMachine board(bareMachine(MachineType::Q35, 2 * kGiB));
  {
    MachineBoot boot(board, config);
    // The expected files are computed again from the same configuration and the boot's own VPD
    // base, which is there to ask for once the boot is constructed.
    for (const FwCfgFile &file : platformSettingsFiles(config, boot.pei().vpdBase())) {
      // Fatal, because the next line dereferences the file.
      ASSERT_NE(board.fwCfg().file(file.name), nullptr) << file.name;
      EXPECT_EQ(board.fwCfg().file(file.name)->data, file.data) << file.name;
    }
    MachineBootResult result = boot.run();
    ASSERT_TRUE(result.completed()) << result.pei.console;
    EXPECT_EQ(result.step(PeiBoot::kPlatform)->status, EFI_SUCCESS);

    const PCD_ACCESS_PPI *pcd = boot.tokens();
    EXPECT_EQ(pcd->ReadUint8(1), 0x5A);
    EXPECT_EQ(pcd->ReadUint16(2), 0xBEEF) << "written after the SKU's own value";
    EXPECT_EQ(pcd->ReadUint32(3), 0xC0FFEEu);
    EXPECT_EQ(pcd->ReadUint64(4), 0x0123456789ABCDEFULL);
    EXPECT_EQ(pcd->ReadBoolean(5), 1);
    // The size follows the write: three bytes, where the default had two and the maximum is eight.
    // It is fatal so that the comparison below does not read past a shorter value.
    ASSERT_EQ(pcd->ReadSize(6), 3u);
    EXPECT_EQ(std::memcmp(pcd->ReadPointer(6), "xyz", 3), 0);
    // The InSpace calls take a pointer to the GUID, so both need a named object.
    const EFI_GUID spaceA = efiGuid(kSpaceA), core = efiGuid(kCoreSpace);
    EXPECT_EQ(pcd->ReadUint32InSpace(&spaceA, 7), 0x7777u);
    EXPECT_EQ(pcd->ReadUint16InSpace(&core, TOKEN_DEFAULT_STORE_ID), 1);
    EXPECT_NE(result.pei.console.find("TokenVault - Set current SKU Id to 0x2."), std::string::npos)
        << result.pei.console;
    EXPECT_EQ(pcd->ReadUint64InSpace(&core, TOKEN_VPD_BASE_ADDRESS), boot.pei().vpdBase());
  }
  // The files go when the boot does, so that the machine can serve another.
  EXPECT_TRUE(board.fwCfg().files().empty());
}

TEST(HearthPlatformSettings, TheVpdBaseFileLocatesTheRegionThatVpdTokensAreReadFrom) {
  EmulatedMachine board(bareMachine(MachineType::Q35, 2 * kGiB));
  MachineBoot boot(board);  // the shipped platform, its VPD region anywhere but the flash
  // Checked before run(), so it is the constructor that must have placed the file.
  ASSERT_NE(board.fwCfg().file(HEARTH_SETTING_VPD_BASE), nullptr);
  ASSERT_TRUE(boot.run().completed());
  // Token 7 here belongs to the default boot configuration, not to settingsDescription(), where 7
  // is a Uint32 in space A.
  const auto *serial = static_cast<const char *>(boot.tokens()->ReadPointer(7));
  // Takes exactly the 11 characters compared, so the value needs no terminator.
  EXPECT_EQ(std::string(serial, 11), "HEARTH-0001");
}

// Tests both sides of the limit: 1025 bytes throw, 1024 are encoded. The size is 4 bytes of file
// header, 8 of record header and the value, 1036 in all.
TEST(HearthPlatformSettings, APointerSettingLongerThanTheModuleTakesIsNotEncoded) {
  std::vector<TokenSetting> settings = {setting(TokenSetting::Width::Pointer, 6, 0, std::vector<uint8_t>(1025, 1))};
  EXPECT_THROW(encodeTokenSettings(settings), std::invalid_argument);
  settings[0].bytes.resize(1024);
  EXPECT_EQ(encodeTokenSettings(settings).size(), 4u + 8 + 1024);
}

// Appends the low width bytes of value, lowest first: 0x0102 with width 2 gives 02 01. Width must
// not exceed 8, the size of value.
void put(std::vector<uint8_t> &bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Takes count as given instead of deriving it from the records, so that a case can claim more
// records than it holds.
std::vector<uint8_t> tokensFile(uint16_t version, uint16_t count, std::vector<uint8_t> records) {
  std::vector<uint8_t> bytes;
  put(bytes, version, 2);
  put(bytes, count, 2);
  bytes.insert(bytes.end(), records.begin(), records.end());
  return bytes;
}

// Length is likewise independent of the value's real size, which lets a case state a length that
// does not suit its width.
std::vector<uint8_t> record(uint8_t width, uint8_t flags, uint16_t length, uint32_t number,
                            std::vector<uint8_t> value) {
  std::vector<uint8_t> bytes;
  put(bytes, width, 1);
  put(bytes, flags, 1);
  put(bytes, length, 2);
  put(bytes, number, 4);
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

// Takes its left side by value and extends that copy, so setToken1 can be reused across the cases.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file the module cannot take is reported and not applied; what came before a bad record stands.
TEST(HearthPlatformSettings, MalformedFilesAreReportedAndLeftUnapplied) {
  // A well-formed record that moves token 1 from 0x11 to 0x5A. Placed before a fault it shows that
  // earlier records stand; in a file refused as a whole it must have no effect.
  const std::vector<uint8_t> setToken1 = record(HEARTH_TOKEN_WIDTH_UINT8, 0, 1, 1, {0x5A});
  const struct {
    const char *what;
    FwCfgFile file;
    EFI_STATUS status;
    const char *message;
    uint8_t token1;  // 0x5A when the first record was applied
  } cases[] = {
      {"a short SKU",
       {HEARTH_SETTING_SKU, {2, 0, 0, 0}},
       EFI_INVALID_PARAMETER,
       "HearthPlatformEntryPoint: opt/hearth/sku holds 4 bytes, not 8; ignored\r\n",
       0x11},
      {"a long default store",
       {HEARTH_SETTING_DEFAULT_STORE, {1, 0, 0}},
       EFI_INVALID_PARAMETER,
       "opt/hearth/default-store holds 3 bytes, not 2; ignored",
       0x11},
      {"no header", {HEARTH_SETTING_TOKENS, {1, 0, 1}}, EFI_INVALID_PARAMETER, "opt/hearth/tokens has no header", 0x11},
      {"another version",
       {HEARTH_SETTING_TOKENS, tokensFile(2, 1, setToken1)},
       EFI_UNSUPPORTED,
       "opt/hearth/tokens is version 2, not 1; ignored",
       0x11},
      {"a record cut short",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 2, setToken1 + std::vector<uint8_t>{1, 0, 1})},
       EFI_INVALID_PARAMETER,
       "opt/hearth/tokens record 1 is malformed; it and the rest are ignored",
       0x5A},
      {"more records counted than there are",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 2, setToken1)},
       EFI_INVALID_PARAMETER,
       "record 1 is malformed",
       0x5A},
      {"an unknown width",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 1, record(7, 0, 1, 1, {0x5A}))},
       EFI_INVALID_PARAMETER,
       "record 0 is malformed",
       0x11},
      {"a width and length that disagree",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 1, record(HEARTH_TOKEN_WIDTH_UINT16, 0, 1, 2, {7}))},
       EFI_INVALID_PARAMETER,
       "record 0 is malformed",
       0x11},
      {"an unknown flag",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 1, record(HEARTH_TOKEN_WIDTH_UINT8, 2, 1, 1, {0x5A}))},
       EFI_INVALID_PARAMETER,
       "record 0 is malformed",
       0x11},
      {"a space flag without its GUID",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 1, record(HEARTH_TOKEN_WIDTH_UINT8, 1, 1, 7, {1}))},
       EFI_INVALID_PARAMETER,
       "record 0 is malformed",
       0x11},
      {"a pointer past the limit",
       {HEARTH_SETTING_TOKENS,
        tokensFile(1, 1, record(HEARTH_TOKEN_WIDTH_POINTER, 0, 1025, 6, std::vector<uint8_t>(1025, 1)))},
       EFI_INVALID_PARAMETER,
       "record 0 is malformed",
       0x11},
      {"bytes after the last record",
       {HEARTH_SETTING_TOKENS, tokensFile(1, 1, setToken1 + std::vector<uint8_t>{0, 0})},
       EFI_INVALID_PARAMETER,
       "opt/hearth/tokens has 2 bytes past its last record",
       0x5A},
  };
  // The image is built once and shared, while each case gets its own machine and boot, so no token
  // value carries over.
  pcd::BuiltImage image = pcd::buildImage(settingsDescription());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MachineConfig machine = bareMachine(MachineType::Pc, 1 * kGiB);
    // The file goes in through the machine's configuration and bypasses encodeTokenSettings, so
    // the module sees the bytes just as the case spells them.
    machine.fwCfgFiles = {c.file};
    EmulatedMachine board(machine);
    MachineBoot boot(board, settingsBoot(image));
    MachineBootResult result = boot.run();
    // A refused file shows in the module's status and on the console, but the boot must still
    // complete.
    ASSERT_TRUE(result.completed()) << result.pei.console;
    EXPECT_EQ(result.step(PeiBoot::kPlatform)->status, c.status);
    EXPECT_NE(result.pei.console.find(c.message), std::string::npos) << result.pei.console;
    EXPECT_EQ(boot.tokens()->ReadUint8(1), c.token1);
    // No case may select a SKU. The short SKU file does hold a 2 in its four bytes; had it been
    // applied, token 2 would read 0x2B2B instead of its default.
    EXPECT_EQ(result.pei.console.find("Set current SKU Id"), std::string::npos);
    EXPECT_EQ(boot.tokens()->ReadUint16(2), 0x2222);
  }
}

class HearthPlatformAlone : public MachineFixture {};

// Runs the module directly on a PeiFoundation, without MachineBoot, so nothing has installed
// PCD_ACCESS_PPI when it looks for it.
TEST_F(HearthPlatformAlone, WithoutTokenVaultItPublishesRamAndSaysWhyNothingElse) {
  PeiFoundation foundation(machine);
  // The volume holds a single PEIM under the file name derived from the module's name, with that
  // name in its user interface section.
  ASSERT_EQ(
      foundation.addVolume(fv::buildVolume(
          {{derivedFileName(PeiBoot::kPlatform), fv::kFileTypePeim, {fv::userInterfaceSection(PeiBoot::kPlatform)}}})),
      EFI_SUCCESS);
  ModuleRun run = foundation.dispatch(PeiBoot::kPlatform);
  // The missing service must come back as a status; a halt would mean the module gave up the whole
  // boot.
  ASSERT_FALSE(run.halt);
  EXPECT_EQ(run.status, EFI_NOT_FOUND);
  EXPECT_NE(console->text().find("HearthPlatformEntryPoint: no PCD_ACCESS_PPI (Not Found); settings not applied\r\n"),
            std::string::npos)
      << console->text();
  size_t resources = 0;
  // The comparison yields 0 or 1, so the sum counts the resource descriptors.
  for (const HobEntry &hob : foundation.hobs()) resources += hob.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
  // Low RAM alone gives two ranges, below 640 KiB and from 1 MiB. The bound is a minimum because a
  // machine with RAM above 4 GiB has one more.
  EXPECT_GE(resources, 2u);
}

}  // namespace
}  // namespace hearth::test
