// The PlatformConfig variable of every stored size, seen through what start-up and the form make of it.
#include "PanelRig.h"

namespace hearth::test {
namespace {

// Runs one boot for each stored form of PlatformConfig and compares the token writes, the form's
// text and index, and the variable afterwards. A StoredCase pairs the stored bytes with the
// expected outcome, and the parameterised test stores them before start() because start-up is when
// the driver reads them. A separate test makes the read itself fail.
struct StoredCase {
  const char *name;
  std::vector<uint8_t> bytes;  // empty: no variable
  bool resolutionLoaded;
  uint32_t width, height;
  std::u16string shown;
};

std::vector<uint8_t> withTail(std::vector<uint8_t> bytes, std::vector<uint8_t> tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

class PlatformConfigTest : public PanelFixture, public ::testing::WithParamInterface<StoredCase> {};

// A short variable is zero-extended and does not count as a stored resolution; a long one is cut and does.
TEST_P(PlatformConfigTest, StoredSizeDecidesWhatIsLoaded) {
  const StoredCase &c = GetParam();
  if (!c.bytes.empty()) storeConfig(c.bytes);
  ASSERT_EQ(boot().start(), EFI_SUCCESS);

  std::vector<PcdWrite> expectedWrites;
  // The width goes to token 34 and then the height to token 30; without a loaded resolution there
  // must be no write at all.
  if (c.resolutionLoaded) expectedWrites = {{34, c.width, 4}, {30, c.height, 4}};
  const auto &writes = boot().foundation.pcd().writes();
  ASSERT_EQ(writes.size(), expectedWrites.size());
  for (size_t index = 0; index < writes.size(); ++index) {
    EXPECT_EQ(writes[index].token, expectedWrites[index].token);
    EXPECT_EQ(writes[index].value, expectedWrites[index].value);
  }
  PanelBoot::Extracted state = boot().extract();
  ASSERT_EQ(state.status, EFI_SUCCESS);
  EXPECT_EQ(state.text, c.shown);
  // A stored resolution sets the text but not the index, which stays 0.
  EXPECT_EQ(state.index, 0u);
  // Reading never rewrites the variable.
  const Variable *stored = store.find(u"PlatformConfig", guidBytes(&kPanelFormSetGuid));
  EXPECT_EQ(stored == nullptr ? std::vector<uint8_t>{} : stored->data, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlatformConfigTest,
                         ::testing::Values(StoredCase{"Absent", {}, false, 0, 0, u"Unset"},
                                           StoredCase{"FourBytes", {0x00, 0x04, 0x00, 0x00}, false, 0, 0, u"Unset"},
                                           StoredCase{"EightBytes", record(800, 600), true, 800, 600, u"800x600"},
                                           StoredCase{"TwelveBytes", withTail(record(1024, 768), {1, 2, 3, 4}), true,
                                                      1024, 768, u"1024x768"},
                                           StoredCase{"ZeroByZero", record(0, 0), true, 0, 0, u"0x0"}),
                         [](const auto &info) { return std::string(info.param.name); });

using PlatformConfigReadTest = PanelFixture;

TEST_F(PlatformConfigReadTest, UnreadableVariableIsAnErrorLineAndStartupGoesOn) {
  storeConfig(record(800, 600));
  // A variable is stored, so the error comes from the injected status and not from absence.
  boot().foundation.failCall(DxeService::GetVariable, EFI_DEVICE_ERROR);
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  EXPECT_NE(console->text().find("ExecutePlatformConfig: failed to load platform config: Device Error\r\n"),
            std::string::npos);
  EXPECT_TRUE(boot().foundation.pcd().writes().empty());
  // With no graphics output there is no mode list either, so the pool must be empty.
  EXPECT_TRUE(boot().foundation.livePool().empty());
}

}  // namespace
}  // namespace hearth::test
