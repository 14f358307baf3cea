// NV-store defaults: the default-store callback publishes the store for the current SKU and store id, once.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

// Builds small images whose default store holds one full block and two patch blocks, then writes a
// store id and looks at what TokenVault leaves behind. The write runs the registered routine,
// which picks a patch block by current SKU and store id, publishes the store as a HOB named
// kVendor and clears its callback slot. SelectSku therefore has to come before the write, and a
// test with several cases starts a new image for each one through startWith. The later tests
// damage the buffer, through the builder or in place, and check which assertion stops the walk.
pcd::Description storeDescription(uint32_t storeSize = 64) {
  pcd::Description d = withCore(description({token(1, Datum::Uint8, 1)}));
  d.skus = {2};
  pcd::PatchDescription patch;
  patch.token = "T1";
  patch.integer = 2;
  // SelectSku(2) needs this record as well as the list entry above. Without either one the SKU
  // stays 0, and the blocks keyed with SKU 2 could not match.
  d.skuRecords.push_back({2, 0, {patch}, {}});
  pcd::DefaultStoreDescription store;
  store.storeGuid = kVendor;
  store.storeSize = storeSize;
  store.contents = {1, 2, 3, 4};
  store.keys = {{0, 0}, {0, 1}};
  // Keys are pairs of SKU and store id. Under SKU 2, id 1 sets offsets 0x20 and 0x21, ids 0 and 3
  // set 0x22, and an id without a key, such as 7, leaves the full store as it is.
  store.blocks.push_back({{{2, 1}}, {{0x20, 0xAA}, {0x21, 0xBB}}, {}});
  store.blocks.push_back({{{2, 0}, {2, 3}}, {{0x22, 0xCC}}, {}});
  d.defaultStore = store;
  return d;
}

class DefaultStoreTest : public TokenVaultFixture {
 protected:
  void startWith(const pcd::Description &d, pcd::BuildOptions options = {}) {
    ASSERT_EQ(start(pcd::buildImage(d, options)), EFI_SUCCESS);
    core = efiGuid(kCoreSpace);
  }
  // Walks the whole HOB list instead of stopping at the first match, so that a second publication
  // fails the test. An empty result means that no HOB carries the store's GUID.
  std::optional<std::vector<uint8_t>> publishedStore() {
    std::optional<std::vector<uint8_t>> store;
    for (const HobEntry &hob : foundation->hobs()) {
      if (hob.name == kVendor) {
        EXPECT_FALSE(store.has_value()) << "at most one store is published";
        store = hob.data();
      }
    }
    return store;
  }
  // Expected store without patches: 16 GUID bytes, the size in little-endian order, the four
  // content bytes at 0x14 to 0x17, then zeros. For 64 the size bytes are 40 00 00 00. The patch
  // offsets from 0x20 up fall in the zeros, so an applied patch is visible.
  std::vector<uint8_t> storeImage(uint32_t size) {
    std::vector<uint8_t> image(kVendor.begin(), kVendor.end());
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(size >> (8 * i)));
    image.insert(image.end(), {1, 2, 3, 4});
    image.resize(size, 0);
    return image;
  }
  UINTN defaultStoreSlot() { return callbackSlots(built.token("TOKEN_DEFAULT_STORE_ID").localNumber)[0]; }
  uint8_t *buffer() { return value("TOKEN_DEFAULT_STORE_BUFFER"); }
  EFI_GUID core{};
};

TEST_F(DefaultStoreTest, StartUpRegistersTheRoutineInTheOneSlotItTakes) {
  startWith(storeDescription());
  size_t used = 0;
  for (uint32_t n = 1; n <= LocateTokenDatabase()->LocalTokenCount; ++n) {
    // Counting over all local numbers shows that the routine sits on no other token; the check of
    // the id token's slot 0 alone would miss a stray registration.
    for (int s = 0; s < SET_CALLBACK_SLOTS; ++s) used += callbackSlots(n)[s] != 0;
  }
  EXPECT_EQ(used, 1u);
  EXPECT_NE(defaultStoreSlot(), 0u);
}

TEST_F(DefaultStoreTest, WithoutASkuTheFullStoreIsPublishedForItsKeys) {
  startWith(storeDescription());
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 0), EFI_SUCCESS);
  EXPECT_EQ(publishedStore(), storeImage(64));
  EXPECT_EQ(defaultStoreSlot(), 0u) << "the routine withdraws itself";
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 1), EFI_SUCCESS);
  EXPECT_EQ(publishedStore(), storeImage(64)) << "a second write publishes nothing";
}

