// Publishing package lists, strings in all languages, exact-size variable reads, pool and token writes.
#include <cstring>

#include "LibraryRig.h"
#include "dxe/DxePcd.h"

namespace hearth::test {
namespace {

// Element by element: a range insert into a freshly sized vector trips a false -Warray-bounds in GCC 12.
template <typename Range>
void append(std::vector<uint8_t> &bytes, const Range &range) {
  // Each element is cut to one byte, so this suits characters and bytes but not wider values.
  for (auto value : range) bytes.push_back(static_cast<uint8_t>(value));
}

// A string package image (length prefix included) of one language and its strings.
std::vector<uint8_t> stringImage(const std::string &language, const std::vector<std::u16string> &texts) {
  // The fixed part of a string package header is 46 bytes, and the language name follows it.
  std::vector<uint8_t> package(46, 0);
  append(package, language);
  package.push_back(0);
  // The header ends after the name's terminator, 46 + 5 + 1 = 52 for en-US. The string blocks
  // start right there, so the header size and the string offset get the same value.
  uint32_t headerSize = static_cast<uint32_t>(package.size());
  std::memcpy(package.data() + 4, &headerSize, 4);
  std::memcpy(package.data() + 8, &headerSize, 4);
  for (const std::u16string &text : texts) {
    package.push_back(EFI_HII_SIBT_STRING_UCS2);
    // Characters are stored low byte first and end with a two-byte zero.
    for (char16_t c : text) {
      package.push_back(static_cast<uint8_t>(c));
      package.push_back(static_cast<uint8_t>(c >> 8));
    }
    package.push_back(0);
    package.push_back(0);
  }
  package.push_back(EFI_HII_SIBT_END);
  // The package header packs the type into the top 8 bits and the length into the lower 24.
  uint32_t header = (uint32_t{EFI_HII_PACKAGE_STRINGS} << 24) | static_cast<uint32_t>(package.size());
  std::memcpy(package.data(), &header, 4);
  std::vector<uint8_t> image(4);
  // The length prefix counts its own four bytes, so it is four more than the package.
  uint32_t total = static_cast<uint32_t>(package.size() + 4);
  std::memcpy(image.data(), &total, 4);
  append(image, package);
  return image;
}

class SupportRoutinesTest : public LibraryFixture {
 protected:
  EFI_HII_HANDLE publish(const std::vector<std::vector<uint8_t>> &images) {
    std::vector<const PACKAGE_ARRAY *> pointers;
    for (const auto &image : images) pointers.push_back(image.data());
    // Fills the unused places with null, and a null ends the variable argument list. At most three
    // images can be passed; resize would drop a fourth.
    pointers.resize(3, nullptr);
    return PublishPackageList(&kListGuid, driverHandle, pointers[0], pointers[1], pointers[2],
                              static_cast<const PACKAGE_ARRAY *>(nullptr));
  }
  std::u16string stringIn(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id) {
    for (const Package &package : foundation->hii().list(handle)->packages) {
      if (packageType(package) == EFI_HII_PACKAGE_STRINGS && stringPackageLanguage(package) == language) {
        StringTable table = decodeStringPackage(package);
        // The two markers tell an ID that the language does not have from a language that is not
        // published. An ID that is merely reserved gives an empty string instead.
        return table.strings.count(id) ? table.strings.at(id) : u"<absent>";
      }
    }
    return u"<no language>";
  }
  size_t journalCount(const std::string &entry) {
    return static_cast<size_t>(std::count(foundation->journal().begin(), foundation->journal().end(), entry));
  }
};

TEST_F(SupportRoutinesTest, ConfigurationLanguagesArePassedOver) {
  EFI_HII_HANDLE handle = publish({stringImage("en-US", {u"English"}), stringImage("x-UEFI-ns", {u"ns"})});
  ASSERT_NE(handle, nullptr);
  CHAR16 text[] = u"800x600";
  // ID 0 asks for a new string. The one text in each package has ID 1, so the new one gets 2.
  EXPECT_EQ(SetStringAllLanguages(handle, 0, text), 2);
  EXPECT_EQ(stringIn(handle, "en-US", 2), u"800x600");
  EXPECT_EQ(stringIn(handle, "x-UEFI-ns", 2), u"");  // the ID is reserved there, the text is not set
  // en-US received its text through NewString and the other language is skipped, so no SetString
  // remains to be done.
  EXPECT_EQ(journalCount("SetString"), 0u);
  EXPECT_TRUE(foundation->livePool().empty());
}

TEST_F(SupportRoutinesTest, NewStringIsCreatedOnceAndSetInTheOtherLanguages) {
  EFI_HII_HANDLE handle = publish(
      {stringImage("en-US", {u"English"}), stringImage("x-UEFI-ab", {u"x"}), stringImage("fr-FR", {u"Français"})});
  CHAR16 text[] = u"1024x768";
  EFI_STRING_ID id = SetStringAllLanguages(handle, 0, text);
  ASSERT_EQ(id, 2);
  EXPECT_EQ(journalCount("NewString"), 1u);
  EXPECT_EQ(journalCount("SetString"), 1u);
  EXPECT_EQ(stringIn(handle, "fr-FR", id), u"1024x768");
  CHAR16 changed[] = u"640x480";
  EXPECT_EQ(SetStringAllLanguages(handle, id, changed), id);
  EXPECT_EQ(journalCount("NewString"), 1u);
  EXPECT_EQ(stringIn(handle, "en-US", id), u"640x480");
}

TEST_F(SupportRoutinesTest, OnlyConfigurationLanguagesGiveNoString) {
  EFI_HII_HANDLE handle = publish({stringImage("x-UEFI-ns", {u"ns"})});
  CHAR16 text[] = u"800x600";
  // There is no language to create the string in, so the result is 0, which is not a valid string
  // ID.
  EXPECT_EQ(SetStringAllLanguages(handle, 0, text), 0);
  EXPECT_EQ(journalCount("NewString"), 0u);
  EXPECT_TRUE(foundation->livePool().empty());
}

TEST_F(SupportRoutinesTest, PublishingNoImagesLeavesTheDatabaseAlone) {
  // A length of 4 covers just the prefix, so this image holds no package.
  std::vector<uint8_t> empty = {4, 0, 0, 0};
  EXPECT_EQ(PublishPackageList(&kListGuid, driverHandle, static_cast<const PACKAGE_ARRAY *>(nullptr)), nullptr);
  EXPECT_EQ(PublishPackageList(&kListGuid, driverHandle, empty.data(), static_cast<const PACKAGE_ARRAY *>(nullptr)),
            nullptr);
  EXPECT_EQ(journalCount("NewPackageList"), 0u);
  EXPECT_TRUE(foundation->hii().handles().empty());
}

TEST_F(SupportRoutinesTest, PublishedListIs24BytesLongerThanItsPackages) {
  uint32_t formsImage;
  std::memcpy(&formsImage, PanelFormsImage(), 4);
  // The prefix counts itself: 174 bytes of forms package and 4 of prefix.
  EXPECT_EQ(formsImage, 178u);
  EFI_HII_HANDLE handle = publishPanelPackages();
  ASSERT_NE(handle, nullptr);
  size_t packages = 0;
  for (const Package &package : foundation->hii().list(handle)->packages) packages += package.size();
  // The list header takes 20 bytes, a 16-byte GUID and a 4-byte length, and the closing end
  // package takes 4.
  EXPECT_EQ(foundation->hii().exported(handle).size(), packages + 24);
  EXPECT_TRUE(foundation->livePool().empty());  // the database took its own copy
  WithdrawPackageList(handle);
  EXPECT_TRUE(foundation->hii().handles().empty());
}

TEST_F(SupportRoutinesTest, VariableIsReadIntoABufferOfExactlyItsSize) {
  uint64_t before = foundation->allocations();
  // Both outputs start with junk, so the checks below prove that a failed read clears them.
  VOID *value = reinterpret_cast<VOID *>(1);
  UINTN size = 99;
  CHAR16 name[] = u"PlatformConfig";
  EXPECT_EQ(ReadVariableAlloc(name, &kFormSetGuid, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
  // A variable that is not found must not cost an allocation.
  EXPECT_EQ(foundation->allocations(), before);

  store.set(u"PlatformConfig", guidBytes(&kFormSetGuid), 0x7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(ReadVariableAlloc(name, &kFormSetGuid, &value, &size), EFI_SUCCESS);
  ASSERT_EQ(size, 12u);
  ASSERT_EQ(foundation->livePool().size(), 1u);
  // The block is as large as the data, with no spare room: 12 bytes for 12 stored.
  EXPECT_EQ(foundation->livePool()[0].size, 12u);
  EXPECT_EQ(static_cast<UINT8 *>(value)[11], 12);
  // The buffer belongs to the caller, and TearDown does not look for leaks, so it is freed here.
  PoolFree(value);
}

TEST_F(SupportRoutinesTest, FreeingForeignMemoryHalts) {
  int local = 0;
  // A stack address was never handed out by the pool, so FreePool refuses it and the library's
  // check halts.
  AssertionReport report = expectHalt([&] { PoolFree(&local); });
  EXPECT_EQ(report.file, "Library/UefiMemoryAllocationLib/MemoryAllocationLib.cpp");
  EXPECT_EQ(report.expression, "!EFI_ERROR (Status)");
  EXPECT_EQ(foundation->badFrees().size(), 1u);
  // The stand-in saw the fault; clear it so that the fixture's own check passes.
  foundation.reset();
  // The library still points at the old system table, so no library call may follow in this test.
  foundation = std::make_unique<DxeFoundation>(machine, store);
}

TEST_F(SupportRoutinesTest, TokenWritesGoToSlot17OfTheProtocolBoundOnce) {
  // SetUp left mPcd null, so this first write has to find the protocol; the second must reuse the
  // same pointer.
  EXPECT_EQ(WriteConfigToken32(34, 1280), EFI_SUCCESS);
  PCD_ACCESS_PROTOCOL *bound = mPcd;
  EXPECT_EQ(bound, foundation->pcd().protocol());
  EXPECT_EQ(WriteConfigToken32(30, 1024), EFI_SUCCESS);
  EXPECT_EQ(mPcd, bound);
  EXPECT_EQ(foundation->pcd().value(34), 1280u);
  EXPECT_EQ(foundation->pcd().value(30), 1024u);
  foundation->pcd().defineToken(7, 1, 0);
  // The library returns the error to its caller and does not halt on it.
  EXPECT_EQ(WriteConfigToken32(7, 1), EFI_INVALID_PARAMETER);  // not a 32-bit token
}

}  // namespace
}  // namespace hearth::test
