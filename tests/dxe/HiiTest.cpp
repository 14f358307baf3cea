// The HII stand-in: package lists kept as copies, strings on the string packages, configuration-string syntax.
#include <cstring>
#include <string_view>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HiiDatabase.h"

namespace hearth::test {
namespace {

const EFI_GUID kListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

// Element by element: a range insert into a freshly sized vector trips a false -Warray-bounds in GCC 12.
template <typename Range>
void append(std::vector<uint8_t> &bytes, const Range &range) {
  for (auto value : range) bytes.push_back(static_cast<uint8_t>(value));
}

// A string package of one language; texts become IDs 1, 2, ...
Package stringPackage(const std::string &language, const std::vector<std::u16string> &texts) {
  // The fixed part of a string package header takes 46 bytes. With "en-US" and its terminator the
  // header is 52 bytes long, and that number is stored twice: at offset 4 as the header size and
  // at offset 8 as the place where the string blocks begin.
  Package package(46, 0);
  append(package, language);
  package.push_back(0);
  uint32_t headerSize = static_cast<uint32_t>(package.size());
  std::memcpy(package.data() + 4, &headerSize, 4);
  std::memcpy(package.data() + 8, &headerSize, 4);
  StringTable table;
  for (size_t index = 0; index < texts.size(); ++index) table.strings[static_cast<uint16_t>(index + 1)] = texts[index];
  encodeStringPackage(package, table);
  return package;
}

// The header is one 32-bit word with the length in the low 24 bits and the type in the top 8. Two
// opcode bytes make a package of 6, so the word is 0x02000006.
Package formsPackage(std::vector<uint8_t> opcodes) {
  Package package = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
  append(package, opcodes);
  uint32_t header = (uint32_t{EFI_HII_PACKAGE_FORMS} << 24) | static_cast<uint32_t>(package.size());
  std::memcpy(package.data(), &header, 4);
  return package;
}

// The length at offset 16 counts the 20-byte list header, every package and the 4-byte end
// package, so it is written only once all of them are in place.
std::vector<uint8_t> listOf(const EFI_GUID &guid, const std::vector<Package> &packages) {
  std::vector<uint8_t> list(20);
  for (const Package &package : packages) append(list, package);
  const uint8_t end[] = {4, 0, 0, EFI_HII_PACKAGE_END};
  append(list, end);
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data(), &guid, 16);
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

// Each test starts with an empty database of its own, reached through the three protocols of the
// foundation's HII part.
class HiiTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    db = foundation->hii().databaseProtocol();
    strings = foundation->hii().stringProtocol();
    routing = foundation->hii().routingProtocol();
  }
  // The list is a local that is gone on return, so the handle can only work if the database has
  // its own copy. If the call fails, the test is marked as failed and the handle stays null.
  EFI_HII_HANDLE publish(const std::vector<Package> &packages, const EFI_GUID &guid = kListGuid) {
    std::vector<uint8_t> list = listOf(guid, packages);
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
              EFI_SUCCESS);
    return handle;
  }
  std::u16string getString(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id, EFI_STATUS *status) {
    // Zeroed, so a failed lookup reads as an empty text. An empty string and a missing one can
    // therefore only be told apart by the status. The buffer holds 63 characters and a terminator.
    CHAR16 text[64] = {};
    UINTN size = sizeof text;
    *status = strings->GetString(strings, language, handle, id, text, &size, nullptr);
    return text;
  }

  FlashVariableStore store;
  // Declared after the store it is given, so it is destroyed before it; the three pointers below
  // are borrowed from it.
  std::unique_ptr<DxeFoundation> foundation;
  EFI_HII_DATABASE_PROTOCOL *db = nullptr;
  EFI_HII_STRING_PROTOCOL *strings = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = nullptr;
};

