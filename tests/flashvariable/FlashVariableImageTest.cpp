// VARS.fd as the host makes it: the variables in their order, read back as the firmware reads them, and the
// machine that was current before is current again.
#include "machine/FlashVariableImage.h"

#include <gtest/gtest.h>

#include "FlashStoreFixture.h"

namespace hearth::test {
namespace {

TEST(FlashVariableImage, RoundTripsTheVariablesInTheirOrder) {
  Machine boot;
  boot.makeCurrent();
  VariableStore variables;
  variables.set(u"Timeout", GuidBytes{0x61, 0xDF, 0xE4, 0x8B}, 7, {5, 0});
  variables.set(u"PlatformConfig", GuidBytes{1, 2, 3}, 3, std::vector<uint8_t>(300, 0x5A));
  variables.set(u"BoardName", GuidBytes{9}, 1, {'Q', '3', '5', 0});
  std::vector<uint8_t> image = flashVariableImage(variables);
  EXPECT_EQ(&Machine::current(), &boot);
  ASSERT_EQ(image.size(), kStoreSize);

  VariableStore back = variablesFromFlashImage(image);
  ASSERT_EQ(back.all().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.all()[i].name, variables.all()[i].name);
    EXPECT_EQ(back.all()[i].vendor, variables.all()[i].vendor);
    EXPECT_EQ(back.all()[i].attributes, variables.all()[i].attributes);
    EXPECT_EQ(back.all()[i].data, variables.all()[i].data);
  }
  EXPECT_EQ(&Machine::current(), &boot);
  // The firmware's view of the same bytes, on a unit of the machine's own.
  FlashStore unit(image);
  EXPECT_EQ(unit.openStatus, EFI_SUCCESS);
  EXPECT_EQ(unit.all().size(), 3u);
}

TEST(FlashVariableImage, NoVariablesIsAnErasedUnitAndNoValidBankIsNoVariables) {
  EXPECT_EQ(flashVariableImage(VariableStore{}), std::vector<uint8_t>(kStoreSize, 0xFF));
  EXPECT_TRUE(variablesFromFlashImage(std::vector<uint8_t>(kStoreSize, 0)).all().empty());
  EXPECT_THROW(variablesFromFlashImage(std::vector<uint8_t>(kStoreSize / 2, 0xFF)), std::runtime_error);
  VariableStore tooMuch;
  tooMuch.set(u"Huge", GuidBytes{}, 7, std::vector<uint8_t>(kBankSize, 1));
  EXPECT_THROW(flashVariableImage(tooMuch), std::runtime_error);
}

}  // namespace
}  // namespace hearth::test
