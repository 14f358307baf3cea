// GUID-qualified tokens, enumeration of tokens and spaces, and the information interface.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

// Walks and queries a small image that mixes three plain tokens with four GUID-qualified ones in
// three spaces, plus a space without tokens. Plain tokens are reached by local number, qualified
// ones by space GUID and number through the map, whose order decides both enumeration and lookup.
// Enumeration passes its position in and out through one variable, starting from 0 or null, and
// the end sets it back to that value. Queries for something missing return EFI_NOT_FOUND, while a
// typed read in an unknown space asserts.
class EnumerationTest : public TokenVaultFixture {
 protected:
  void SetUp() override {
    TokenVaultFixture::SetUp();
    pcd::Description d =
        description({token(1, Datum::Uint16, 0, "Sp"), token(2, Datum::Boolean), pointer(3, {1, 2, 3}, 8)});
    addSpace(d, "Ns", kSpaceA);
    addSpace(d, "B", kSpaceB);
    addSpace(d, "C", kSpaceC);
    addSpace(d, "Empty", kVendor);
    // Only the space is set, not the qualified flag, so the token keeps its plain local number 1
    // and the space shows up just in its name, "Ns.Sp".
    d.tokens[0].space = "Ns";
    // Spaces in map order A, B, A, C.
    d.tokens.push_back(inSpace("Ns", token(5, Datum::Uint8)));
    d.tokens.push_back(inSpace("B", token(9, Datum::Uint32)));
    d.tokens.push_back(inSpace("Ns", token(2, Datum::Uint64)));
    d.tokens.push_back(inSpace("C", token(1, Datum::Uint8)));
    place(pcd::buildImage(d, {.requireCoreTokens = false}));
    a = efiGuid(kSpaceA);
    b = efiGuid(kSpaceB);
    c = efiGuid(kSpaceC);
    empty = efiGuid(kVendor);
  }
  EFI_GUID a{}, b{}, c{}, empty{};
};

