// The builder: descriptions in TOML, every kind of token through a round trip, and the refusals with their places.
#include <gtest/gtest.h>

#include <functional>

#include "imagetools/Builder.h"
#include "imagetools/Inspector.h"

namespace hearth::pcd {
namespace {

// The tokens the builder insists on. They carry a space-number and no plain number, so they can be
// appended to any description below without clashing with its numbering or leaving a gap in it.
constexpr const char *kCore = R"(
[[space]]
name = "Core"
guid = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
[[token]]
space-number = 0x30004
name = "DefaultStoreId"
space = "Core"
type = "UINT16"
[[token]]
space-number = 0x30005
name = "DefaultStoreBuffer"
space = "Core"
type = "POINTER"
[[token]]
space-number = 0x30006
name = "VpdBase"
space = "Core"
type = "UINT64"
)";

// One token for each way of storing a value, with most datum types among them. U64 is quoted
// because its value is above 2^63 - 1, the largest integer TOML has to support. The SKU patches
// U16, and the default store gives DefaultStoreBuffer its contents.
constexpr const char *kEveryKind = R"(
[platform]
skus = [5, 0x123456789ABCDEF]
[[space]]
name = "Sp"
guid = "01234567-89AB-CDEF-0123-456789ABCDEF"
[[token]]
number = 1
name = "U8"
space = "Sp"
type = "UINT8"
value = 0xAB
[[token]]
number = 2
name = "U16"
space = "Sp"
type = "UINT16"
value = 0xABCD
[[token]]
number = 3
name = "U32"
space = "Sp"
type = "UINT32"
value = 0xDEADBEEF
[[token]]
number = 4
name = "U64"
space = "Sp"
type = "UINT64"
value = "0xFEDCBA9876543210"
[[token]]
number = 5
name = "Flag"
space = "Sp"
type = "BOOLEAN"
value = true
[[token]]
number = 6
name = "Bytes"
space = "Sp"
type = "POINTER"
value = [1, 2, 3]
max-size = 8
[[token]]
number = 7
name = "Text"
space = "Sp"
type = "POINTER"
storage = "string"
value = "hello"
max-size = 10
[[token]]
number = 8
name = "Vpd16"
space = "Sp"
type = "UINT16"
storage = "vpd"
vpd-offset = 4
value = 0x1234
[[token]]
number = 9
name = "VpdBytes"
space = "Sp"
type = "POINTER"
storage = "vpd"
vpd-offset = 8
value = "ab"
max-size = 4
[[token]]
number = 10
name = "Var32"
space = "Sp"
type = "UINT32"
storage = "variable"
variable = "Setup"
variable-guid = "11111111-2222-3333-4444-555555555555"
value-offset = 6
value = 77
[[token]]
number = 11
name = "VarText"
space = "Sp"
type = "POINTER"
storage = "variable"
variable = "Lang"
variable-guid = "11111111-2222-3333-4444-555555555555"
string-default = true
value-utf16 = "en"
max-size = 12
[[token]]
number = 12
name = "Zeroed"
space = "Sp"
type = "UINT32"
zero = true
[[token]]
space-number = 0x99
name = "InSpace"
space = "Sp"
type = "UINT8"
value = 9
[[sku]]
id = 5
  [[sku.patch]]
  token = "U16"
  value = 0x5555
[default-store]
guid = "22222222-3333-4444-5555-666666666666"
size = 32
keys = [[0, 0]]
)";

std::string everyKind() { return std::string(kEveryKind) + kCore; }

// Throws when the name is absent, so a lost token fails the test at that point. The reference
// points into the listing, which has to outlive it.
const TokenListing &named(const Listing &listing, const std::string &name) {
  for (const TokenListing &token : listing.tokens) {
    if (token.name == name) return token;
  }
  throw std::out_of_range(name);
}

