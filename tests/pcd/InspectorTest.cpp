// The inspector on damaged bytes: it never reads outside them and says what is wrong.
#include <gtest/gtest.h>

#include "imagetools/Builder.h"
#include "imagetools/Inspector.h"

namespace hearth::pcd {
namespace {

BuiltImage hearthImage() {
  return buildImage(loadDescription(std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml"));
}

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

// A value the module writes must not share bytes with what it reads as structure, or with another value: the
// module writes where the word says, and a later read would follow what the write left as an offset.
TEST(InspectorTest, StorageThatAWriteWouldRewriteIsAProblem) {
  BuiltImage built = hearthImage();
  auto at32 = [&](const std::vector<uint8_t> &bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  auto put32 = [](std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  const uint32_t words = at32(built.image, 0x28);
  const TokenLayout &plain = built.token("TOKEN_BOOT_TIMEOUT_SECONDS");
  const TokenLayout &other = built.token("TOKEN_CRB_IDLE_BYPASS");
  const TokenLayout &variable = built.token("TOKEN_SETUP_TIMEOUT");
  // The plain token's slot moved onto another place, keeping its kind and datum bits.
  auto moved = [&](uint32_t slot) {
    std::vector<uint8_t> bytes = built.image;
    put32(bytes, words + 4 * (plain.localNumber - 1), (plain.word & ~kOffsetMask) | slot);
    return bytes;
  };
  std::vector<uint8_t> patched = built.image;
  put32(patched, built.skuRecordOffsets.at(0) + kSkuRecordHeaderSize, 0xAB000000u | words);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    std::string problem;
  } cases[] = {
      {"onto a variable binding", moved(variable.slot + 2),
       "shares bytes with token " + std::to_string(variable.localNumber) + "'s variable binding"},
      {"onto the token words", moved(words), "shares bytes with TokenWordTable"},
      {"onto the header", moved(0x40), "shares bytes with the header"},
      {"onto another value", moved(other.slot),
       "shares bytes with token " + std::to_string(other.localNumber) + "'s value"},
      {"a SKU patch of the token words", patched, "a patch of the SKU record at"},
  };
  EXPECT_TRUE(inspect(built.image, {built.vpd}).ok());
  for (const Case &c : cases) {
    Listing listing = inspect(c.bytes, {built.vpd});
    EXPECT_TRUE(mentions(listing, c.problem)) << c.what << ": " << formatListing(listing);
  }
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
