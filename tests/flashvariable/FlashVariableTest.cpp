// The store written through CFI commands and read back: round trips, the log's order, a write's cost against the
// store, reclaims, a full bank, a unit that fails, a store of the two-bank format converted, and a power cut after
// every command cycle of a write and of a reclaim, which must leave each variable's old value or its new one and a
// store the next write works on.
#include <gtest/gtest.h>

#include "FlashStoreFixture.h"

namespace hearth::test {
namespace {

using Bytes = std::vector<uint8_t>;

// EFI_NOT_FOUND from opening is not fatal: the store stays usable, lookups find nothing, and the
// tests below make their first write from this state.
TEST(FlashVariableStore, AnErasedUnitIsAnEmptyStore) {
  FlashStore s;
  EXPECT_EQ(s.openStatus, EFI_NOT_FOUND);
  EXPECT_FALSE(s.store.Valid);
  EXPECT_TRUE(s.all().empty());
  EXPECT_EQ(s.get(u"PlatformConfig"), std::nullopt);
}

TEST(FlashVariableStore, SetFindEnumerateReplaceDelete) {
  FlashStore s;
  ASSERT_EQ(s.set(u"PlatformConfig", {1, 2, 3, 4, 5, 6, 7, 8}), EFI_SUCCESS);
  ASSERT_EQ(s.set(u"Lang", {'e', 'n'}, 2), EFI_SUCCESS);
  ASSERT_EQ(s.set(u"Lang", {'f', 'r', 0}, 3), EFI_SUCCESS) << "same name, other vendor: another variable";
  EXPECT_EQ(s.get(u"Lang", 2), (Bytes{'e', 'n'}));
  EXPECT_EQ(s.get(u"Lang", 3), (Bytes{'f', 'r', 0}));
  EXPECT_EQ(s.get(u"Lan", 2), std::nullopt) << "a prefix is not the name";
  EXPECT_EQ(s.get(u"LangX", 2), std::nullopt);

  ASSERT_EQ(s.set(u"PlatformConfig", {9}), EFI_SUCCESS);
  EXPECT_EQ(s.all(), (Contents{{u"Lang", {'e', 'n'}}, {u"Lang", {'f', 'r', 0}}, {u"PlatformConfig", {9}}}))
      << "a replaced variable moves to the log's end";
  ASSERT_EQ(s.erase(u"Lang", 2), EFI_SUCCESS);
  EXPECT_EQ(s.all(), (Contents{{u"Lang", {'f', 'r', 0}}, {u"PlatformConfig", {9}}}));
  size_t cycles = s.flash.commandCycles();
  ASSERT_EQ(s.erase(u"Absent"), EFI_SUCCESS);
  EXPECT_EQ(s.flash.commandCycles(), cycles) << "deleting nothing writes nothing";

  FLASH_VARIABLE_INFO info;
  EFI_GUID vendor = vendorGuid(3);
  ASSERT_EQ(FlashVariableFind(&s.store, u"Lang", &vendor, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Attributes, 7u);

  FlashStore reopened(s.flash.contents());
  EXPECT_EQ(reopened.openStatus, EFI_SUCCESS);
  EXPECT_EQ(reopened.all(), s.all()) << "what a reset finds";
}

// A write programs its record and two state bytes, whatever the store holds: the same command cycles with one
// variable in the store or a thousand; the log fills, and only then a reclaim moves the live variables to the other
// bank with the next sequence.
TEST(FlashVariableStore, AWriteCostsWhatItWritesAndReclaimsOnlyWhenTheLogIsFull) {
  std::vector<size_t> cycles;
  for (int others : {0, 100, 1000}) {
    FlashStore s;
    for (int i = 0; i < others; ++i) {
      std::string name = "V" + std::to_string(i);
      ASSERT_EQ(s.set(std::u16string(name.begin(), name.end()), {static_cast<uint8_t>(i)}), EFI_SUCCESS);
    }
    ASSERT_EQ(s.set(u"Counter", Bytes(8, 0)), EFI_SUCCESS);
    size_t before = s.flash.commandCycles();
    ASSERT_EQ(s.set(u"Counter", Bytes(8, 1)), EFI_SUCCESS);
    cycles.push_back(s.flash.commandCycles() - before);
  }
  EXPECT_EQ(cycles[0], cycles[1]);
  EXPECT_EQ(cycles[0], cycles[2]);
  // The record (32 + 16 + 8 bytes: 14 words), three state bytes, one read array.
  EXPECT_EQ(cycles[0], 2 * 14 + 2 * 3 + 1u);

  FlashStore s;
  ASSERT_EQ(s.set(u"Kept", {0x4B}), EFI_SUCCESS);
  uint32_t writes = 0;
  for (uint64_t value = 0; s.store.Sequence == 1; ++value, ++writes) {
    Bytes data(8);
    std::memcpy(data.data(), &value, 8);
    ASSERT_EQ(s.set(u"Counter", data), EFI_SUCCESS);
  }
  EXPECT_EQ(s.store.BankOffset, kBankSize);
  EXPECT_EQ(writes, (kBankSize - 32 - 44) / 56 + 1) << "the log's room, then the write that reclaims";
  EXPECT_EQ(asMap(s.all()), asMap({{u"Kept", {0x4B}}, {u"Counter", s.get(u"Counter").value()}}));
  EXPECT_EQ(s.store.DataLength, 44u + 56u) << "only the live records were copied";
  EXPECT_EQ(FlashStore(s.flash.contents()).all(), s.all());
}

// A store the two-bank format wrote is read as it is; its first write converts it, into the other bank.
TEST(FlashVariableStore, ATwoBankStoreIsReadAndConvertedAtItsFirstWrite) {
  Contents old = {{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {5, 6, 7}}};
  FlashStore s(legacyImage(old, 7));
  EXPECT_EQ(s.store.Version, FLASH_VARIABLE_VERSION);
  EXPECT_EQ(s.all(), old);
  EXPECT_NE(s.described().find("two-bank format"), std::string::npos);
  ASSERT_EQ(s.set(u"Boot", {8}), EFI_SUCCESS);
  EXPECT_EQ(s.store.Version, FLASH_VARIABLE_LOG_VERSION);
  EXPECT_EQ(s.store.BankOffset, kBankSize);
  EXPECT_EQ(s.store.Sequence, 8u);
  EXPECT_EQ(s.all(), (Contents{{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {8}}}));
  EXPECT_EQ(s.described(), "");
  ASSERT_EQ(s.set(u"Boot", {9}), EFI_SUCCESS);
  EXPECT_EQ(s.store.Sequence, 8u) << "appended to the log";
}

TEST(FlashVariableStore, AWriteThatDoesNotFitChangesNothing) {
  FlashStore s;
  ASSERT_EQ(s.set(u"Big", Bytes(kBankSize / 2, 0x11)), EFI_SUCCESS);
  std::vector<uint8_t> before = s.flash.contents();
  // Each value alone takes half a bank, so with the bank header, record headers and names the two
  // cannot share one.
  EXPECT_EQ(s.set(u"Bigger", Bytes(kBankSize / 2, 0x22)), EFI_OUT_OF_RESOURCES);
  // Compares both banks, so bytes programmed into the other bank before the refusal would show.
  EXPECT_EQ(s.flash.contents(), before);
  // The sum is 32 for the bank header, 32 for the record header and 8 for "Big" with its NUL in
  // UTF-16. The old half-bank value is not carried over, or this would not fit.
  EXPECT_EQ(s.set(u"Big", Bytes(kBankSize - 32 - 32 - 8, 0x33)), EFI_SUCCESS) << "exactly full";
  EXPECT_EQ(s.set(u"", {1}), EFI_INVALID_PARAMETER) << "a variable has a name";
}

TEST(FlashVariableStore, AUnitThatReportsAnErrorFailsTheWriteAndKeepsTheStore) {
  Machine machine;
  machine.makeCurrent();
  CfiFlash rom(machine, kStoreBase, std::vector<uint8_t>(kStoreSize, 0xFF), true);
  FLASH_VARIABLE_STORE store;
  FlashVariableOpen(&store, kStoreBase, kStoreSize);
  EFI_GUID vendor = vendorGuid(1);
  uint8_t data = 1;
  EXPECT_EQ(FlashVariableSet(&store, u"X", &vendor, 7, &data, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.mmioRead(kStoreBase, 1), 0xFFu) << "left in read-array mode";
  EXPECT_TRUE(store.Health.Failed);
  EXPECT_EQ(store.Health.FailedStatus, CfiFlash::kStatusReady | CfiFlash::kStatusProgramError);
  std::string why;
  FlashVariableDescribeFailure(
      &store,
      [](VOID *context, const CHAR8 *format, UINT32 a, UINT32 b, UINT32) {
        char line[256];
        std::snprintf(line, sizeof line, reinterpret_cast<const char *>(format), a, b);
        *static_cast<std::string *>(context) += line;
      },
      &why);
  EXPECT_EQ(why,
            "variable store: write failed: the unit refused to program at 0x20 (status 0x90): it is read-only or "
            "locked\n");

  // A unit that stops answering mid-write: no ready status.
  FlashStore s;
  ASSERT_EQ(s.set(u"X", {1}), EFI_SUCCESS);
  s.flash.cutPowerAfter(s.flash.commandCycles() + 1);
  EXPECT_EQ(s.set(u"X", {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(s.store.Health.FailedStatus, 0u);
}

// QEMU maps a VARS.fd of any size so that it ends where the store ends: one of another size is refused, neither
// read nor written, with the size it has and the one it must have; the right unit, or none, passes.
TEST(FlashVariableStore, AUnitOfAnotherSizeIsRefusedWithTheSizeItMustHave) {
  for (uint32_t size : {kStoreSize / 2, kStoreSize * 2}) {
    Machine machine;
    machine.makeCurrent();
    CfiFlash unit(machine, kStoreBase + kStoreSize - size, std::vector<uint8_t>(size, 0xFF));
    FLASH_VARIABLE_STORE store;
    FlashVariableOpen(&store, kStoreBase, kStoreSize);
    EXPECT_EQ(FlashVariableCheckUnit(&store), EFI_BAD_BUFFER_SIZE);
    EXPECT_FALSE(store.Valid);
    EXPECT_EQ(store.Health.UnitSize, size);
    EXPECT_EQ(machine.mmioRead(kStoreBase + kStoreSize - 4, 4), 0xFFFFFFFFu) << "left in read-array mode";
    EFI_GUID vendor = vendorGuid(1);
    uint8_t data = 1;
    size_t cycles = unit.commandCycles();
    EXPECT_EQ(FlashVariableSet(&store, u"X", &vendor, 7, &data, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(unit.commandCycles(), cycles) << "nothing written";
  }
  FlashStore right(legacyImage({{u"A", {1}}}));
  EXPECT_EQ(FlashVariableCheckUnit(&right.store), EFI_SUCCESS);
  EXPECT_EQ(right.all(), (Contents{{u"A", {1}}}));
  EXPECT_EQ(right.store.Health.UnitSize, 0u);
  Machine none;
  none.makeCurrent();
  FLASH_VARIABLE_STORE empty;
  FlashVariableOpen(&empty, kStoreBase, kStoreSize);
  EXPECT_EQ(FlashVariableCheckUnit(&empty), EFI_SUCCESS) << "no unit answers: an empty store, as before";
}

// One write from its starting store, cut after every number of command cycles it takes.
struct CutCase {
  const char *what;
  std::vector<uint8_t> (*start)();
  void (*write)(FlashStore &);
  Contents after;
};

const Contents kBefore = {{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {5, 6, 7}}};

// kBefore in a log, after a rewrite of PlatformConfig, so the write under test retires an older record.
std::vector<uint8_t> logStart() {
  FlashStore start;
  EXPECT_EQ(start.set(u"PlatformConfig", {0}), EFI_SUCCESS);
  EXPECT_EQ(start.set(u"PlatformConfig", {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(start.set(u"Boot", {5, 6, 7}), EFI_SUCCESS);
  return start.flash.contents();
}

// kBefore in a log with no room left for PlatformConfig's next value: its write reclaims into a bank that held
// an older store.
std::vector<uint8_t> fullStart() {
  FlashStore start;
  EXPECT_EQ(start.set(u"Boot", {5, 6, 7}), EFI_SUCCESS);
  EXPECT_EQ(start.set(u"Filler", Bytes(kBankSize - 200, 0xEE)), EFI_SUCCESS);
  EXPECT_EQ(start.erase(u"Filler"), EFI_SUCCESS);
  EXPECT_EQ(start.set(u"Filler", Bytes(kBankSize - 200, 0xEE)), EFI_SUCCESS);  // the reclaim: bank 1
  EXPECT_EQ(start.erase(u"Filler"), EFI_SUCCESS);
  EXPECT_EQ(start.set(u"PlatformConfig", {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(start.store.BankOffset, kBankSize);
  return start.flash.contents();
}

std::vector<uint8_t> legacyStart() { return legacyImage(kBefore); }

class PowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, LeavesEachVariableOldOrNewAndTheNextWriteWorks) {
  std::vector<uint8_t> start = GetParam().start();
  ASSERT_EQ(asMap(FlashStore(start).all()), asMap(kBefore));
  bool sawOld = false, sawNew = false;
  for (size_t cut = 0;; ++cut) {
    FlashStore run(start);
    run.flash.cutPowerAfter(cut);
    GetParam().write(run);
    bool completed = run.flash.powered();

    FlashStore reset(run.flash.contents());
    auto found = asMap(reset.all());
    bool isNew = found == asMap(GetParam().after);
    ASSERT_TRUE(isNew || found == asMap(kBefore)) << "cut after " << cut << " cycles";
    ASSERT_FALSE(sawNew && !isNew) << "cut after " << cut << ": once new, always new";
    EXPECT_EQ(reset.store.Health.DamagedRecords, 0u) << "an interrupted write is no damage";
    EXPECT_EQ(reset.store.Health.UnreadableOffset, 0u) << "cut after " << cut;
    sawOld |= !isNew;
    sawNew |= isNew;
    ASSERT_EQ(reset.set(u"Next", {0x42}), EFI_SUCCESS) << "cut after " << cut;
    found[u"Next"] = {0x42};
    ASSERT_EQ(asMap(FlashStore(reset.flash.contents()).all()), found) << "cut after " << cut;
    if (completed) {
      ASSERT_TRUE(isNew);
      break;
    }
  }
  EXPECT_TRUE(sawOld && sawNew);
}

void replaceConfig(FlashStore &s) { s.set(u"PlatformConfig", {9, 9}); }
const Contents kReplaced = {{u"PlatformConfig", {9, 9}}, {u"Boot", {5, 6, 7}}};

INSTANTIATE_TEST_SUITE_P(
    Writes, PowerCut,
    ::testing::Values(
        CutCase{"replace", logStart, replaceConfig, kReplaced},
        CutCase{"delete", logStart, [](FlashStore &s) { s.erase(u"PlatformConfig"); }, {{u"Boot", {5, 6, 7}}}},
        CutCase{"add",
                logStart,
                [](FlashStore &s) {
                  s.set(u"Timeout", {0xFF, 0xFF, 0x00});
                },
                {{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {5, 6, 7}}, {u"Timeout", {0xFF, 0xFF, 0x00}}}},
        CutCase{"reclaim", fullStart, replaceConfig, kReplaced},
        CutCase{"convert", legacyStart, replaceConfig, kReplaced},
        CutCase{"convertByDeleting",
                legacyStart,
                [](FlashStore &s) { s.erase(u"Boot"); },
                {{u"PlatformConfig", {1, 2, 3, 4}}}}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace hearth::test