// Lowest byte first: le(0xABCD, 2) gives CD, AB. The size may be at most 8, since a shift by 64
// bits is undefined.
std::vector<uint8_t> le(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

TEST(BuilderTest, EveryKindOfTokenSurvivesARoundTrip) {
  BuiltImage built = buildImage(parseDescription(everyKind(), "every.toml"));
  // VPD bytes live outside the image and must be passed beside it. Without them the VPD tokens
  // would be listed with no value, and the has_value() check below would fail.
  Listing listing = inspect(built.image, {built.vpd});
  ASSERT_TRUE(listing.ok()) << formatListing(listing);
  EXPECT_EQ(listing.formatVersion, 7u);
  // Twelve numbered tokens, InSpace and the three core tokens make 16. The last four are the ones
  // addressed by space and number, hence the 4 on the next line.
  EXPECT_EQ(listing.localTokenCount, 16);
  EXPECT_EQ(listing.guidTokenCount, 4);
  // size is the current size, not the maximum. "hello" counts 6 with its terminator, "en" in
  // UTF-16 counts 6 with its own, and Bytes counts 3 although it may grow to 8. The VPD token
  // VpdBytes counts its full max-size of 4, padded with zeros.
  struct Expected {
    const char *name, *kind, *type;
    uint32_t size;
    std::vector<uint8_t> value;
  } expected[] = {
      {"U8", "plain", "UINT8", 1, {0xAB}},
      {"U16", "plain", "UINT16", 2, le(0xABCD, 2)},
      {"U32", "plain", "UINT32", 4, le(0xDEADBEEF, 4)},
      {"U64", "plain", "UINT64", 8, le(0xFEDCBA9876543210ULL, 8)},
      {"Flag", "plain", "BOOLEAN", 1, {1}},
      {"Bytes", "plain", "POINTER", 3, {1, 2, 3}},
      {"Text", "string", "POINTER", 6, {'h', 'e', 'l', 'l', 'o', 0}},
      {"Vpd16", "vpd", "UINT16", 2, le(0x1234, 2)},
      {"VpdBytes", "vpd", "POINTER", 4, {'a', 'b', 0, 0}},
      {"Var32", "variable", "UINT32", 4, le(77, 4)},
      {"VarText", "variable (string default)", "POINTER", 6, {'e', 0, 'n', 0, 0, 0}},
      {"Zeroed", "plain", "UINT32", 4, {0, 0, 0, 0}},
      {"InSpace", "plain", "UINT8", 1, {9}},
  };
  for (const Expected &e : expected) {
    const TokenListing &token = named(listing, e.name);
    EXPECT_EQ(token.kind, e.kind) << e.name;
    EXPECT_EQ(token.type, e.type) << e.name;
    EXPECT_EQ(token.size, e.size) << e.name;
    EXPECT_EQ(token.spaceName, "Sp") << e.name;
    // ASSERT, not EXPECT: the value is dereferenced next.
    ASSERT_TRUE(token.value.has_value()) << e.name;
    std::vector<uint8_t> value(*token.value);
    // The comparison covers the length of the expected value. Bytes listed beyond it are dropped,
    // and the length itself is checked through token.size above.
    value.resize(e.value.size());
    EXPECT_EQ(value, e.value) << e.name;
  }
  EXPECT_EQ(named(listing, "Flag").word & kBooleanBit, kBooleanBit);
  // The maximum is kept apart from the current size of 3 that the table above expects.
  EXPECT_EQ(named(listing, "Bytes").maxSize, 8u);
  EXPECT_EQ(named(listing, "InSpace").spaceNumber, 0x99u);
  EXPECT_EQ(named(listing, "Zeroed").note, "zero area");
  EXPECT_NE(named(listing, "Var32").note.find("Setup 11111111-2222-3333-4444-555555555555 at 6"), std::string::npos);
  EXPECT_EQ(listing.skus, (std::vector<uint64_t>{5, 0x123456789ABCDEFULL}));
  ASSERT_EQ(listing.records.size(), 1u);
  EXPECT_EQ(listing.records[0].skuId, 5u);
  EXPECT_EQ(listing.records[0].offset % 8, 0u);
  // slot is the token's offset in the live database, and SKU patches are lists of single bytes at
  // such offsets. The 2-byte value 0x5555 therefore shows up as two patches, at slot and slot + 1.
  uint32_t u16 = built.token("U16").slot;
  EXPECT_EQ(listing.records[0].patches, (std::vector<std::pair<uint32_t, uint8_t>>{{u16, 0x55}, {u16 + 1, 0x55}}));
  ASSERT_EQ(listing.spaces.size(), 2u);
  EXPECT_EQ(listing.spaces[0].name, "Sp");
  // Spaces are listed in the order of their declaration. The core text is appended after the rest,
  // so its space comes second.
  EXPECT_EQ(listing.spaces[1].spaceNumbers, (std::vector<uint32_t>{0x30004, 0x30005, 0x30006}));
  // The sum is 76 bytes; the 32 in it is the size given under [default-store]. Changing that size
  // or adding a block changes this number.
  EXPECT_EQ(named(listing, "DefaultStoreBuffer").size, 16u + 8 + 16 + 32 + 4) << "header, one block, end marker";
}

// The live database is the form in which tokens are changed at run time. Unlike the image it has
// real bytes for tokens that start as zero, and it no longer carries the SKU records.
TEST(BuilderTest, TheLiveDatabaseListsWithItsZeroAreaAndWithoutRecords) {
  BuiltImage built = buildImage(parseDescription(everyKind(), "every.toml"));
  std::vector<uint8_t> live = built.liveDatabase();
  // Writing through the slot shows that the zero area is present in the live copy and that the
  // inspector reads the value from there.
  live[built.token("Zeroed").slot] = 0x42;
  Listing listing = inspect(live);
  ASSERT_TRUE(listing.ok()) << formatListing(listing);
  EXPECT_TRUE(listing.liveDatabase);
  EXPECT_TRUE(listing.records.empty());
  EXPECT_EQ((*named(listing, "Zeroed").value)[0], 0x42);
  EXPECT_FALSE(named(listing, "Vpd16").value.has_value()) << "no VPD region given";
}

TEST(BuilderTest, DescriptionsThatCannotMakeAValidImageAreRefusedWithTheirPlace) {
  // message is a fragment that must occur in the error; the file name and line are checked
  // separately for all cases. Several offsets would turn into plausible ones if cut to their
  // field: 0x100000010 to 0x10 in 32 bits, 0x1000010 to 0x10 in 24 bits. The long VPD text has
  // 70000 characters and a terminator, so 70001 bytes against a limit of 65535.
  struct Case {
    const char *what;
    std::string text;
    const char *message;
  } cases[] = {
      {"duplicate number",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n[[token]]\nnumber = 1\nname = \"B\"\ntype = \"UINT8\"\n",
       "token B: token number 1 is already A"},
      {"gap in numbers", "[[token]]\nnumber = 2\nname = \"A\"\ntype = \"UINT8\"\n", "number 1 is missing"},
      {"value too wide", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\nvalue = 256\n",
       "token A: value 256 does not fit UINT8"},
      {"boolean out of range", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"BOOLEAN\"\nvalue = 2\n",
       "does not fit BOOLEAN"},
      {"pointer larger than max-size",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"POINTER\"\nvalue = [1, 2, 3]\nmax-size = 2\n",
       "token A: the default of 3 bytes is larger than its max-size 2"},
      {"patch outside the database",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n[[sku]]\nid = 1\n[[sku.patch]]\noffset = 0xFFFF\nbytes "
       "= [1]\n",
       "patch at 0xFFFF lies outside the live database"},
      {"patch of an unknown token",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n[[sku]]\nid = 1\n[[sku.patch]]\ntoken = \"Z\"\nvalue = "
       "1\n",
       "token Z: a SKU patch names no token"},
      {"unknown space", "[[token]]\nspace-number = 1\nname = \"A\"\nspace = \"Nowhere\"\ntype = \"UINT8\"\n",
       "space Nowhere is not declared"},
      {"misspelt key", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\nvalu = 1\n", "unknown key \"valu\""},
      {"bad GUID", "[[space]]\nname = \"S\"\nguid = \"not-a-guid\"\n", "not a GUID"},
      {"bad type", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT12\"\n", "type must be one of"},
      // A string value is 0x and hex digits: bare digits were read as decimal, a sign wrapped to 2^64 - 1.
      {"bare hex digits", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT64\"\nvalue = \"8000000000000000\"\n",
       "token A: value \"8000000000000000\" is not a number"},
      {"negative string", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT64\"\nvalue = \"-1\"\n",
       "is not a number"},
      {"more than 64 bits", "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT64\"\nvalue = \"0x10000000000000000\"\n",
       "is not a number"},
      {"store patch outside the store",
       "[default-store]\nguid = \"22222222-3333-4444-5555-666666666666\"\nsize = 24\n[[default-store.block]]\nkeys = "
       "[[1, 1]]\npatches = [[24, 1]]\n",
       "store patch at 0x18 lies outside the store of 24 bytes"},
      // Offsets wider than their field were cut to their low bits and landed somewhere else entirely.
      {"vpd offset beyond 32 bits",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT32\"\nstorage = \"vpd\"\nvpd-offset = 0x100000010\n",
       "token A: vpd-offset fits in 32 bits"},
      {"vpd value past 32 bits of offset",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT32\"\nstorage = \"vpd\"\nvpd-offset = 0xFFFFFFFE\n",
       "token A: its VPD bytes at 0xFFFFFFFE run past 32 bits of offset"},
      {"patch offset beyond 24 bits",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n[[sku]]\nid = 1\n[[sku.patch]]\noffset = "
       "0x1000010\nbytes = [1]\n",
       "a patch offset fits in 24 bits"},
      {"store patch offset beyond 24 bits",
       "[default-store]\nguid = \"22222222-3333-4444-5555-666666666666\"\nsize = 24\n[[default-store.block]]\nkeys = "
       "[[1, 1]]\n"
       "patches = [[0x100000004, 1]]\n",
       "a store patch offset fits in 24 bits"},
      // A VPD value is not counted against the HOB, so only the size pair's UINT16 holds it in.
      {"vpd pointer beyond 16 bits",
       "[[token]]\nnumber = 1\nname = \"A\"\ntype = \"POINTER\"\nstorage = \"vpd\"\nvalue = \"" +
           std::string(70000, 'x') + "\"\n",
       "token A: a POINTER of 70001 bytes does not fit the 16-bit MaxSize"},
  };
  for (const Case &c : cases) {
    // With the core tokens present, their absence cannot be the reason for a refusal. They go
    // after the case's own text, so the lines of that text keep their numbers in error messages.
    std::string text = c.text + kCore;
    try {
      // Parser and builder share one try block, as either may be the one to refuse. An exception
      // of another type is not caught here and fails the test.
      buildImage(parseDescription(text, "plat.toml"));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const DescriptionError &error) {
      std::string message = error.what();
      // rfind with position 0 matches at the very start, so the message has to begin with the file
      // name.
      EXPECT_EQ(message.rfind("plat.toml:", 0), 0u) << c.what << ": " << message;
      // Lines count from 1; a line of 0 would mean that the error does not know its place.
      EXPECT_GT(error.source.line, 0) << c.what;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
  }
}

// A description made in code is not held to the text format's limits; the builder holds it to the image's, in
// arithmetic that does not wrap where size_t has 32 bits.
TEST(BuilderTest, SizesBeyondTheImageFormatAreRefusedWhoeverWroteTheDescription) {
  // Makes a POINTER token with a maximum size and no default value, so the size alone decides. The
  // name follows from the number, which is why the expected message speaks of token P1.
  auto pointer = [](uint32_t number, uint32_t maxSize) {
    TokenDescription token;
    token.name = "P" + std::to_string(number);
    token.number = number;
    token.datum = Datum::Pointer;
    token.maxSize = maxSize;
    return token;
  };
  // Each change is applied to a freshly parsed description that already holds the core tokens, so
  // the cases do not affect one another.
  struct Case {
    const char *what;
    std::function<void(Description &)> change;
    const char *message;
  } cases[] = {
      {"max-size of 2^32 - 1", [&](Description &d) { d.tokens.push_back(pointer(1, 0xFFFFFFFF)); },
       "token P1: a POINTER of 4294967295 bytes does not fit the 16-bit MaxSize"},
      {"store shorter than its prefix",
       [](Description &d) {
         d.defaultStore = DefaultStoreDescription{};
         d.defaultStore->storeSize = 4;
         d.defaultStore->contents = {1, 2, 3};
       },
       "a store of 4 bytes cannot hold its 20-byte prefix"},
      // The tables and 0xFFF8 tokens of 0xFFFF bytes, 8-byte aligned, end 87 bytes past 2^32: wrapped, the image
      // would be a hundred bytes long.
      {"tokens that add up past 4 GiB",
       [&](Description &d) {
         d.names = false;
         // 0xFFFF still fits the 16-bit MaxSize, so no single token is refused and the total has
         // to be. Aligned to 8 bytes each token takes 65536 bytes; 65528 of them come to 524288
         // bytes less than 2^32, and the tables carry the sum across. The numbers run from 1
         // without a gap, since a gap is an error of its own.
         for (uint32_t n = 1; n <= 0xFFF8; ++n) d.tokens.push_back(pointer(n, 0xFFFF));
       },
       "does not fit one HOB (at most 65504)"},
  };
  for (const Case &c : cases) {
    Description description = parseDescription(kCore, "code.toml");
    c.change(description);
    try {
      buildImage(description);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const DescriptionError &error) {
      // Checks the text alone. Tokens and stores added in code have no line in a file that the
      // error could name.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
}

TEST(BuilderTest, ADescriptionWithoutTheCoreTokensIsRefusedAndSaysWhy) {
  try {
    buildImage(parseDescription("[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n", "bare.toml"));
    ADD_FAILURE() << "accepted";
  } catch (const DescriptionError &error) {
    // The message must give the token, its type and the consequence of leaving it out, since the
    // reader of a bare description cannot guess the requirement from the text.
    EXPECT_NE(std::string(error.what())
                  .find("must hold token 0x30004 of type UINT16: start-up registers the default-store "
                        "callback on it and halts without it"),
              std::string::npos)
        << error.what();
  }
  // The same text builds once the requirement is switched off, which proves that the missing core
  // tokens were the sole reason for the refusal above.
  EXPECT_NO_THROW(buildImage(parseDescription("[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\n", "bare.toml"),
                             {.requireCoreTokens = false}));
}

TEST(BuilderTest, TomlSyntaxErrorsNameTheirLine) {
  try {
    // The header on the third line lacks its second closing bracket. Parsing alone must fail, and
    // with a DescriptionError, so callers handle syntax errors and bad contents in the same way.
    parseDescription("[platform]\nnames = true\n[[token]\n", "broken.toml");
    ADD_FAILURE() << "accepted";
  } catch (const DescriptionError &error) {
    EXPECT_EQ(error.source.line, 3);
  }
}

// Builds the real platform description from the source tree, so an edit to that file that breaks
// the builder's rules or moves a token listed below fails here.
TEST(HearthPlatformTest, TheShippedDescriptionBuildsWithTheContractTokens) {
  BuiltImage built = buildImage(loadDescription(std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml"));
  Listing listing = inspect(built.image, {built.vpd});
  ASSERT_TRUE(listing.ok()) << formatListing(listing);
  // The numbers, names, types and sizes that must stay fixed in the platform description.
  // Renumbering a token there without changing this table makes the test fail.
  struct Contract {
    uint32_t number;
    const char *name, *type;
    uint32_t size;
  } contracts[] = {{2, "TOKEN_CRB_IDLE_BYPASS", "UINT8", 1},
                   {9, "TOKEN_TPM_DEVICE_GUID", "POINTER", 16},
                   {11, "TOKEN_TSEG_MEGABYTES", "UINT16", 2},
                   {12, "TOKEN_TPM_INTERFACE_TYPE", "UINT8", 1}};
  for (const Contract &c : contracts) {
    // Numbered tokens are listed first and in order, so token n stands at index n - 1. at() throws
    // if the description has become too short for that.
    const TokenListing &token = listing.tokens.at(c.number - 1);
    EXPECT_EQ(token.name, c.name);
    EXPECT_EQ(token.type, c.type);
    EXPECT_EQ(token.kind, "plain");
    EXPECT_EQ(token.size, c.size);
  }
  // Index 1 is token 2, the idle bypass, with the default 0xFF. Index 10 on the next line is token
  // 11, a UINT16 of 16 with its low byte first.
  EXPECT_EQ(*listing.tokens.at(1).value, (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(*listing.tokens.at(10).value, (std::vector<uint8_t>{16, 0}));
  EXPECT_GE(listing.spaces.size(), 2u);
  EXPECT_FALSE(listing.records.empty());
  // Covers all tokens of the image, the core ones included: a platform image built without names
  // would fail here.
  for (const TokenListing &token : listing.tokens) EXPECT_FALSE(token.name.empty());
}

}  // namespace
}  // namespace hearth::pcd
