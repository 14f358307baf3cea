// Damaged stores. A bank of the two-bank format the reader must refuse: each case damages a store of two variables
// in its one valid bank and, unless the case is about a checksum, makes both CRCs match again, as hostile bytes
// would; a refused bank leaves the store empty (or the other bank, when that one is valid), and no read lands
// outside the store, whatever the sizes say. A log damaged record by record: what is kept, what is lost, and the
// words for it; a damaged newer bank falls back to the older one, and says so.
#include <gtest/gtest.h>

#include <functional>

#include "FlashStoreFixture.h"
#include "common/ByteOrder.h"

namespace hearth::test {
namespace {

using Image = std::vector<uint8_t>;

uint32_t get32(const Image &image, size_t at) { return hearth::loadLe32(&image[at]); }
void put32(Image &image, size_t at, uint32_t value) { hearth::storeLe32(&image[at], value); }

// Recomputes the bank's CRCs over what its header says, bounded by the bank.
void reseal(Image &image, size_t bank) {
  uint32_t length = std::min<uint32_t>(get32(image, bank + 16), kBankSize - 32);
  put32(image, bank + 20, FlashVariableCrc32(0, &image[bank + 32], length));
  put32(image, bank + 24, FlashVariableCrc32(0, &image[bank], 24));
}

// The store under damage: bank 0 holds "A" (4 bytes) then "Bee" (3 bytes); bank 1 is erased.
Image twoVariables() { return legacyImage({{u"A", {1, 2, 3, 4}}, {u"Bee", {5, 6, 7}}}, 2); }

constexpr size_t kFirst = 32;        // the first record, from the bank
constexpr size_t kSecond = 32 + 40;  // "A": 32 + 4 + 4

struct DamageCase {
  const char *what;
  std::function<void(Image &)> damage;
  bool reseal;
};

class DamagedStore : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStore, IsReadAsEmptyWithoutReadingOutsideIt) {
  Image image = twoVariables();
  GetParam().damage(image);
  if (GetParam().reseal) reseal(image, 0);
  FlashStore s(image);
  s.machine.setRecording(true);
  s.machine.clearAccesses();
  EXPECT_EQ(FlashVariableOpen(&s.store, kStoreBase, kStoreSize), EFI_NOT_FOUND);
  EXPECT_TRUE(s.all().empty());
  EXPECT_EQ(s.get(u"A"), std::nullopt);
  for (const Access &access : s.machine.accesses()) {
    ASSERT_TRUE(access.address >= kStoreBase && access.address + access.width <= kStoreBase + kStoreSize)
        << std::hex << access.address;
    ASSERT_EQ(access.kind, AccessKind::MmioRead) << "a reader never writes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStore,
    ::testing::Values(DamageCase{"NoValidMark", [](Image &i) { put32(i, 28, 0xFFFFFFFF); }, false},
                      DamageCase{"HalfAValidMark", [](Image &i) { i[30] = 0xFF; }, false},
                      DamageCase{"ForeignSignature", [](Image &i) { i[0] = 'X'; }, true},
                      DamageCase{"LaterVersion", [](Image &i) { i[4] = 3; }, true},
                      DamageCase{"HeaderSize", [](Image &i) { i[6] = 48; }, true},
                      DamageCase{"BankSizeOfAnotherStore", [](Image &i) { put32(i, 8, kBankSize * 2); }, true},
                      DamageCase{"DataCrc", [](Image &i) { i[kFirst + 32] ^= 1; }, false},
                      DamageCase{"HeaderCrc", [](Image &i) { i[12] ^= 1; }, false},
                      DamageCase{"DataLengthPastTheBank", [](Image &i) { put32(i, 16, kBankSize); }, true},
                      DamageCase{"DataLengthHuge", [](Image &i) { put32(i, 16, 0xFFFFFFF0); }, true},
                      DamageCase{"DataLengthUnaligned", [](Image &i) { put32(i, 16, get32(i, 16) - 2); }, true},
                      DamageCase{"DataLengthCutsARecord", [](Image &i) { put32(i, 16, get32(i, 16) - 4); }, true},
                      DamageCase{"DataLengthPastTheRecords", [](Image &i) { put32(i, 16, get32(i, 16) + 32); }, true},
                      DamageCase{"RecordSizeZero", [](Image &i) { put32(i, kFirst, 0); }, true},
                      DamageCase{"RecordSizeLarger", [](Image &i) { put32(i, kFirst, 44); }, true},
                      DamageCase{"RecordSizeHuge", [](Image &i) { put32(i, kSecond, 0xFFFFFFFC); }, true},
                      DamageCase{"NameSizeOdd", [](Image &i) { put32(i, kFirst + 24, 3); }, true},
                      DamageCase{"NameSizeZero", [](Image &i) { put32(i, kFirst + 24, 0); }, true},
                      DamageCase{"NameSizeHuge", [](Image &i) { put32(i, kSecond + 24, 0xFFFFFFFE); }, true},
                      DamageCase{"DataSizeZero", [](Image &i) { put32(i, kFirst + 28, 0); }, true},
                      DamageCase{"DataSizeWraps", [](Image &i) { put32(i, kSecond + 28, 0xFFFFFFFC); }, true},
                      DamageCase{"NameWithoutNul", [](Image &i) { i[kFirst + 34] = 'x'; }, true},
                      DamageCase{"NameWithAnEarlyNul", [](Image &i) { i[kSecond + 34] = 0; }, true}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.what); });

TEST(DamagedStoreBanks, TheNewerValidBankWinsAndADamagedNewerBankFallsBackAndSaysSo) {
  Image both = twoVariables();
  putLegacyBank(both, kBankSize, 3, {{u"A", {9}}, {u"Bee", {5, 6, 7}}});
  EXPECT_EQ(FlashStore(both).get(u"A"), (std::vector<uint8_t>{9}));
  EXPECT_EQ(FlashStore(both).store.Health.Bank[0], FLASH_VARIABLE_BANK_OLDER);

  Image damaged = both;
  damaged[kBankSize + kFirst + 32] ^= 1;
  FlashStore fallback(damaged);
  EXPECT_EQ(fallback.store.BankOffset, 0u);
  EXPECT_EQ(fallback.get(u"A"), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(fallback.described(),
            "variable store: bank 1, sequence 0x3, the newest, damaged (its records): its variables are lost\n"
            "variable store: kept bank 0, sequence 0x2\n"
            "variable store: bank 0 is in the two-bank format: read, and converted at the first write\n");

  // The sequence is a serial number: 0 follows 0xFFFFFFFF.
  Image wrapped = both;
  put32(wrapped, 12, 0xFFFFFFFF);
  reseal(wrapped, 0);
  put32(wrapped, kBankSize + 12, 0);
  reseal(wrapped, kBankSize);
  EXPECT_EQ(FlashStore(wrapped).store.BankOffset, kBankSize);
  put32(wrapped, kBankSize + 12, 0xFFFFFFFF);
  reseal(wrapped, kBankSize);
  EXPECT_EQ(FlashStore(wrapped).store.BankOffset, 0u) << "a tie goes to bank 0";
}

// A log of A (4 bytes), Bee (3 bytes) and A again (2 bytes), damaged in one place each; a store that still reads
// takes the next write (a reclaim, when the log's end cannot be trusted).
struct LogDamage {
  const char *what;
  std::function<void(Image &)> damage;
  Contents kept;
  std::string words;
};

constexpr size_t kLogA = 32;             // A's first record: 32 + 4 + 4 bytes
constexpr size_t kLogBee = kLogA + 40;   // 32 + 8 + 3, rounded to 4
constexpr size_t kLogA2 = kLogBee + 44;  // 32 + 4 + 2, rounded to 4
constexpr size_t kLogEnd = kLogA2 + 40;

Image threeRecords() {
  FlashStore s;
  EXPECT_EQ(s.set(u"A", {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(s.set(u"Bee", {5, 6, 7}), EFI_SUCCESS);
  EXPECT_EQ(s.set(u"A", {8, 9}), EFI_SUCCESS);
  EXPECT_EQ(s.store.DataLength + 32, kLogEnd);
  return s.flash.contents();
}

class DamagedLog : public ::testing::TestWithParam<LogDamage> {};

TEST_P(DamagedLog, KeepsWhatIsWholeAndSaysWhatWasLost) {
  Image image = threeRecords();
  GetParam().damage(image);
  FlashStore s(image);
  EXPECT_EQ(s.all(), GetParam().kept);
  EXPECT_EQ(s.described(), GetParam().words);
  ASSERT_EQ(s.set(u"Next", {0x42}), EFI_SUCCESS);
  Contents after = GetParam().kept;
  after.emplace_back(u"Next", std::vector<uint8_t>{0x42});
  EXPECT_EQ(asMap(FlashStore(s.flash.contents()).all()), asMap(after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLog,
    ::testing::Values(
        LogDamage{"Whole", [](Image &) {}, {{u"Bee", {5, 6, 7}}, {u"A", {8, 9}}}, ""},
        LogDamage{"DataOfTheNewest",
                  [](Image &i) { i[kLogA2 + 36] ^= 0x10; },
                  {{u"Bee", {5, 6, 7}}},
                  "variable store: 1 damaged records lost, the first at 0x74\n"},
        LogDamage{"NameOfTheOther",
                  [](Image &i) { i[kLogBee + 34] = 0; },
                  {{u"A", {8, 9}}},
                  "variable store: 1 damaged records lost, the first at 0x48\n"},
        LogDamage{"AStateNoWriteLeaves",
                  [](Image &i) { i[kLogBee] = 0x5A; },
                  {},
                  "variable store: the log is unreadable from 0x48 (0x51 bytes written there lost); the next write "
                  "reclaims\n"},
        LogDamage{"ASizePastTheBank",
                  [](Image &i) { put32(i, kLogA2 + 24, 0x10000); },
                  {{u"Bee", {5, 6, 7}}},
                  "variable store: the log is unreadable from 0x74 (0x27 bytes written there lost); the next write "
                  "reclaims\n"},
        LogDamage{"BytesPastTheEnd", [](Image &i) { i[kLogEnd + 100] = 0; }, {{u"Bee", {5, 6, 7}}, {u"A", {8, 9}}}, ""},
        LogDamage{"AWriteWhoseDataDidNotEnd",
                  [](Image &i) {
                    // A's newest record back to "header whole", its old one back to replacing.
                    i[kLogA2] = FLASH_VARIABLE_STATE_HEADER;
                    i[kLogA] = FLASH_VARIABLE_STATE_REPLACING;
                  },
                  {{u"A", {1, 2, 3, 4}}, {u"Bee", {5, 6, 7}}},
                  "variable store: 1 writes that did not end ignored: their variables keep the value before\n"},
        LogDamage{"AWriteWhoseOldRecordWasNotRetired",
                  [](Image &i) { i[kLogA] = FLASH_VARIABLE_STATE_REPLACING; },
                  {{u"Bee", {5, 6, 7}}, {u"A", {8, 9}}},
                  ""},
        LogDamage{"AHeaderThatDidNotEnd",
                  [](Image &i) { put32(i, kLogEnd + 4, 7); },
                  {{u"Bee", {5, 6, 7}}, {u"A", {8, 9}}},
                  "variable store: 1 writes that did not end ignored: their variables keep the value before\n"},
        LogDamage{"TheBankHeader",
                  [](Image &i) { i[12] ^= 1; },
                  {},
                  "variable store: bank 0 damaged (its header is neither erased nor whole): not read\n"}),
    [](const ::testing::TestParamInfo<LogDamage> &info) { return std::string(info.param.what); });

// A reclaim that did not end leaves its bank without a valid mark: the store is the bank it copied from.
TEST(DamagedStoreBanks, AReclaimThatDidNotEndIsRolledBack) {
  Image image = threeRecords();
  FlashStore s(image);
  ASSERT_EQ(s.set(u"Big", std::vector<uint8_t>(kBankSize - 180, 1)), EFI_SUCCESS);  // the reclaim: bank 1
  ASSERT_EQ(s.store.BankOffset, kBankSize);
  Image cut = s.flash.contents();
  put32(cut, kBankSize + 28, 0x4B4F0000);  // the mark not yet whole
  FlashStore back(cut);
  EXPECT_EQ(back.store.BankOffset, 0u);
  EXPECT_EQ(back.all(), (Contents{{u"Bee", {5, 6, 7}}, {u"A", {8, 9}}}));
  EXPECT_EQ(back.described(),
            "variable store: bank 1, sequence 0x2: a reclaim or write that did not end, not read\n"
            "variable store: kept bank 0, sequence 0x1\n");
}

TEST(DamagedStoreBanks, AnAbsentUnitIsAnEmptyStore) {
  Machine machine;
  machine.makeCurrent();
  for (uint32_t floating : {0x00000000u, 0xFFFFFFFFu}) {
    machine.setUnclaimedMemoryValue(floating);
    FLASH_VARIABLE_STORE store;
    EXPECT_EQ(FlashVariableOpen(&store, kStoreBase, kStoreSize), EFI_NOT_FOUND);
    EXPECT_FALSE(store.Valid);
    EXPECT_EQ(store.Health.Bank[0], floating == 0 ? FLASH_VARIABLE_BANK_ZEROS : FLASH_VARIABLE_BANK_ERASED);
  }
  FLASH_VARIABLE_STORE store;
  EXPECT_EQ(FlashVariableOpen(&store, kStoreBase, 0x1000), EFI_INVALID_PARAMETER) << "two whole banks of blocks";
  EXPECT_EQ(FlashVariableOpen(&store, ~UINTN{0} & ~UINTN{0xFFF}, 0x2000), EFI_INVALID_PARAMETER)
      << "past the address space";
}

}  // namespace
}  // namespace hearth::test