TEST_F(EnumerationTest, PlainTokensAreEnumeratedByLocalNumber) {
  UINTN n = 0;
  EXPECT_EQ(pcd.NextToken(nullptr, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  // 3 is the last plain token, so stepping on ends the walk and resets n to 0. The 7 below is no
  // plain token's number, and n then stays as it was: a caller can tell the end from a bad
  // starting point.
  n = 3;
  EXPECT_EQ(pi.GetNextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  n = 7;
  EXPECT_EQ(pcd.NextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 7u);
}

TEST_F(EnumerationTest, ASpacesTokensFollowMapOrder) {
  UINTN n = 0;
  std::vector<UINTN> seen;
  while (pcd.NextToken(&a, &n) == EFI_SUCCESS) seen.push_back(n);
  // Map order, not numeric order: 5 was added before 2.
  EXPECT_EQ(seen, (std::vector<UINTN>{5, 2}));
  EXPECT_EQ(n, 0u);
  // 9 exists in space B but not in A, so it is no valid position here and n is left alone.
  n = 9;
  EXPECT_EQ(pcd.NextToken(&a, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 9u);
  n = 0;
  EXPECT_EQ(pcd.NextToken(&empty, &n), EFI_NOT_FOUND);
  EFI_GUID unknown = {1, 2, 3, {4}};
  EXPECT_EQ(pcd.NextToken(&unknown, &n), EFI_NOT_FOUND) << "enumeration does not assert on a missing GUID";
}

TEST_F(EnumerationTest, SpacesComeOnceEachInTheOrderTheyFirstOccur) {
  const EFI_GUID *space = nullptr;
  // The entries run A, B, A, C. Three results instead of four show that the second run of A is
  // recognized as already reported.
  std::vector<const EFI_GUID *> seen;
  while (pi.GetNextTokenSpace(&space) == EFI_SUCCESS) seen.push_back(space);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::memcmp(seen[0], &a, 16), 0);
  EXPECT_EQ(std::memcmp(seen[1], &b, 16), 0);
  EXPECT_EQ(std::memcmp(seen[2], &c, 16), 0);
  EXPECT_EQ(space, nullptr);
  EXPECT_GE(reinterpret_cast<const uint8_t *>(seen[0]), database()) << "pointers into the live GuidList";
  space = &empty;
  EXPECT_EQ(pcd.NextTokenSpace(&space), EFI_NOT_FOUND);
  EXPECT_EQ(expectHalt([&] { pcd.NextTokenSpace(nullptr); }).expression, "Guid != ((void *) 0)");
}

TEST_F(EnumerationTest, TheFirstOfTwoEqualMapEntriesWins) {
  auto *map = reinterpret_cast<GUID_TOKEN_MAP_ENTRY *>(database() + LocateTokenDatabase()->GuidTokenMapOffset);
  // Makes sure that the third entry is (A, 2), the UINT64, before it is overwritten. The first
  // entry is (A, 5), the UINT8, so a lookup that took the later entry would report size 8 instead
  // of 1.
  ASSERT_EQ(map[2].SpaceTokenNumber, 2u);
  map[2].SpaceTokenNumber = 5;  // (A, 5) now names both the UINT8 and the UINT64
  EXPECT_EQ(pcd.ReadUint8InSpace(&a, 5), 0);
  EXPECT_EQ(pcd.ReadSizeInSpace(&a, 5), 1u);
}

TEST_F(EnumerationTest, InformationNamesTypesAndSizes) {
  EFI_PCD_INFO result{};
  ASSERT_EQ(info.QueryInfo(1, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdType, EFI_PCD_TYPE_16);
  EXPECT_EQ(result.PcdSize, 2u);
  ASSERT_NE(result.PcdName, nullptr);
  // Compares six characters so that the terminator after "Ns.Sp" is checked as well.
  EXPECT_EQ(std::string(result.PcdName, 6), std::string("Ns.Sp\0", 6));
  ASSERT_EQ(info.QueryInfo(2, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdType, EFI_PCD_TYPE_BOOL);
  EXPECT_EQ(result.PcdSize, 1u);
  ASSERT_EQ(mGetPcdInfoPpi.GetInfo(nullptr, 3, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdType, EFI_PCD_TYPE_PTR);
  // The size is that of the current value, three bytes, not the capacity of 8.
  EXPECT_EQ(result.PcdSize, 3u);
  // Number 0 stands for no token. Without a space the query succeeds with type 0, size 0 and no
  // name; with a space it returns the space's own name.
  ASSERT_EQ(info.QueryInfo(0, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdType, 0);
  EXPECT_EQ(result.PcdSize, 0u);
  EXPECT_EQ(result.PcdName, nullptr);
  ASSERT_EQ(info.QueryInfoInSpace(&a, 0, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdSize, 0u);
  EXPECT_STREQ(result.PcdName, "Ns");
  ASSERT_EQ(info.QueryInfoInSpace(&a, 2, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdType, EFI_PCD_TYPE_64);
  EXPECT_STREQ(result.PcdName, "Ns.Ns_2");

  // Fills the result with values that no query here returns, so that a failed query writing to it
  // would be noticed.
  result = {EFI_PCD_TYPE_32, 77, nullptr};
  EXPECT_EQ(info.QueryInfo(4, &result), EFI_NOT_FOUND) << "a GUID-qualified token's local number";
  EXPECT_EQ(info.QueryInfoInSpace(&a, 9, &result), EFI_NOT_FOUND);
  EXPECT_EQ(info.QueryInfoInSpace(&empty, 0, &result), EFI_NOT_FOUND);
  EXPECT_EQ(result.PcdSize, 77u) << "untouched when not found";
  EXPECT_EQ(expectHalt([&] { info.QueryInfo(1, nullptr); }).expression, "PcdInfo != ((void *) 0)");
}

// Two reduced images: one without names and qualified tokens, one without any token. Missing names
// give a null PcdName but leave type, size and value usable. With no map to search, enumeration
// and queries report EFI_NOT_FOUND, whereas the typed read halts because it needs a matching GUID.
TEST_F(EnumerationTest, AnImageWithoutGuidTokensOrNamesStillServes) {
  pcd::Description d = description({token(1, Datum::Uint8, 3), token(2, Datum::Uint16)});
  d.names = false;
  place(pcd::buildImage(d, {.requireCoreTokens = false}));
  EFI_PCD_INFO result{};
  ASSERT_EQ(info.QueryInfo(1, &result), EFI_SUCCESS);
  EXPECT_EQ(result.PcdName, nullptr);
  EXPECT_EQ(pcd.ReadUint8(1), 3);
  UINTN n = 0;
  EXPECT_EQ(pcd.NextToken(&a, &n), EFI_NOT_FOUND);
  EXPECT_EQ(info.QueryInfoInSpace(&a, 1, &result), EFI_NOT_FOUND);
  const EFI_GUID *space = nullptr;
  EXPECT_EQ(pcd.NextTokenSpace(&space), EFI_NOT_FOUND);
  EXPECT_EQ(expectHalt([&] { pcd.ReadUint8InSpace(&a, 1); }).expression, "MatchGuid != ((void *) 0)");

  // With no tokens at all, even the first step from 0 finds nothing.
  place(pcd::buildImage(description({}), {.requireCoreTokens = false}));
  n = 0;
  EXPECT_EQ(pcd.NextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace hearth::test