TEST_F(DefaultStoreTest, TheMatchingBlockPatchesTheStoreOfTheSelectedSku) {
  struct Case {
    uint16_t store;
    std::vector<std::pair<size_t, uint8_t>> patched;
  } cases[] = {{1, {{0x20, 0xAA}, {0x21, 0xBB}}}, {3, {{0x22, 0xCC}}}, {7, {}}};
  for (const Case &c : cases) {
    // Each case needs a new image, because the SKU can be chosen once and the routine withdraws
    // after its first run.
    startWith(storeDescription());
    pcd.SelectSku(2);
    ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, c.store), EFI_SUCCESS);
    std::vector<uint8_t> expected = storeImage(64);
    for (auto [offset, value] : c.patched) expected[offset] = value;
    EXPECT_EQ(publishedStore(), expected) << "store " << c.store;
  }
}

TEST_F(DefaultStoreTest, BlocksStartAtEightByteBoundaries) {
  startWith(storeDescription(0x2AD));
  // If the length were a multiple of 8, rounding would change nothing and the test would prove
  // nothing. With a length of 725, for example, the first block ends at 16 + 725 = 741 and the
  // next one starts at 744.
  ASSERT_NE(LoadUnaligned32(buffer() + 16) % 8, 0u) << "the first block's length is not a multiple of 8";
  pcd.SelectSku(2);
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 1), EFI_SUCCESS);
  ASSERT_TRUE(publishedStore().has_value());
  EXPECT_EQ((*publishedStore())[0x20], 0xAA);
}

TEST_F(DefaultStoreTest, TheEndMarkerStopsTheWalkBeforeUsedLength) {
  startWith(storeDescription());
  // Start of the block after the full store: skip the 16-byte buffer header and the first block's
  // length, then round up to 8. A length of 104 gives (16 + 104 + 7) / 8 * 8 = 120. The marker
  // replaces that block's length, so its patches at 0x20 and 0x21 must not show up.
  size_t second = (16 + LoadUnaligned32(buffer() + 16) + 7) / 8 * 8;
  uint32_t end = 0xFFFFFFFF;
  std::memcpy(buffer() + second, &end, 4);
  pcd.SelectSku(2);
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 1), EFI_SUCCESS);
  EXPECT_EQ(publishedStore(), storeImage(64));
}

TEST_F(DefaultStoreTest, ABufferOfSixteenBytesOrLessPublishesNothing) {
  // The second argument of withCore makes the buffer token exactly 16 bytes long, the largest size
  // that still publishes nothing. The routine withdraws all the same.
  startWith(withCore(description({token(1, Datum::Uint8)}), 16));
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 0), EFI_SUCCESS);
  EXPECT_FALSE(publishedStore().has_value());
  EXPECT_EQ(defaultStoreSlot(), 0u);
}

// Unlike the wider writes tested below, a one-byte write is refused without the routine running,
// so the two-byte write that follows can still publish.
TEST_F(DefaultStoreTest, AOneByteWriteLeavesTheRoutineRegistered) {
  startWith(storeDescription());
  EXPECT_EQ(pcd.WriteUint8InSpace(&core, 0x30004, 1), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(publishedStore().has_value());
  EXPECT_NE(defaultStoreSlot(), 0u);
  ASSERT_EQ(pcd.WriteUint16InSpace(&core, 0x30004, 0), EFI_SUCCESS);
  EXPECT_TRUE(publishedStore().has_value());
}

TEST_F(DefaultStoreTest, WiderWritesRunTheRoutineOnTheirLowUint16AndCancelIt) {
  // The write itself is refused for its size, after the callbacks; the routine reads the id from the value's
  // first two bytes. With SKU 2, id 1 is the second block's key: its patch shows that the id was read.
  const struct {
    unsigned bytes;
    uint64_t value;
    bool patched;
  } cases[] = {{4, 1, true}, {8, 1, true}, {4, 0x20001, true}, {8, 0xFFFF0001, true}, {4, 0x10000, false}};
  // The low 16 bits decide: 0x20001 and 0xFFFF0001 give id 1 and set 0x20, while 0x10000 gives id
  // 0, whose block sets 0x22 instead.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes of 0x" << std::hex << c.value);
    startWith(storeDescription());
    pcd.SelectSku(2);
    EXPECT_EQ(c.bytes == 4 ? pcd.WriteUint32InSpace(&core, 0x30004, static_cast<uint32_t>(c.value))
                           : pcd.WriteUint64InSpace(&core, 0x30004, c.value),
              EFI_INVALID_PARAMETER);
    ASSERT_TRUE(publishedStore().has_value());
    EXPECT_EQ((*publishedStore())[0x20] == 0xAA, c.patched);
    EXPECT_EQ(defaultStoreSlot(), 0u) << "cancelled";
  }
}

