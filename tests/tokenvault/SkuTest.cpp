// SKU selection: the messages, the one-time choice, record matching and the checks made before patching.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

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
    console->clear();
  }
  uint64_t currentSku() { return LocateTokenDatabase()->CurrentSkuId; }
};

TEST_F(SkuTest, SelectingAListedSkuAppliesItsRecordOnce) {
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
  AssertionReport report = expectHalt([&] { pcd.SelectSku(4); });
  EXPECT_EQ(report.file, "Universal/PCD/Pei/Pcd.cpp");
  EXPECT_EQ(report.expression, "((BOOLEAN)(0==1))");
  std::string text = console->text();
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
  d.skus.clear();
  place(pcd::buildImage(d));
  pcd.SelectSku(3);
  EXPECT_EQ(currentSku(), 0u);
}

TEST_F(SkuTest, APatchOutsideTheLiveDatabaseAppliesNothingOfItsRecord) {
  pcd::Description d = skuDescription();
  pcd::PatchDescription outside;
  outside.offset = built.imageLength + built.zeroAreaSize;
  outside.bytes = {0xAB};
  d.skuRecords[1].patches.push_back(outside);
  place(pcd::buildImage(d, {.requireCoreTokens = true, .checkPatches = false}));
  std::vector<uint8_t> before(database(), database() + built.imageLength);
  AssertionReport report = expectHalt([&] { pcd.SelectSku(3); });
  EXPECT_EQ(report.expression, "PatchesFit(Patches, PatchBytes, LiveDatabaseSize)");
  EXPECT_EQ(std::vector<uint8_t>(database(), database() + built.imageLength), before);
  EXPECT_EQ(currentSku(), 0u);
}

TEST_F(SkuTest, ARecordThatCannotBeWalkedIsAnAssertionNotALoop) {
  const uint32_t lengths[] = {0, 19, 22, 0x10000};
  for (uint32_t length : lengths) {
    pcd::BuiltImage image = pcd::buildImage(skuDescription());
    std::memcpy(&image.image[image.skuRecordOffsets[0] + 16], &length, 4);
    place(image);
    std::vector<AssertionReport> halts = releasedHalts([&] { pcd.SelectSku(3); });
    ASSERT_EQ(halts.size(), 1u) << "RecordLength " << length;
    EXPECT_EQ(halts[0].expression, "SkuRecordIsSound(Image, Offset, AllSkuImageLength)");
    EXPECT_EQ(currentSku(), 0u);
  }
}

}  // namespace
}  // namespace hearth::test
