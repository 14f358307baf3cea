// VARS.fd as the host makes it: the variables in their order, read back as the firmware reads them, and the
// machine that was current before is current again; a store written on goes on from its banks.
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

// The host writes the store as the firmware does: each write appended to the image's log, which goes on from
// where the image's ended; a unit that is not the store's size is refused.
TEST(FlashVariableImage, TheStoreIsWrittenAsTheFirmwareWritesItAndGoesOnFromTheImage) {
  Machine boot;
  boot.makeCurrent();
  VariableStore before;
  before.set(u"A", GuidBytes{1}, 7, {1});
  before.set(u"B", GuidBytes{1}, 7, {2});
  before.set(u"C", GuidBytes{1}, 7, {3});
  std::vector<uint8_t> image = flashVariableImage(before);
  FlashVariableStore unit(image);
  EXPECT_EQ(unit.image(), image);

  unit.set(u"B", GuidBytes{1}, 7, {});
  unit.set(u"C", GuidBytes{1}, 7, {3, 3});
  unit.set(u"D", GuidBytes{1}, 7, {4});
  EXPECT_EQ(&Machine::current(), &boot);
  VariableStore stored = unit.variables();
  std::vector<std::u16string> names;
  for (const Variable &v : stored.all()) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"C", u"D"}));
  EXPECT_EQ(unit.find(u"C", GuidBytes{1})->data, (std::vector<uint8_t>{3, 3}));
  // Two records (C's and D's) after the three that made the image, in the same bank; B's deletion is its state.
  FlashStore made(image);
  FlashStore written(unit.image());
  EXPECT_EQ(written.store.Sequence, made.store.Sequence);
  EXPECT_EQ(written.store.DataLength, made.store.DataLength + 2 * 40);
  std::vector<uint8_t> unchanged = unit.image();
  EXPECT_THROW(unit.set(u"Huge", GuidBytes{1}, 7, std::vector<uint8_t>(kBankSize, 1)), std::runtime_error);
  EXPECT_EQ(unit.image(), unchanged) << "a write that does not fit writes nothing";
  unit.clear();
  EXPECT_EQ(unit.image(), std::vector<uint8_t>(kStoreSize, 0xFF));
  EXPECT_TRUE(unit.variables().all().empty());
  EXPECT_THROW(FlashVariableStore(std::vector<uint8_t>(kStoreSize / 2, 0xFF)), std::runtime_error);
}

}  // namespace
}  // namespace hearth::test
