// The two packages as SetupPanel publishes them: the forms package byte for byte, the strings and the framing.
#include <cstring>

#include "PanelRig.h"

namespace hearth::test {
namespace {

// Starts the panel driver and examines the packages it published. The forms package is compared
// with a table of opcodes written as hex text, which the helper here turns into bytes two digits
// at a time, skipping spaces. It is then walked opcode by opcode to check its nesting. The string
// package is checked for its header, language and texts, and the exported list for its GUID, end
// marker and owner.
std::vector<uint8_t> hexBytes(const char *text) {
  std::vector<uint8_t> bytes;
  for (const char *at = text; *at != 0;) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(at, 2), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

// The base SetUp has to run first, since boot() is used right after it. If the start fails here,
// the test body is skipped.
class FormPackageTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    ASSERT_EQ(boot().start(), EFI_SUCCESS);
  }
};

TEST_F(FormPackageTest, FormsPackageMatchesTheTableByteForByte) {
  std::vector<uint8_t> expected = hexBytes("AE 00 00 02");
  for (const char *op :
       {"0E A7 1C C5 35 72 80 0C AB 4C 87 AC 3B 08 4A 63 04 B1 02 00 03 00 01 71 99 03 93 45 85 04 4B B4 5E 32 EB 83 "
        "26 04 0E",
        "5C 06 00 00 00 00", "5C 06 00 00 01 00",
        "24 24 1C C5 35 72 80 0C AB 4C 87 AC 3B 08 4A 63 04 B1 01 00 24 00 4D 61 69 6E 46 6F 72 6D 53 74 61 74 65 00",
        "01 86 01 00 04 00", "1C 90 05 00 06 00 01 00 01 00 00 00 01 00 10 00", "29 02",
        "5F 15 35 17 0B 0F A0 87 93 41 B2 66 53 8C 38 AF 48 CE 00 01 00",
        "0C 8F 09 00 09 00 03 00 00 00 FF FF 04 00 00", "29 02", "0C 8F 0A 00 0A 00 04 00 00 00 FF FF 04 00 00",
        "29 02", "29 02", "29 02"}) {
    std::vector<uint8_t> bytes = hexBytes(op);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(boot().formsPackage(), expected);
}

TEST_F(FormPackageTest, OpcodeWalkEndsAt174WithEveryScopeClosedInReverseOrder) {
  std::vector<uint8_t> package = boot().formsPackage();
  std::vector<uint8_t> open;
  std::vector<uint8_t> closedOrder;
  // Skips the four-byte package header.
  size_t offset = 4;
  while (offset < package.size()) {
    uint8_t length = package[offset + 1] & 0x7F;
    // A length of zero would keep the walk on the same opcode for ever.
    ASSERT_GT(length, 0u);
    if (package[offset] == EFI_IFR_END_OP) {
      ASSERT_FALSE(open.empty());
      // An end opcode closes the scope opened most recently, so popping a stack records the order
      // of closing.
      closedOrder.push_back(open.back());
      open.pop_back();
    }
    // Done after the end handling; the end opcodes here are 29 02, without the scope bit, so they
    // open nothing.
    if (package[offset + 1] & 0x80) open.push_back(package[offset]);
    offset += length;
  }
  EXPECT_EQ(offset, 174u);
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(closedOrder, (std::vector<uint8_t>{EFI_IFR_STRING_OP, EFI_IFR_ACTION_OP, EFI_IFR_ACTION_OP, EFI_IFR_FORM_OP,
                                               EFI_IFR_FORM_SET_OP}));
}

TEST_F(FormPackageTest, StringPackageHoldsTheTenStringsInEnUs) {
  const PackageList *list = boot().foundation.hii().list(boot().formHandle());
  ASSERT_EQ(list->packages.size(), 2u);
  const Package &strings = list->packages[0];
  ASSERT_EQ(packageType(strings), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(packageType(list->packages[1]), EFI_HII_PACKAGE_FORMS);

  uint32_t headerSize, infoOffset;
  std::memcpy(&headerSize, strings.data() + 4, 4);
  std::memcpy(&infoOffset, strings.data() + 8, 4);
  EXPECT_EQ(headerSize, 52u);
  EXPECT_EQ(infoOffset, 52u);
  EXPECT_TRUE(std::all_of(strings.begin() + 12, strings.begin() + 44, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(strings[44] | (strings[45] << 8), 1);  // the language name is string 1
  EXPECT_EQ(stringPackageLanguage(strings), "en-US");
  EXPECT_EQ(strings.back(), EFI_HII_SIBT_END);

  StringTable table = decodeStringPackage(strings);
  const std::vector<std::u16string> expected = {
      u"English",
      u"Hearth Platform Configuration",
      u"Change various Hearth platform settings.",
      u"Hearth Settings",
      u"Preferred Resolution at Next Boot",
      u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid (hence "
      u"ignored) wrt. the video RAM size.",
      u"Change Preferred Resolution for Next Boot",
      u"You can specify a new preference for the Graphics Console here. The list is filtered against the video RAM "
      u"size.",
      u"Commit Changes and Exit",
      u"Discard Changes and Exit"};
  ASSERT_EQ(table.strings.size(), expected.size());
  for (size_t id = 1; id <= expected.size(); ++id)
    EXPECT_EQ(table.strings.at(static_cast<uint16_t>(id)), expected[id - 1]);

  // Every block is a single UCS-2 string: the package is exactly the header, ten blocks and the end block.
  size_t size = 52 + 1;
  for (const std::u16string &text : expected) size += 1 + 2 * (text.size() + 1);
  EXPECT_EQ(strings.size(), size);
}

TEST_F(FormPackageTest, ListIsPublishedUnderTheModuleGuidForTheDriverHandle) {
  std::vector<uint8_t> exported = boot().foundation.hii().exported(boot().formHandle());
  EXPECT_EQ(std::memcmp(exported.data(), &kPanelModuleGuid, 16), 0);
  // The list closes with an end package that is nothing but a header: length 4, type 0xDF.
  const uint8_t end[] = {0x04, 0x00, 0x00, 0xDF};
  EXPECT_EQ(std::memcmp(exported.data() + exported.size() - 4, end, 4), 0);
  EXPECT_EQ(boot().foundation.hii().list(boot().formHandle())->driverHandle, boot().image);
}

}  // namespace
}  // namespace hearth::test
