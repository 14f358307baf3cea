// VARS.fd as the host makes it: the variables in their order, read back as the firmware reads them, and the
// machine that was current before is current again; a store brought to new variables goes on from its banks.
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

// The host saves a state as the firmware would write it: only what changed, in place, on from the image's sequence;
// volatile variables stay out, and an image that already holds the variables is left as it is.
TEST(FlashVariableImage, AnUpdateWritesWhatChangedAndGoesOnFromTheImage) {
  VariableStore before;
  before.set(u"A", GuidBytes{1}, 7, {1});
  before.set(u"B", GuidBytes{1}, 7, {2});
  before.set(u"C", GuidBytes{1}, 7, {3});
  std::vector<uint8_t> image = flashVariableImage(before);
  EXPECT_EQ(updatedFlashVariableImage(image, before), image);

  VariableStore after = before;
  after.erase(u"B", GuidBytes{1});
  after.set(u"C", GuidBytes{1}, 7, {3, 3});
  after.set(u"Scratch", GuidBytes{1}, 6, {9});  // boot-time only
  after.set(u"D", GuidBytes{1}, 7, {4});
  std::vector<uint8_t> updated = updatedFlashVariableImage(image, after);
  VariableStore stored = variablesFromFlashImage(updated);
  std::vector<std::u16string> names;
  for (const Variable &v : stored.all()) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"C", u"D"}));
  EXPECT_EQ(stored.find(u"C", GuidBytes{1})->data, (std::vector<uint8_t>{3, 3}));
  // Three writes (B deleted, C replaced, D appended) after the three that made the image.
  uint32_t made = FlashStore(image).store.Sequence;
  EXPECT_EQ(FlashStore(updated).store.Sequence, made + 3);
  EXPECT_EQ(updatedFlashVariableImage(updated, after), updated);
  EXPECT_THROW(updatedFlashVariableImage(std::vector<uint8_t>(kStoreSize / 2, 0xFF), after), std::runtime_error);
}

}  // namespace
}  // namespace hearth::test