TEST_F(HiiTest, DatabaseKeepsItsOwnCopyAndExportsWithASizeQuery) {
  std::vector<Package> packages = {stringPackage("en-US", {u"One"}), formsPackage({0x29, 0x02})};
  std::vector<uint8_t> list = listOf(kListGuid, packages);
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
            EFI_SUCCESS);
  std::vector<uint8_t> original = list;
  // Overwrites everything between the list header and the end package. The later comparison with
  // the saved original would fail if the database still read from this buffer.
  std::fill(list.begin() + 20, list.end() - 4, 0xEE);  // the caller reuses its buffer

  UINTN size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, original.size());
  std::vector<uint8_t> exported(size);
  // A null buffer is a size query only when the size is 0; together with a size of 4 it is an
  // invalid argument.
  size = 4;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_INVALID_PARAMETER);
  size = exported.size();
  ASSERT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(exported.data())),
            EFI_SUCCESS);
  EXPECT_EQ(exported, original);

  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(original.data()), nullptr, &handle),
            EFI_INVALID_PARAMETER);  // the list GUID is taken
  // The refused duplicate left the handle and the stored list alone, so the removal succeeds once.
  // After that the stale handle is reported as not found by both services.
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_NOT_FOUND);
  size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, MalformedListsAreRefused) {
  std::vector<uint8_t> list = listOf(kListGuid, {formsPackage({0x29, 0x02})});
  list.resize(list.size() - 4);  // no end package
  // The length is corrected after the cut, so the missing end package is the only thing wrong with
  // the list.
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &length, 4);
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
            EFI_INVALID_PARAMETER);
  // A refused list must leave no handle behind.
  EXPECT_TRUE(foundation->hii().handles().empty());
}

