// SKU selection: the messages, the one-time choice, record matching and the checks made before patching.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

// Checks how a SKU is chosen: the requested id must be in the image's SKU list and must have a
// record with SecondaryId 0, whose patches are then written to the live database. Once a SKU is
// set, asking for it again changes nothing and asking for another halts. A request that fails for
// want of a listing or record leaves the defaults and still allows a later choice. The console
// text is compared in full, since it shows which of these paths was taken.
pcd::PatchDescription patch(const std::string &token, uint64_t value) {
  pcd::PatchDescription p;
  p.token = token;
  p.integer = value;
  return p;
}

pcd::Description skuDescription() {
  pcd::Description d = withCore(
      description({token(1, Datum::Uint8, 0x10), token(2, Datum::Uint16, 0x1000), pointer(3, {1, 2}, 4, "Ptr")}));
  d.skus = {3, 4, 6};
  d.skuRecords.push_back({6, 1, {patch("T1", 0x66)}, {}});
  d.skuRecords.push_back({3, 0, {patch("T1", 0x33), patch("T2", 0x3333)}, {}});
  d.skuRecords.push_back({6, 2, {patch("T1", 0x67)}, {}});
  return d;
}

class SkuTest : public TokenVaultFixture {
 protected:
  void SetUp() override {
    TokenVaultFixture::SetUp();
    place(pcd::buildImage(skuDescription()));
    // Output from placing the image is discarded, so tests compare only what selection prints.
    console->clear();
  }
  uint64_t currentSku() { return LocateTokenDatabase()->CurrentSkuId; }
};

TEST_F(SkuTest, SelectingAListedSkuAppliesItsRecordOnce) {
  // If the length were already a multiple of 8, the rounding checked next would go unnoticed. With
  // a length of 500, for example, records start at 504.
  ASSERT_NE(built.imageLength % 8, 0u) << "the fixture checks that records start at an 8-byte boundary";
  EXPECT_EQ(built.skuRecordOffsets[0], (built.imageLength + 7) / 8 * 8);
  EXPECT_EQ(info.QuerySku(), 0u);
  pcd.SelectSku(3);
  EXPECT_EQ(console->text(),
            "TokenVault - SkuId 0x3 is to be set.\r\n"
            "TokenVault - SkuId is found in SkuId table.\r\n"
            "TokenVault - Set current SKU Id to 0x3.\r\n");
  EXPECT_EQ(currentSku(), 3u);
  EXPECT_EQ(pcd.ReadUint8(1), 0x33);
  EXPECT_EQ(pcd.ReadUint16(2), 0x3333);
  EXPECT_EQ(info.QuerySku(), 3u);
  EXPECT_EQ(mGetPcdInfoPpi.GetSku(), 3u);

  console->clear();
  // Overwrites the 0x33 that the record patched in; if selecting SKU 3 again applied the record,
  // 0x33 would return.
  pcd.WriteUint8(1, 0x01);
  pi.SetSku(3);
  EXPECT_EQ(console->text(),
            "TokenVault - SkuId 0x3 is to be set.\r\n"
            "TokenVault - SkuId is same to current system Sku.\r\n");
  EXPECT_EQ(pcd.ReadUint8(1), 0x01) << "selecting the same SKU again patches nothing";
}

TEST_F(SkuTest, ASecondChoiceHaltsAfterItsTwoMessages) {
  pcd.SelectSku(3);
  console->clear();
  // SKU 4 is in the list, so it is the earlier choice of 3 that causes the refusal.
  AssertionReport report = expectHalt([&] { pcd.SelectSku(4); });
  EXPECT_EQ(report.file, "Universal/PCD/Pei/Pcd.cpp");
  EXPECT_EQ(report.expression, "((BOOLEAN)(0==1))");
  std::string text = console->text();
  // The assertion prints to the same console, so the text is cut where its message begins.
  EXPECT_EQ(text.substr(0, text.find("ASSERT ")),
            "TokenVault - SkuId 0x4 is to be set.\r\n"
            "TokenVault - The SKU Id could be changed only once."
            "TokenVault - The SKU Id was set to 0x3 already, it could not be set to 0x4 any more.");
}

TEST_F(SkuTest, UnlistedOrUnrecordedSkusLeaveTheDefaults) {
  struct Case {
    UINTN sku;
    const char *secondLine;
  } cases[] = {{5, "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\r\n"},
               {6,
                "TokenVault - SkuId is found in SkuId table.\r\n"
                "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\r\n"},
               {4,
                "TokenVault - SkuId is found in SkuId table.\r\n"
                "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\r\n"}};
  for (const Case &c : cases) {
    console->clear();
    pcd.SelectSku(c.sku);
    EXPECT_EQ(console->text(), "TokenVault - SkuId 0x" + std::to_string(c.sku) + " is to be set.\r\n" + c.secondLine);
    EXPECT_EQ(currentSku(), 0u);
    EXPECT_EQ(pcd.ReadUint8(1), 0x10) << "records with another SecondaryId are passed over";
  }
  pcd.SelectSku(3);
  EXPECT_EQ(currentSku(), 3u);
}

