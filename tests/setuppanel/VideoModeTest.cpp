// The video mode list: one option per mode of the first usable GOP, inserted after the form's label once.
#include "PanelRig.h"

namespace hearth::test {
namespace {

// Reads question 2 back out of the published forms package and compares its options with the modes
// of the installed graphics outputs. question2() walks the opcodes from kLabelEnd and looks up the
// option texts in the string package, while optionsOf() builds the expected list with values
// counting from 0. The tests install outputs before or after start(), make a query or an insertion
// step fail, and also check whether the event is still open and which mode list the driver keeps.
constexpr size_t kLabelEnd = 136;  // package offset right after the label: where question 2 goes

// The value is the mode's position in the list, so it tells equal texts apart.
struct Option {
  std::u16string text;
  uint32_t value;
};

class VideoModeTest : public PanelFixture {
 protected:
  // The options of question 2 as the form holds them, or nothing when the question is absent.
  std::optional<std::vector<Option>> question2() {
    std::vector<uint8_t> package = boot().formsPackage();
    if (package.size() <= kLabelEnd || package[kLabelEnd] != EFI_IFR_ONE_OF_OP) return std::nullopt;
    // The string package is published ahead of the forms, so it is the first in the list.
    StringTable strings = decodeStringPackage(boot().foundation.hii().list(boot().formHandle())->packages[0]);
    std::vector<Option> options;
    // The low 7 bits of the second byte are the opcode's length and the top bit opens a scope.
    // 0x9A gives 26, so the first option is at 136 + 26 = 162.
    size_t offset = kLabelEnd + (package[kLabelEnd + 1] & 0x7F);
    // The options end at the first opcode of another kind, normally the END that closes the
    // question's scope.
    while (package[offset] == EFI_IFR_ONE_OF_OPTION_OP) {
      // An option holds its string ID in bytes 2 and 3 and its value from byte 6, after one byte
      // of flags and one of type.
      uint16_t id = static_cast<uint16_t>(package[offset + 2] | (package[offset + 3] << 8));
      uint32_t value;
      std::memcpy(&value, package.data() + offset + 6, 4);
      options.push_back({strings.strings.at(id), value});
      offset += package[offset + 1] & 0x7F;
    }
    return options;
  }
  static std::vector<Option> optionsOf(std::vector<std::u16string> texts) {
    std::vector<Option> options;
    for (uint32_t index = 0; index < texts.size(); ++index) options.push_back({texts[index], index});
    return options;
  }
};

// Comparing the optional vectors in EXPECT_EQ comes down to this.
bool operator==(const Option &a, const Option &b) { return a.text == b.text && a.value == b.value; }

TEST_F(VideoModeTest, ThreeModesBecomeThreeOptionsRightAfterTheLabel) {
  boot().foundation.installGraphicsOutput({{640, 480}, {800, 600}, {1024, 768}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_EQ(question2(), optionsOf({u"640x480", u"800x600", u"1024x768"}));

  std::vector<uint8_t> package = boot().formsPackage();
  // Prompt 7, help 8, question 2 and varstore 1, then offset 0x20 = 32, the place where extract()
  // reads the index. The 0x02 near the end selects 4-byte values, so minimum, maximum and step
  // fill the last 12 bytes.
  const std::vector<uint8_t> oneOf = {0x05, 0x9A, 0x07, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00,
                                      0x02, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(std::vector<uint8_t>(package.begin() + kLabelEnd, package.begin() + kLabelEnd + 26), oneOf);
  // Three options of 10 bytes follow the 26-byte question, so its END is at 136 + 26 + 30 = 192
  // and the next opcode is two bytes later.
  size_t end = kLabelEnd + 26 + 3 * 10;
  EXPECT_EQ(package[end], EFI_IFR_END_OP);
  EXPECT_EQ(package[end + 2], EFI_IFR_ACTION_OP);  // the first action follows the inserted question
  EXPECT_EQ(package.size(), 174u + 26 + 30 + 2);
  // The package header's 24-bit length has to grow with the insertion: 174 + 26 + 30 + 2 = 232.
  EXPECT_EQ(package[0] | (package[1] << 8) | (package[2] << 16), static_cast<int>(package.size()));
}

TEST_F(VideoModeTest, EqualModesGiveEqualTextsAndDifferentValues) {
  boot().foundation.installGraphicsOutput({{800, 600}, {800, 600}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_EQ(question2(), optionsOf({u"800x600", u"800x600"}));
}

TEST_F(VideoModeTest, LongResolutionTextIsCutToFifteenCharacters) {
  boot().foundation.installGraphicsOutput({{123456789, 1234567}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // The full text would have 17 characters; 9 digits, the x and 5 more digits make the 15 that are
  // kept.
  EXPECT_EQ(question2(), optionsOf({u"123456789x12345"}));
}

TEST_F(VideoModeTest, FirstGopWhoseQueryModeFailsIsSkippedForAnInstalledSecond) {
  GraphicsOutput &broken = boot().foundation.installGraphicsOutput({{640, 480}, {800, 600}});
  // Mode 0 can still be read and mode 1 fails, so the driver has a half-filled list to give up.
  broken.failQueryMode(1, EFI_DEVICE_ERROR);
  boot().foundation.installGraphicsOutput({{1280, 1024}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_EQ(question2(), optionsOf({u"1280x1024"}));
  // One query for mode 0 and one for the failing mode 1; the instance is not tried again.
  EXPECT_EQ(broken.queries(), 2u);
  // The mode list of the second instance is all the driver keeps.
  ASSERT_EQ(boot().foundation.livePoolOf("SetupPanel").size(), 1u);
  // A single mode takes 8 bytes, so the list of the broken instance, with two modes, is not the
  // one kept.
  EXPECT_EQ(boot().foundation.livePoolOf("SetupPanel")[0].size, 8u);
}

struct InsertFailureCase {
  const char *name;
  DxeService service;
};

class InsertFailureTest : public VideoModeTest, public ::testing::WithParamInterface<InsertFailureCase> {};

// A list that cannot be placed in the form is dropped and the next installed instance is tried in the same run.
TEST_P(InsertFailureTest, FailedInsertionFreesTheListAndTriesTheNextInstance) {
  boot().foundation.installGraphicsOutput({{640, 480}, {800, 600}});
  boot().foundation.installGraphicsOutput({{1280, 1024}});
  // The failure hits one call, so it spoils the first instance and leaves the second to succeed.
  boot().foundation.failCall(GetParam().service, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // No option of the first instance may remain in the form.
  EXPECT_EQ(question2(), optionsOf({u"1280x1024"}));
  EXPECT_EQ(boot().foundation.openEvents(), 0u);
  ASSERT_EQ(boot().foundation.livePoolOf("SetupPanel").size(), 1u);
  EXPECT_EQ(boot().foundation.livePoolOf("SetupPanel")[0].size, 8u);
}

INSTANTIATE_TEST_SUITE_P(Steps, InsertFailureTest,
                         ::testing::Values(InsertFailureCase{"StringCreation", DxeService::NewString},
                                           InsertFailureCase{"Export", DxeService::ExportPackageLists},
                                           InsertFailureCase{"FormUpdate", DxeService::UpdatePackageList}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoModeTest, WithoutGopTheFormKeepsItsPackageAndTheEventStaysArmed) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_FALSE(question2());
  EXPECT_EQ(boot().formsPackage().size(), 174u);
  // The open event and its registration are what let a graphics output installed later still reach
  // the form.
  EXPECT_EQ(boot().foundation.openEvents(), 1u);
  EXPECT_EQ(boot().foundation.protocolNotifications(), 1u);
  EXPECT_TRUE(boot().foundation.livePoolOf("SetupPanel").empty());
}

TEST_F(VideoModeTest, GopInstalledAfterStartupPopulatesTheFormAndDisarms) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // Installing the output signals the event, so the form is already filled when this call returns.
  boot().foundation.installGraphicsOutput({{1024, 768}, {1920, 1080}});
  EXPECT_EQ(question2(), optionsOf({u"1024x768", u"1920x1080"}));
  EXPECT_EQ(boot().foundation.openEvents(), 0u);
  EXPECT_EQ(boot().foundation.protocolNotifications(), 0u);
}

TEST_F(VideoModeTest, SecondGopChangesNothing) {
  boot().foundation.installGraphicsOutput({{640, 480}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // The exported bytes include the string packages, so a stray new string would show up as well as
  // a changed form.
  std::vector<uint8_t> before = boot().foundation.hii().exported(boot().formHandle());
  GraphicsOutput &later = boot().foundation.installGraphicsOutput({{800, 600}, {1024, 768}});
  EXPECT_EQ(boot().foundation.hii().exported(boot().formHandle()), before);
  // The event is closed by now, so the later output is not even queried.
  EXPECT_EQ(later.queries(), 0u);
}

TEST_F(VideoModeTest, GopWithoutModesIsPassedOver) {
  boot().foundation.installGraphicsOutput({});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_FALSE(question2());
  // An output without modes does not count as usable, so the driver keeps waiting.
  EXPECT_EQ(boot().foundation.openEvents(), 1u);
  // This installation sets off another search, which now finds an instance with a mode.
  boot().foundation.installGraphicsOutput({{800, 600}});
  EXPECT_EQ(question2(), optionsOf({u"800x600"}));
}

}  // namespace
}  // namespace hearth::test