// The update carries only a forms package. The string package must therefore survive and the old
// forms package must be replaced, not joined by the new one.
TEST_F(HiiTest, UpdateReplacesThePackagesOfTheTypesItCarries) {
  EFI_HII_HANDLE handle = publish({stringPackage("en-US", {u"One"}), formsPackage({0x29, 0x02})});
  Package newForms = formsPackage({0x29, 0x02, 0x29, 0x02});
  std::vector<uint8_t> update = listOf(kListGuid, {newForms});
  ASSERT_EQ(db->UpdatePackageList(db, handle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
            EFI_SUCCESS);
  const PackageList *list = foundation->hii().list(handle);
  ASSERT_EQ(list->packages.size(), 2u);
  EXPECT_EQ(packageType(list->packages[0]), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(list->packages[1], newForms);
}

TEST_F(HiiTest, LanguagesComeFromTheStringPackagesWithASizeQuery) {
  EFI_HII_HANDLE handle = publish({stringPackage("en-US", {u"One"}), stringPackage("x-UEFI-ns", {u"ns"})});
  UINTN size = 0;
  EXPECT_EQ(strings->GetLanguages(strings, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  // The size is in bytes and includes the terminator: 5 + 1 + 9 characters and one more make 16.
  EXPECT_EQ(size, sizeof("en-US;x-UEFI-ns"));
  // Filled with 'x', so the terminator that ends the comparison below has to come from the call.
  std::string languages(size, 'x');
  ASSERT_EQ(strings->GetLanguages(strings, handle, languages.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(languages.c_str(), "en-US;x-UEFI-ns");
}

// en-US has IDs 1 and 2 and fr-FR only 1, so the first ID free in both is 3. The text goes to
// fr-FR alone, while en-US gets an empty string under the same ID, which a lookup finds with
// EFI_SUCCESS.
TEST_F(HiiTest, NewStringGetsOneIdReservedInEveryLanguage) {
  EFI_HII_HANDLE handle = publish({stringPackage("en-US", {u"One", u"Two"}), stringPackage("fr-FR", {u"Un"})});
  EFI_STRING_ID id = 0;
  CHAR16 text[] = u"Trois";
  ASSERT_EQ(strings->NewString(strings, handle, &id, "fr-FR", nullptr, text, nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 3);
  EFI_STATUS status;
  EXPECT_EQ(getString(handle, "fr-FR", 3, &status), u"Trois");
  EXPECT_EQ(getString(handle, "en-US", 3, &status), u"");
  EXPECT_EQ(status, EFI_SUCCESS);
  // fr-FR never had ID 2: the new ID skipped over it there.
  getString(handle, "fr-FR", 2, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);

  CHAR16 three[] = u"Three";
  // The ID was reserved in en-US, so SetString can fill it in. It never creates an ID, which is
  // why 9 is refused.
  ASSERT_EQ(strings->SetString(strings, handle, 3, "en-US", three, nullptr), EFI_SUCCESS);
  EXPECT_EQ(getString(handle, "en-US", 3, &status), u"Three");
  EXPECT_EQ(strings->SetString(strings, handle, 9, "en-US", three, nullptr), EFI_NOT_FOUND);
  getString(handle, "de-DE", 1, &status);
  EXPECT_EQ(status, EFI_INVALID_LANGUAGE);

  // Sizes count bytes. Room for one character is too little, and the call reports 8: three letters
  // and a terminator at two bytes each.
  UINTN size = 2;
  CHAR16 small[1];
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 1, small, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"One"));
}

// An en-US string package laid out by hand: its blocks as raw bytes, its header size and block offset as given.
constexpr uint32_t kEnUsHeader = 46 + sizeof("en-US");

// Lays out the same header as stringPackage, but takes the header size and the block offset as
// arguments, so a test can state values that do not match the bytes. The length in the first word
// is always the true one.
Package rawStringPackage(const std::vector<uint8_t> &blocks, uint32_t headerSize = kEnUsHeader,
                         uint32_t blocksAt = kEnUsHeader) {
  Package package(46, 0);
  // The view is given its length explicitly so that it includes the terminator, which belongs to
  // the language name in the package.
  append(package, std::string_view("en-US", sizeof("en-US")));
  append(package, blocks);
  uint32_t header = (uint32_t{EFI_HII_PACKAGE_STRINGS} << 24) | static_cast<uint32_t>(package.size());
  std::memcpy(package.data(), &header, 4);
  std::memcpy(package.data() + 4, &headerSize, 4);
  std::memcpy(package.data() + 8, &blocksAt, 4);
  return package;
}

constexpr uint8_t kEnd = EFI_HII_SIBT_END, kUcs2 = EFI_HII_SIBT_STRING_UCS2, kSkip2 = EFI_HII_SIBT_SKIP2;
constexpr uint8_t kExt1 = EFI_HII_SIBT_EXT1, kExt2 = EFI_HII_SIBT_EXT2, kExt4 = EFI_HII_SIBT_EXT4;

struct BadStringPackage {
  const char *name;
  Package package;
};

// HiiTest already derives from the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class BadStringPackageTest : public HiiTest, public ::testing::WithParamInterface<BadStringPackage> {};

// Each of these would later be rewritten from a header it does not have, walk its blocks for ever or off the
// end, or hand out string IDs that wrapped back to ones in use; the database keeps none of them.
TEST_P(BadStringPackageTest, ListIsRefused) {
  std::vector<uint8_t> list = listOf(kListGuid, {GetParam().package});
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(foundation->hii().handles().empty());
}

// EXT blocks state their own length, which must cover at least their header: 3 bytes for EXT1, 4
// for EXT2, 6 for EXT4. A length of 0 would never move on. IDs end at 0xFFFF. In SkipPastTheLastId
// one string takes ID 1 and the skip claims 65535 more. In StringBeyondTheLastId the skip takes 1
// to 0xFFFE, 'A' takes 0xFFFF, and 'B' would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Packages, BadStringPackageTest,
    ::testing::Values(
        BadStringPackage{"HeaderSizeZero", rawStringPackage({kEnd}, 0)},
        BadStringPackage{"HeaderSizeBeyondThePackage", rawStringPackage({kEnd}, 0x10000)},
        BadStringPackage{"BlocksInsideTheHeader", rawStringPackage({kEnd}, kEnUsHeader, 12)},
        BadStringPackage{"BlocksBeyondThePackage", rawStringPackage({kEnd}, kEnUsHeader, kEnUsHeader + 1)},
        BadStringPackage{"Ext1ShorterThanItsHeader", rawStringPackage({kExt1, 0, 0, kEnd})},
        BadStringPackage{"Ext2OfLengthZero", rawStringPackage({kExt2, 0, 0, 0, kEnd})},
        BadStringPackage{"Ext4OfLengthZero", rawStringPackage({kExt4, 0, 0, 0, 0, 0, kEnd})},
        BadStringPackage{"Ext1PastTheEnd", rawStringPackage({kExt1, 0, 0xFF, kEnd})},
        BadStringPackage{"SkipPastTheLastId", rawStringPackage({kUcs2, 'A', 0, 0, 0, kSkip2, 0xFF, 0xFF, kEnd})},
        BadStringPackage{"StringBeyondTheLastId",
                         rawStringPackage({kSkip2, 0xFE, 0xFF, kUcs2, 'A', 0, 0, 0, kUcs2, 'B', 0, 0, 0, kEnd})}),
    [](const auto &info) { return std::string(info.param.name); });

// The three blocks state lengths of 3, 5 and 7 bytes, where the last two include one payload byte,
// 0xEE. Reading that payload as a block type would break the walk. The string after them has ID 1,
// so extended blocks use up no IDs.
TEST_F(HiiTest, ExtendedBlocksAreSteppedOverByTheirLength) {
  EFI_HII_HANDLE handle = publish(
      {rawStringPackage({kExt1, 1, 3, kExt2, 1, 5, 0, 0xEE, kExt4, 1, 7, 0, 0, 0, 0xEE, kUcs2, 'A', 0, 0, 0, kEnd})});
  EFI_STATUS status;
  EXPECT_EQ(getString(handle, "en-US", 1, &status), u"A");
  EXPECT_EQ(status, EFI_SUCCESS);
}

// Every kind of block that defines a string reads as its text; a DUPLICATE repeats the text of an earlier ID
// (one naming a later ID is empty), and a rewrite keeps it as a copy of the text it had.
TEST_F(HiiTest, StringsOfEveryBlockKindReadAsTheirText) {
  constexpr uint8_t kScsu = EFI_HII_SIBT_STRING_SCSU, kScsuFont = EFI_HII_SIBT_STRING_SCSU_FONT;
  constexpr uint8_t kUcs2sFont = EFI_HII_SIBT_STRINGS_UCS2_FONT, kSkip1 = EFI_HII_SIBT_SKIP1;
  constexpr uint8_t kDuplicate = EFI_HII_SIBT_DUPLICATE;
  EFI_HII_HANDLE handle = publish({rawStringPackage({kScsu,      'a', 'b', 0,                               // 1
                                                     kUcs2sFont, 1,   2,   0, 'C',  0, 0, 0, 'D', 0, 0, 0,  // 2, 3
                                                     kSkip1,     2,                                         // 4, 5
                                                     kDuplicate, 2,   0,                                    // 6
                                                     kDuplicate, 6,   0,                                    // 7
                                                     kDuplicate, 9,   0,                                    // 8
                                                     kExt2,      1,   5,   0, 0xEE,                         //
                                                     kScsuFont,  1,   'e', 0,                               // 9
                                                     kEnd})});
  // IDs 6 and 7 show a chain: 7 repeats 6, which repeats 2, so both read "C". ID 8 names 9, which
  // is defined only later, and is empty but present.
  const std::vector<std::pair<EFI_STRING_ID, std::u16string>> expected = {{1, u"ab"}, {2, u"C"}, {3, u"D"}, {6, u"C"},
                                                                          {7, u"C"},  {8, u""},  {9, u"e"}};
  EFI_STATUS status;
  for (const auto &[id, text] : expected) {
    EXPECT_EQ(getString(handle, "en-US", id, &status), text) << id;
    EXPECT_EQ(status, EFI_SUCCESS) << id;
  }
  // 4 and 5 were skipped, and 10 lies past the last string.
  for (EFI_STRING_ID skipped : {4, 5, 10}) {
    getString(handle, "en-US", skipped, &status);
    EXPECT_EQ(status, EFI_NOT_FOUND) << skipped;
  }

  CHAR16 text[] = u"X";
  // The language is matched without regard to case. Changing ID 2 rewrites the package, and its
  // former duplicates 6 and 7 must keep "C", not follow it to "X".
  ASSERT_EQ(strings->SetString(strings, handle, 2, "EN-us", text, nullptr), EFI_SUCCESS);
  EXPECT_EQ(getString(handle, "en-US", 2, &status), u"X");
  for (const auto &[id, text] : expected) {
    if (id != 2) {
      EXPECT_EQ(getString(handle, "en-US", id, &status), text) << id;
    }
  }
  // The rewrite must keep the gap too: a skipped ID does not turn into an empty string.
  getString(handle, "en-US", 5, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

// Members carried only for the table's layout say so loudly, even from inside the core.
TEST_F(HiiTest, MembersCarriedForLayoutThrow) {
  EXPECT_THROW(db->RegisterPackageNotify(db, 0, nullptr, nullptr, 0, nullptr), UnsupportedService);
  EXPECT_THROW(db->FindKeyboardLayouts(db, nullptr, nullptr), UnsupportedService);
  EXPECT_THROW(strings->GetSecondaryLanguages(strings, nullptr, nullptr, nullptr, nullptr), UnsupportedService);
  EXPECT_THROW(routing->ExportConfig(routing, nullptr), UnsupportedService);
}

// "One" takes ID 1 and the skip of 0xFFFE takes 2 to 0xFFFF. That is still a valid package, one
// short of the skip refused in BadStringPackageTest, but no ID is left to give out. The failed
// call leaves the existing string readable.
TEST_F(HiiTest, SkipsThatReserveTheLastIdLeaveNoneForANewString) {
  EFI_HII_HANDLE handle = publish({rawStringPackage({kUcs2, 'O', 0, 'n', 0, 'e', 0, 0, 0, kSkip2, 0xFE, 0xFF, kEnd})});
  EFI_STRING_ID id = 0;
  CHAR16 text[] = u"Two";
  EXPECT_EQ(strings->NewString(strings, handle, &id, "en-US", nullptr, text, nullptr), EFI_OUT_OF_RESOURCES);
  EFI_STATUS status;
  EXPECT_EQ(getString(handle, "en-US", 1, &status), u"One");
}

// A package's length has 24 bits: a text that would take it past them is refused and the old one stays.
TEST_F(HiiTest, TextsTooLongForAStringPackageAreRefused) {
  EFI_HII_HANDLE handle = publish({stringPackage("en-US", {u"One"}), stringPackage("fr-FR", {u"Un"})});
  std::vector<uint8_t> before = foundation->hii().exported(handle);
  // 0x800000 characters of two bytes are 0x1000000 bytes, already one more than 24 bits can state,
  // before the header and terminator are added.
  std::u16string huge(0x800000, u'x');
  // Three ways to the same limit: replacing a text, adding one to a language the list has, and
  // adding one in a new language. The export afterwards must equal the one taken before, so no ID
  // may stay reserved and no de-DE package may be left.
  EXPECT_EQ(strings->SetString(strings, handle, 1, "en-US", huge.data(), nullptr), EFI_OUT_OF_RESOURCES);
  EFI_STRING_ID id = 0;
  EXPECT_EQ(strings->NewString(strings, handle, &id, "fr-FR", nullptr, huge.data(), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(strings->NewString(strings, handle, &id, "de-DE", nullptr, huge.data(), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(foundation->hii().exported(handle), before);
  EFI_STATUS status;
  EXPECT_EQ(getString(handle, "en-US", 1, &status), u"One");
}

// GUID=<16 bytes>&NAME=<"ab">&PATH=<end node>
std::u16string header() { return u"GUID=000102030405060708090a0b0c0d0e0f&NAME=00610062&PATH=7fff0400"; }

class RoutingTest : public HiiTest {
 protected:
  // Turns the progress pointer into an index into the request, with SIZE_MAX for a null pointer.
  // The config is copied out and its pool block freed on success only; on failure the caller's
  // string stays as it was.
  EFI_STATUS blockToConfig(std::u16string &request, const std::vector<uint8_t> &block, std::u16string *config,
                           size_t *progress) {
    EFI_STRING result = nullptr;
    EFI_STRING at = nullptr;
    EFI_STATUS status = routing->BlockToConfig(routing, reinterpret_cast<CHAR16 *>(request.data()), block.data(),
                                               block.size(), &result, &at);
    *progress = at == nullptr ? SIZE_MAX : static_cast<size_t>(at - reinterpret_cast<CHAR16 *>(request.data()));
    if (!EFI_ERROR(status)) {
      *config = result;
      EXPECT_EQ(foundation->bootServices()->FreePool(result), EFI_SUCCESS);  // the caller's pool string
    }
    return status;
  }
};

// Fields are read as little-endian numbers: bytes 11 22 33 44 give 44332211, and AB CD give cdab.
// Each VALUE follows the element it belongs to.
TEST_F(RoutingTest, BlockToConfigWritesEachFieldMostSignificantByteFirstInLowerCase) {
  std::vector<uint8_t> block = {0x11, 0x22, 0x33, 0x44, 0xAB, 0xCD};
  std::u16string request = header() + u"&OFFSET=0&WIDTH=4&OFFSET=4&WIDTH=2";
  std::u16string config;
  size_t progress = 0;
  ASSERT_EQ(blockToConfig(request, block, &config, &progress), EFI_SUCCESS);
  EXPECT_EQ(config, header() + u"&OFFSET=0&WIDTH=4&VALUE=44332211&OFFSET=4&WIDTH=2&VALUE=cdab");
  EXPECT_EQ(progress, request.size());
  // The helper freed the one string handed out, so whatever is still live would be a working
  // buffer the service kept.
  EXPECT_TRUE(foundation->livePool().empty());

  // A request without any OFFSET and WIDTH element stands for the whole block, here one field of 6
  // bytes.
  std::u16string whole = header();
  ASSERT_EQ(blockToConfig(whole, block, &config, &progress), EFI_SUCCESS);
  EXPECT_EQ(config, header() + u"&OFFSET=0&WIDTH=6&VALUE=cdab44332211");
}

struct BadRequest {
  const char *name;
  // Appended to the valid header(), or to "GUID=0001" when progressIntoTail is SIZE_MAX.
  std::u16string tail;
  EFI_STATUS status;
  size_t progressIntoTail;  // SIZE_MAX: at the start of the whole request
};

class BadRequestTest : public RoutingTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, ProgressPointsAtWhatCouldNotBeHandled) {
  const BadRequest &c = GetParam();
  std::vector<uint8_t> block(8, 0);
  std::u16string request = (c.progressIntoTail == SIZE_MAX ? std::u16string(u"GUID=0001") : header()) + c.tail;
  std::u16string config;
  size_t progress = 0;
  EXPECT_EQ(blockToConfig(request, block, &config, &progress), c.status);
  // The index counts from the start of the request, so the length of the valid header is added to
  // the position in the tail.
  size_t expected = c.progressIntoTail == SIZE_MAX ? 0 : header().size() + c.progressIntoTail;
  EXPECT_EQ(progress, expected);
}

// "&OFFSET=0&WIDTH=4" is 17 characters long, so 17 points just past a good first element: at the
// '&' of the broken second one, or at the stray 'x'. In BeyondTheBlock the field ends at 6 + 4 =
// 10 in a block of 8, which is a device error and not a syntax error.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    ::testing::Values(BadRequest{"ShortGuid", u"", EFI_INVALID_PARAMETER, SIZE_MAX},
                      BadRequest{"SecondElementBroken", u"&OFFSET=0&WIDTH=4&OFFSET=4", EFI_INVALID_PARAMETER, 17},
                      BadRequest{"ZeroWidth", u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 0},
                      BadRequest{"BeyondTheBlock", u"&OFFSET=6&WIDTH=4", EFI_DEVICE_ERROR, 0},
                      BadRequest{"JunkAfterElement", u"&OFFSET=0&WIDTH=4x", EFI_INVALID_PARAMETER, 17}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RoutingTest, ConfigToBlockTakesEitherCaseAndReportsTheSizeItNeeds) {
  // Filled with 0xFF to show that a short value is padded: the single digit 7 in a field of two
  // bytes must write 07 00 and not leave the second byte alone.
  std::vector<uint8_t> block(6, 0xFF);
  std::u16string response = header() + u"&OFFSET=0&WIDTH=4&VALUE=A1b2C3d4&OFFSET=4&WIDTH=2&VALUE=7";
  UINTN size = block.size();
  EFI_STRING progress = nullptr;
  ASSERT_EQ(
      routing->ConfigToBlock(routing, reinterpret_cast<CHAR16 *>(response.data()), block.data(), &size, &progress),
      EFI_SUCCESS);
  EXPECT_EQ(block, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0x07, 0x00}));
  EXPECT_EQ(*progress, 0);
  // On success the size becomes an index, not a length: the last field covers bytes 4 and 5.
  EXPECT_EQ(size, 5u);  // the largest index written

  std::u16string far = header() + u"&OFFSET=8&WIDTH=4&VALUE=01";
  size = block.size();
  EXPECT_EQ(routing->ConfigToBlock(routing, reinterpret_cast<CHAR16 *>(far.data()), block.data(), &size, &progress),
            EFI_BUFFER_TOO_SMALL);
  // When the block is too small, the size becomes the length needed, 8 + 4 = 12.
  EXPECT_EQ(size, 12u);

  std::u16string noValue = header() + u"&OFFSET=0&WIDTH=4";
  size = block.size();
  EXPECT_EQ(routing->ConfigToBlock(routing, reinterpret_cast<CHAR16 *>(noValue.data()), block.data(), &size, &progress),
            EFI_INVALID_PARAMETER);
  // An element without VALUE is refused, and progress points at the '&' that begins it, right
  // after the header.
  EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(noValue.data()) + header().size());
}

struct HostileResponse {
  const char *name;
  std::u16string tail;
  EFI_STATUS status;
  size_t progressIntoTail;  // for EFI_INVALID_PARAMETER: the '&' that begins the refused element
  UINTN neededSize;         // for EFI_BUFFER_TOO_SMALL
};

class HostileResponseTest : public RoutingTest, public ::testing::WithParamInterface<HostileResponse> {};

// The block sits between guard bytes, so a write before or after it shows; no refused response writes anything,
// not even the elements ahead of the one refused.
TEST_P(HostileResponseTest, NothingIsWrittenAndProgressNamesTheElement) {
  const HostileResponse &c = GetParam();
  // The guards lie on both sides of a block of 6 bytes. An offset of ffffffffffffffff that wrapped
  // would land one byte before the block, inside the first guard.
  constexpr size_t kGuard = 16, kBlock = 6;
  std::vector<uint8_t> memory(kGuard + kBlock + kGuard, 0x5A);
  const std::vector<uint8_t> untouched = memory;
  std::u16string response = header() + c.tail;
  UINTN size = kBlock;
  EFI_STRING progress = nullptr;
  EXPECT_EQ(routing->ConfigToBlock(routing, reinterpret_cast<CHAR16 *>(response.data()), memory.data() + kGuard, &size,
                                   &progress),
            c.status);
  // Compares the block as well as the guards, so a good first element written before a later one
  // is refused would show here.
  EXPECT_EQ(memory, untouched);
  // Each status has its own output to check: the size needed when the block is too small,
  // otherwise the position of the refused element.
  if (c.status == EFI_BUFFER_TOO_SMALL) {
    EXPECT_EQ(size, c.neededSize);
  } else {
    EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(response.data()) + header().size() + c.progressIntoTail);
  }
}

// What divides the cases is whether offset plus width fits in 64 bits. fffffffffffffff0 + 10 is
// exactly 2^64 and is invalid; ffffffffffffffef + 10 is the largest 64-bit number, so it is
// reported as the size needed. In OneByteBeyondTheBlock 5 + 2 = 7 exceeds the block of 6. The
// progress of 26 is the length of "&OFFSET=0&WIDTH=1&VALUE=11", the good element ahead of the
// refused one.
INSTANTIATE_TEST_SUITE_P(
    Responses, HostileResponseTest,
    ::testing::Values(
        HostileResponse{"OffsetOneBelowTheBlock", u"&OFFSET=ffffffffffffffff&WIDTH=1&VALUE=41", EFI_INVALID_PARAMETER,
                        0, 0},
        HostileResponse{"WidthWrapsPastZero", u"&OFFSET=1&WIDTH=ffffffffffffffff&VALUE=41", EFI_INVALID_PARAMETER, 0,
                        0},
        HostileResponse{"EndExactlyTwoToThe64", u"&OFFSET=fffffffffffffff0&WIDTH=10&VALUE=41", EFI_INVALID_PARAMETER, 0,
                        0},
        // Twice the width wraps to 2, so the two digits looked as if they fitted the field.
        HostileResponse{"WidthWhoseDigitCountWraps", u"&OFFSET=7fffffffffffffff&WIDTH=8000000000000001&VALUE=41",
                        EFI_INVALID_PARAMETER, 0, 0},
        HostileResponse{"WrappingElementAfterAGoodOne",
                        u"&OFFSET=0&WIDTH=1&VALUE=11&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=4142", EFI_INVALID_PARAMETER,
                        26, 0},
        HostileResponse{"OffsetOfSeventeenDigits", u"&OFFSET=10000000000000000&WIDTH=1&VALUE=41", EFI_INVALID_PARAMETER,
                        0, 0},
        HostileResponse{"MoreDigitsThanTheWidthHolds", u"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, 0, 0},
        HostileResponse{"JunkInTheSecondValue", u"&OFFSET=0&WIDTH=1&VALUE=41&OFFSET=1&WIDTH=1&VALUE=4z",
                        EFI_INVALID_PARAMETER, 26, 0},
        // Ends that a size can still state are a block too small, with the size it would need.
        HostileResponse{"OneByteBeyondTheBlock", u"&OFFSET=0&WIDTH=1&VALUE=11&OFFSET=5&WIDTH=2&VALUE=4142",
                        EFI_BUFFER_TOO_SMALL, 0, 7},
        HostileResponse{"EndAtTheLargestSize", u"&OFFSET=ffffffffffffffef&WIDTH=10&VALUE=41", EFI_BUFFER_TOO_SMALL, 0,
                        0xFFFFFFFFFFFFFFFFull}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hearth::test