TEST_F(SkuTest, AnEmptyListAdmitsNoSku) {
  pcd::Description d = skuDescription();
  // The record for SKU 3 is still in the image, so it is the list that bars the choice.
  d.skus.clear();
  place(pcd::buildImage(d));
  pcd.SelectSku(3);
  EXPECT_EQ(currentSku(), 0u);
}

TEST_F(SkuTest, APatchOutsideTheLiveDatabaseAppliesNothingOfItsRecord) {
  pcd::Description d = skuDescription();
  pcd::PatchDescription outside;
  // This is the first byte past the live database, which consists of the image and its zero area.
  outside.offset = built.imageLength + built.zeroAreaSize;
  outside.bytes = {0xAB};
  // Added after two valid patches, so a service that checked each patch only as it applied it
  // would already have changed T1 and T2.
  d.skuRecords[1].patches.push_back(outside);
  // The builder's own patch check is turned off so that the bad record reaches the service.
  place(pcd::buildImage(d, {.requireCoreTokens = true, .checkPatches = false}));
  // Taken after placing the image and before the selection, to show that no valid patch was
  // applied either.
  std::vector<uint8_t> before(database(), database() + built.imageLength);
  AssertionReport report = expectHalt([&] { pcd.SelectSku(3); });
  EXPECT_EQ(report.expression, "PatchesFit(Patches, PatchBytes, LiveDatabaseSize)");
  EXPECT_EQ(std::vector<uint8_t>(database(), database() + built.imageLength), before);
  EXPECT_EQ(currentSku(), 0u);
}

TEST_F(SkuTest, OnlyARecordThatWouldLoopOrBeReadOutsideTheSectionStopsTheWalk) {
  // Record 0 (SKU 6, SecondaryId 1) is stepped over on the way to SKU 3's record 1; it is 24 bytes long.
  const std::string walked = "TokenVault - SkuId 0x3 is to be set.\r\nTokenVault - SkuId is found in SkuId table.\r\n";
  const std::string applied = walked + "TokenVault - Set current SKU Id to 0x3.\r\n";
  const std::string notFound = walked + "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\r\n";
  const struct {
    size_t record;
    uint32_t length;
    const char *expression;  // the assertion, or nullptr for none
    std::string console;     // the whole console without an assertion
    uint64_t sku;
  } cases[] = {
      // A record stepped over may be of any length that moves the walk on: one not a whole number of patches,
      // one shorter than its header, one that ends past the section (the walk then ends and finds nothing).
      {0, 19, nullptr, applied, 3},
      {0, 22, nullptr, applied, 3},
      {0, 0x10000, nullptr, notFound, 0},
      // A length of 0 would never move on, and one that wraps the offset would walk back.
      {0, 0, "SkuRecordCanBeWalked(Image, Offset, AllSkuImageLength)", "", 0},
      {0, 0xFFFFFFF8, "SkuRecordCanBeWalked(Image, Offset, AllSkuImageLength)", "", 0},
      // The record applied must be whole and inside the section.
      {1, 19, "SkuRecordIsSound(Image, Offset, AllSkuImageLength)", "", 0},
      {1, 22, "SkuRecordIsSound(Image, Offset, AllSkuImageLength)", "", 0},
      {1, 0x10000, "SkuRecordIsSound(Image, Offset, AllSkuImageLength)", "", 0},
      {1, 28, nullptr, applied, 3},  // fewer patches than it was built with, but whole ones
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "record " << c.record << ", RecordLength " << c.length);
    pcd::BuiltImage image = pcd::buildImage(skuDescription());
    std::memcpy(&image.image[image.skuRecordOffsets[c.record] + 16], &c.length, 4);
    place(image);
    console->clear();
    std::vector<AssertionReport> halts = releasedHalts([&] { pcd.SelectSku(3); });
    if (c.expression != nullptr) {
      ASSERT_EQ(halts.size(), 1u);
      EXPECT_EQ(halts[0].expression, c.expression);
    } else {
      EXPECT_TRUE(halts.empty());
      EXPECT_EQ(console->text(), c.console);
    }
    EXPECT_EQ(currentSku(), c.sku);
  }
}

}  // namespace
}  // namespace hearth::test
