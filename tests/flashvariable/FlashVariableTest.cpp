// The store written through CFI commands and read back: round trips, store order, the bank that each write
// moves to, a full bank, a unit that fails, and a power cut after every command cycle of a write, which must
// leave the old contents or the new and a store the next write works on.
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
  // Both entries must survive side by side, since a lookup matches on name and vendor together.
  EXPECT_EQ(s.get(u"Lang", 2), (Bytes{'e', 'n'}));
  EXPECT_EQ(s.get(u"Lang", 3), (Bytes{'f', 'r', 0}));
  EXPECT_EQ(s.get(u"Lan", 2), std::nullopt) << "a prefix is not the name";
  EXPECT_EQ(s.get(u"LangX", 2), std::nullopt);

  ASSERT_EQ(s.set(u"PlatformConfig", {9}), EFI_SUCCESS);
  EXPECT_EQ(s.all(), (Contents{{u"PlatformConfig", {9}}, {u"Lang", {'e', 'n'}}, {u"Lang", {'f', 'r', 0}}}))
      << "a replaced variable keeps its place";
  ASSERT_EQ(s.erase(u"Lang", 2), EFI_SUCCESS);
  EXPECT_EQ(s.all(), (Contents{{u"PlatformConfig", {9}}, {u"Lang", {'f', 'r', 0}}}));
  // Comparing contents would not be enough here: rewriting the same variables into the other bank
  // would read back equal, so the command count is compared instead.
  size_t cycles = s.flash.commandCycles();
  ASSERT_EQ(s.erase(u"Absent"), EFI_SUCCESS);
  EXPECT_EQ(s.flash.commandCycles(), cycles) << "deleting nothing writes nothing";

  FLASH_VARIABLE_INFO info;
  EFI_GUID vendor = vendorGuid(3);
  ASSERT_EQ(FlashVariableFind(&s.store, u"Lang", &vendor, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Attributes, 7u);

  // Opens a second store on the raw bytes, so the comparison rests on what reached the flash and
  // not on state held in memory.
  FlashStore reopened(s.flash.contents());
  EXPECT_EQ(reopened.openStatus, EFI_SUCCESS);
  EXPECT_EQ(reopened.all(), s.all()) << "what a reset finds";
}

// From an erased unit, write 1 lands in bank 0 with sequence 1, write 2 in bank 1 with sequence 2,
// write 3 in bank 0 again.
TEST(FlashVariableStore, EachWriteMovesToTheOtherBankWithTheNextSequence) {
  FlashStore s;
  for (uint32_t write = 1; write <= 4; ++write) {
    ASSERT_EQ(s.set(u"Counter", {static_cast<uint8_t>(write)}), EFI_SUCCESS);
    EXPECT_EQ(s.store.Sequence, write);
    EXPECT_EQ(s.store.BankOffset, write % 2 == 1 ? 0u : kBankSize);
  }
  EXPECT_EQ(s.get(u"Counter"), (Bytes{4}));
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
  // The status is ignored because erased contents give EFI_NOT_FOUND; the call is still needed to
  // set up the store for the write.
  FlashVariableOpen(&store, kStoreBase, kStoreSize);
  EFI_GUID vendor = vendorGuid(1);
  uint8_t data = 1;
  EXPECT_EQ(FlashVariableSet(&store, u"X", &vendor, 7, &data, 1), EFI_DEVICE_ERROR);
  // The array holds 0xFF throughout, so this byte is array data and not a status value left by the
  // failed command.
  EXPECT_EQ(machine.mmioRead(kStoreBase, 1), 0xFFu) << "left in read-array mode";
}

// One write from the same starting store, cut after every number of command cycles it takes.
struct CutCase {
  const char *what;
  // A plain function pointer, so the lambdas below cannot capture anything.
  void (*write)(FlashStore &);
  // The full contents expected once the write has taken effect, in store order.
  Contents after;
};

const Contents kBefore = {{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {5, 6, 7}}};

class PowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, LeavesTheOldStoreOrTheNewAndTheNextWriteWorks) {
  FlashStore start;
  // Two writes first, so the write under test erases a bank that held a valid older store.
  ASSERT_EQ(start.set(u"PlatformConfig", {0}), EFI_SUCCESS);
  ASSERT_EQ(start.set(u"PlatformConfig", {1, 2, 3, 4}), EFI_SUCCESS);
  // Third write, so bank 0 is current with sequence 3, and the write under test goes to bank 1,
  // which still holds sequence 2.
  ASSERT_EQ(start.set(u"Boot", {5, 6, 7}), EFI_SUCCESS);
  ASSERT_EQ(start.all(), kBefore);

  bool sawOld = false, sawNew = false;
  // Has no upper bound: the cut moves one cycle later each round until the write finishes with
  // power still on.
  for (size_t cut = 0;; ++cut) {
    // Each round starts from a fresh copy of the same bytes, so one cut cannot affect the next.
    FlashStore run(start.flash.contents());
    run.flash.cutPowerAfter(cut);
    GetParam().write(run);
    bool completed = run.flash.powered();

    FlashStore reset(run.flash.contents());
    Contents found = reset.all();
    ASSERT_TRUE(found == kBefore || found == GetParam().after) << "cut after " << cut << " cycles";
    bool isNew = found == GetParam().after;
    // There is one point at which the new store takes over; a later cut must not bring the old one
    // back.
    ASSERT_FALSE(sawNew && !isNew) << "cut after " << cut << ": once new, always new";
    sawOld |= !isNew;
    sawNew |= isNew;
    // The interrupted write may have left the other bank half erased or half programmed, and this
    // write has to cope with that.
    ASSERT_EQ(reset.set(u"Next", {0x42}), EFI_SUCCESS) << "cut after " << cut;
    Contents expected = found;
    expected.emplace_back(u"Next", Bytes{0x42});
    ASSERT_EQ(FlashStore(reset.flash.contents()).all(), expected) << "cut after " << cut;
    if (completed) {
      ASSERT_TRUE(isNew);
      break;
    }
  }
  // Guards against a run that proves nothing, such as cuts that never interrupt the write.
  EXPECT_TRUE(sawOld && sawNew);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PowerCut,
    ::testing::Values(CutCase{"replace",
                              [](FlashStore &s) {
                                s.set(u"PlatformConfig", {9, 9});
                              },
                              {{u"PlatformConfig", {9, 9}}, {u"Boot", {5, 6, 7}}}},
                      CutCase{"delete", [](FlashStore &s) { s.erase(u"PlatformConfig"); }, {{u"Boot", {5, 6, 7}}}},
                      CutCase{
                          "add",
                          [](FlashStore &s) {
                            // 0xFF is also what erased flash reads as, so part of this data looks
                            // the same as bytes never programmed.
                            s.set(u"Timeout", {0xFF, 0xFF, 0x00});
                          },
                          {{u"PlatformConfig", {1, 2, 3, 4}}, {u"Boot", {5, 6, 7}}, {u"Timeout", {0xFF, 0xFF, 0x00}}}}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace hearth::test
