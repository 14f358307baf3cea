// Stores the reader must refuse: each case damages a store of two variables in its one valid bank and, unless the
// case is about a checksum, makes both CRCs match again, as hostile bytes would. A refused bank leaves the store
// empty (or the other bank, when that one is valid), and no read lands outside the store, whatever the sizes say.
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
Image twoVariables() {
  FlashStore s;
  EXPECT_EQ(s.set(u"A", {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(s.set(u"Bee", {5, 6, 7}), EFI_SUCCESS);
  // Both writes went to alternate banks; put the result in bank 0 alone.
  Image image(kStoreSize, 0xFF);
  std::copy_n(s.flash.contents().begin() + s.store.BankOffset, kBankSize, image.begin());
  return image;
}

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
                      DamageCase{"LaterVersion", [](Image &i) { i[4] = 2; }, true},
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

TEST(DamagedStoreBanks, TheNewerValidBankWinsAndADamagedNewerBankFallsBack) {
  Image image = twoVariables();
  FlashStore first(image);
  ASSERT_EQ(first.set(u"A", {9}), EFI_SUCCESS);  // bank 1, sequence 3
  Image both = first.flash.contents();
  EXPECT_EQ(FlashStore(both).get(u"A"), (std::vector<uint8_t>{9}));

  Image damaged = both;
  damaged[kBankSize + kFirst + 32] ^= 1;
  FlashStore fallback(damaged);
  EXPECT_EQ(fallback.store.BankOffset, 0u);
  EXPECT_EQ(fallback.get(u"A"), (std::vector<uint8_t>{1, 2, 3, 4}));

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

TEST(DamagedStoreBanks, AnAbsentUnitIsAnEmptyStore) {
  Machine machine;
  machine.makeCurrent();
  for (uint32_t floating : {0x00000000u, 0xFFFFFFFFu}) {
    machine.setUnclaimedMemoryValue(floating);
    FLASH_VARIABLE_STORE store;
    EXPECT_EQ(FlashVariableOpen(&store, kStoreBase, kStoreSize), EFI_NOT_FOUND);
    EXPECT_FALSE(store.Valid);
  }
  FLASH_VARIABLE_STORE store;
  EXPECT_EQ(FlashVariableOpen(&store, kStoreBase, 0x1000), EFI_INVALID_PARAMETER) << "two whole banks of blocks";
  EXPECT_EQ(FlashVariableOpen(&store, ~UINTN{0} & ~UINTN{0xFFF}, 0x2000), EFI_INVALID_PARAMETER)
      << "past the address space";
}

}  // namespace
}  // namespace hearth::test