TEST_F(DefaultStoreTest, AStorePatchOutsideStoreSizeAppliesNothingOfItsBlock) {
  pcd::Description d = storeDescription();
  // Offset 64 is the first one past a 64-byte store. The builder's patch check is switched off
  // below so that this image can be built at all. The block's two valid patches must stay
  // unapplied too, which requires checking the whole block before writing.
  d.defaultStore->blocks[0].patches.push_back({64, 0xEE});
  startWith(d, {.requireCoreTokens = true, .checkPatches = false});
  pcd.SelectSku(2);
  AssertionReport report = expectHalt([&] { pcd.WriteUint16InSpace(&core, 0x30004, 1); });
  EXPECT_EQ(report.expression,
            "PatchBytes % sizeof(BYTE_PATCH) == 0 && PatchesFit(Block + PayloadStart, PatchBytes, StoreSize)");
  EXPECT_EQ(publishedStore(), storeImage(64)) << "the store as published before the block was checked";
}

TEST_F(DefaultStoreTest, NothingIsReadPastTheTokensOwnBuffer) {
  struct Case {
    const char *what;
    size_t offset;  // in the buffer; -1 counts from the second block
    uint32_t value;
    const char *expression;
  };
  // Offsets of two fields in the full block. The key list length follows the block length at 16
  // and counts its own 4 bytes, so two 16-byte keys make 36, and the case value 28 cuts the second
  // key in half. StoreSize follows the keys and the store's GUID.
  const size_t keyList = 16 + 4, storeSize = 16 + 8 + 2 * 16 + 16;
  const Case cases[] = {
      {"first block past the buffer", 16, 0x1000, "DefaultStoreBlockIsSound(Buffer, BufferSize, FirstBlock)"},
      {"key list past its block", keyList, 0x1000, "DefaultStoreBlockIsSound(Buffer, BufferSize, FirstBlock)"},
      {"key list ending inside a key", keyList, 4 + 2 * 16 - 8,
       "DefaultStoreBlockIsSound(Buffer, BufferSize, FirstBlock)"},
      {"StoreSize past the buffer", storeSize, 0x1000, "StoreSize <= BufferSize - StoreOffset"},
      {"later block past the buffer", SIZE_MAX, 0x1000, "DefaultStoreBlockIsSound(Buffer, BufferSize, BlockOffset)"},
      {"later block shorter than its header", SIZE_MAX, 4, "DefaultStoreBlockIsSound(Buffer, BufferSize, BlockOffset)"},
      {"later block ending inside a patch", SIZE_MAX, 31,
       "PatchBytes % sizeof(BYTE_PATCH) == 0 && PatchesFit(Block + PayloadStart, PatchBytes, StoreSize)"},
  };
  for (const Case &c : cases) {
    startWith(storeDescription());
    // SIZE_MAX is resolved here because the second block's position depends on the image just
    // started. There, a length of 31 leaves 31 - 8 - 16 = 7 bytes after header and key, which is
    // not a whole number of patches.
    size_t at = c.offset == SIZE_MAX ? (16 + LoadUnaligned32(buffer() + 16) + 7) / 8 * 8 : c.offset;
    std::memcpy(buffer() + at, &c.value, 4);
    pcd.SelectSku(2);
    // Further assertions may follow once a halt is released, so only the first one is compared.
    std::vector<AssertionReport> halts = releasedHalts([&] { pcd.WriteUint16InSpace(&core, 0x30004, 1); });
    ASSERT_FALSE(halts.empty()) << c.what;
    EXPECT_EQ(halts[0].expression, c.expression) << c.what;
  }
}

}  // namespace
}  // namespace hearth::test
