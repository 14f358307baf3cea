// The inspector on damaged bytes: it never reads outside them and says what is wrong.
#include <gtest/gtest.h>

#include "image/Builder.h"
#include "image/Inspector.h"

namespace hearth::pcd {
namespace {

BuiltImage hearthImage() { return buildImage(loadDescription(std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml")); }

bool mentions(const Listing &listing, const std::string &text) {
  for (const std::string &problem : listing.problems) {
    if (problem.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(InspectorTest, EveryTruncationIsReportedWithoutReadingPastTheEnd) {
  BuiltImage built = hearthImage();
  for (size_t length = 0; length < built.image.size(); ++length) {
    std::vector<uint8_t> prefix(built.image.begin(), built.image.begin() + static_cast<std::ptrdiff_t>(length));
    Listing listing = inspect(prefix);
    // Cut right after the zero area's length, the bytes are exactly a live database: nothing is missing then.
    if (length == built.imageLength + built.zeroAreaSize) continue;
    EXPECT_FALSE(listing.ok()) << "length " << length;
    formatListing(listing);
  }
}

TEST(InspectorTest, CorruptedBytesGiveAListingAndItsProblems) {
  BuiltImage built = hearthImage();
  for (size_t at = 0; at < built.image.size(); ++at) {
    for (uint8_t flip : {0x01, 0xFF}) {
      std::vector<uint8_t> bytes = built.image;
      bytes[at] ^= flip;
      formatListing(inspect(bytes, {built.vpd}));
    }
  }
  std::vector<uint8_t> bytes = built.image;
  bytes[0x10] = 8;
  EXPECT_TRUE(mentions(inspect(bytes), "format version 8, not 7"));
  bytes = built.image;
  bytes[0x44] = 0xFF;
  bytes[0x45] = 0xFF;
  EXPECT_TRUE(mentions(inspect(bytes), "TokenWordTable at"));
  bytes = built.image;
  uint32_t record = built.skuRecordOffsets.at(0);
  bytes[record + 16] = 3;
  bytes[record + 17] = bytes[record + 18] = bytes[record + 19] = 0;
  EXPECT_TRUE(mentions(inspect(bytes), "has RecordLength 3"));
  bytes = built.image;
  uint32_t word = built.tokens.at(0).word | 0xC0000000u;
  for (int i = 0; i < 4; ++i) bytes[0x50 + i] = static_cast<uint8_t>(word >> (8 * i));
  EXPECT_TRUE(mentions(inspect(bytes), "token 1: kind bits 0xC0000000 name no kind"));
}

// The largest counts the header can state, with bytes enough behind it for every table they size.
TEST(InspectorTest, CountsAtTheirLargestAreListedToTheEnd) {
  BuiltImage built = hearthImage();
  std::vector<uint8_t> bytes = built.image;
  for (size_t at : {kLocalTokenCountAt, kGuidTokenCountAt, kGuidCountAt}) bytes[at] = bytes[at + 1] = 0xFF;
  bytes.resize(bytes.size() + 16 * 0x10000, 0);
  Listing listing = inspect(bytes);
  ASSERT_EQ(listing.tokens.size(), 0xFFFFu);
  EXPECT_EQ(listing.tokens.back().localNumber, 0xFFFFu);
  EXPECT_FALSE(listing.ok());
}

}  // namespace
}  // namespace hearth::pcd
