// Hostile forms packages: every length, count and storage reference a driver hands the browser is checked, and a
// package that breaks one is refused as a whole.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>

#include "IfrBuilder.h"
#include "browser/SetupBrowser.h"

namespace hearth::test {
namespace {

// Feeds decodeFormsPackage() one valid package and a table of damaged ones, and expects
// std::invalid_argument for each damaged one. Many cases start from head(), which leaves the form
// set and the form open: closed() adds the two missing ENDs, while raw() takes the opcodes as they
// are, so a case that uses raw() has to balance its scopes itself or break them on purpose. The
// valid package shows that the shared parts decode.
const EFI_GUID kSetGuid = {0x5EED0101, 0x1, 0x2, {0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA}};
const EFI_GUID kStoreGuid = {0x5EED0102, 0x1, 0x2, {0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA}};

// A form set with an 8-byte varstore 1, opened up to its form; the body of the form follows.
Ifr head() {
  Ifr ifr;
  ifr.formSet(kSetGuid, 1, 2).varStore(1, kStoreGuid, 8, "Store").form(1, 3);
  return ifr;
}

// Varstore 1 has 8 bytes, so offsets 0 to 7 fit this one-byte question and 8 does not. The END is
// included, so the caller is back at form level.
Ifr &oneOfWithOption(Ifr &ifr, EFI_QUESTION_ID id = 10, uint16_t offset = 0) {
  return ifr.oneOf(id, 1, offset, 0, 4).option(8, EFI_IFR_TYPE_NUM_SIZE_8, 1, 1).end();
}

// Takes the builder by value, so the two ENDs (form, then form set) go onto a copy and the
// caller's builder stays open.
std::vector<uint8_t> closed(Ifr ifr) { return ifr.end().end().package(); }

std::vector<uint8_t> valid() {
  Ifr ifr = head();
  oneOfWithOption(ifr);
  // Three characters of two bytes from offset 2 end exactly at 2 + 6 = 8, the varstore's size; a
  // fourth would pass it. Each END closes its question's scope, so the action is not nested in the
  // string.
  ifr.string(11, 1, 2, 0, 3, 5).end().action(12, EFI_IFR_FLAG_CALLBACK, 6, 0).end();
  return closed(ifr);
}

// The package with its 24-bit length replaced.
std::vector<uint8_t> withLength(std::vector<uint8_t> package, uint32_t length) {
  uint32_t header = (uint32_t{EFI_HII_PACKAGE_FORMS} << 24) | length;
  std::memcpy(package.data(), &header, 4);
  return package;
}

// The opcodes of an Ifr wrapped as a package without any further checking.
std::vector<uint8_t> raw(const Ifr &ifr) { return ifr.package(); }

std::vector<uint8_t> guidAnd(const EFI_GUID &guid, std::vector<uint8_t> tail) {
  std::vector<uint8_t> body = Ifr::guidBytes(guid);
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// The package is held as a function, so it is built when its test runs and not when the table is
// registered.
struct Hostile {
  const char *name;
  std::function<std::vector<uint8_t>()> package;
};

void PrintTo(const Hostile &c, std::ostream *out) { *out << c.name; }

class HostilePackageTest : public ::testing::TestWithParam<Hostile> {};

TEST(IfrDecoderTest, TheWellFormedPackageDecodes) {
  std::vector<BrowserFormSet> sets = decodeFormsPackage(valid());
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].forms.size(), 1u);
  const std::vector<BrowserStatement> &statements = sets[0].forms[0].statements;
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].width, 1u);
  EXPECT_EQ(statements[0].options.size(), 1u);
  EXPECT_EQ(statements[1].width, 6u);
  EXPECT_EQ(statements[1].offset, 2u);
  EXPECT_EQ(statements[2].questionConfig, 0u);
  EXPECT_EQ(sets[0].varStores[0].name, "Store");
}

TEST_P(HostilePackageTest, IsRefused) {
  // Built outside EXPECT_THROW, so an exception from the builder fails the test and does not count
  // as a refusal.
  std::vector<uint8_t> package = GetParam().package();
  EXPECT_THROW(decodeFormsPackage(package), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, HostilePackageTest,
    ::testing::Values(
        // The package frame.
        Hostile{"ThreeBytes",
                [] {
                  return std::vector<uint8_t>{0x03, 0x00, 0x00};
                }},
        Hostile{"LengthBeyondItsBytes", [] { return withLength(valid(), static_cast<uint32_t>(valid().size() + 1)); }},
        Hostile{"LengthShortOfItsBytes", [] { return withLength(valid(), static_cast<uint32_t>(valid().size() - 1)); }},
        Hostile{"StringsPackage",
                [] {
                  std::vector<uint8_t> package = valid();
                  package[3] = EFI_HII_PACKAGE_STRINGS;
                  return package;
                }},
        // Opcode lengths.
        Hostile{"OneByteLeft",
                [] {
                  Ifr ifr = head();
                  ifr.end().end();
                  std::vector<uint8_t> package = ifr.package();
                  package.push_back(EFI_IFR_END_OP);
                  // The length is raised to cover the extra byte; otherwise the package would be
                  // refused for its length before the lone opcode byte matters.
                  return withLength(package, static_cast<uint32_t>(package.size()));
                }},
        Hostile{"ZeroLengthOpcode",
                [] {
                  // After the four header bytes, byte 4 is the form set's opcode and byte 5 its
                  // length. A walk that advanced by a length of 0 would never leave this opcode.
                  std::vector<uint8_t> package = valid();
                  package[5] = 0x80;  // the form set's length byte, scope kept
                  return package;
                }},
        Hostile{"OneByteOpcode",
                [] {
                  std::vector<uint8_t> package = valid();
                  package[5] = 0x81;
                  return package;
                }},
        Hostile{"OpcodePastTheEnd",
                [] {
                  std::vector<uint8_t> package = valid();
                  package[package.size() - 1] = 0x03;  // the last END claims a byte that is not there
                  return package;
                }},
        // Scopes.
        Hostile{"EndWithoutAScope", [] { return raw(head().end().end().end().end()); }},
        Hostile{"EndThatOpensAScope", [] { return raw(head().end().op(EFI_IFR_END_OP, {}, true).end()); }},
        Hostile{"FormNeverClosed", [] { return raw(head().end()); }},
        Hostile{"FormInsideAForm", [] { return closed(head().form(2, 3).end()); }},
        Hostile{"FormSetInsideAFormSet", [] { return raw(head().end().formSet(kSetGuid, 1, 2).end().end()); }},
        // Fields the opcodes are too short for.
        Hostile{"FormSetShortOfItsClassGuids",
                [] {
                  Ifr ifr;
                  // Title 1, help 2, then a count of 3 class GUIDs with none behind it: 48 bytes
                  // are announced and absent.
                  ifr.op(EFI_IFR_FORM_SET_OP, guidAnd(kSetGuid, {1, 0, 2, 0, 3}), true).end();
                  return ifr.package();
                }},
        Hostile{"VarStoreShortOfItsSize",
                [] {
                  Ifr ifr;
                  ifr.formSet(kSetGuid, 1, 2).op(EFI_IFR_VARSTORE_OP, guidAnd(kStoreGuid, {1, 0, 8})).end();
                  return ifr.package();
                }},
        Hostile{
            "VarStoreNameUnterminated",
            [] {
              Ifr ifr;
              // The size is complete, but the name runs to the opcode's last byte with no
              // terminating zero, so reading on would enter the END that follows.
              ifr.formSet(kSetGuid, 1, 2).op(EFI_IFR_VARSTORE_OP, guidAnd(kStoreGuid, {1, 0, 8, 0, 'S', 't'})).end();
              return ifr.package();
            }},
        Hostile{"QuestionShortOfItsHeader",
                [] {
                  // Seven of the eleven header bytes: prompt, help, id and half of the varstore
                  // id.
                  return closed(head().op(EFI_IFR_ONE_OF_OP, {4, 0, 4, 0, 10, 0, 1}, true).end());
                }},
        Hostile{"OptionShortOfItsValue",
                [] {
                  Ifr ifr = head();
                  // The one-of is two bytes wide as well, so the option's type agrees with it and
                  // only the second value byte is missing.
                  ifr.oneOf(10, 1, 0, 0, 4, EFI_IFR_NUMERIC_SIZE_2).option(8, EFI_IFR_TYPE_NUM_SIZE_16, 1, 1).end();
                  return closed(ifr);
                }},
        // Storage references.
        Hostile{"VarStoreIdZero",
                [] {
                  Ifr ifr;
                  ifr.formSet(kSetGuid, 1, 2).varStore(0, kStoreGuid, 8, "Store").end();
                  return ifr.package();
                }},
        Hostile{"TwoVarStoresOneId", [] { return closed(head().varStore(1, kStoreGuid, 4, "Other")); }},
        Hostile{"EfiVarStoreReusingAnId",
                [] {
                  // In this opcode the id comes first, not after a GUID, so the bytes {1, 0} name
                  // id 1, which head() has already declared.
                  return closed(head().op(EFI_IFR_VARSTORE_EFI_OP, {1, 0}));
                }},
        Hostile{"QuestionOnAnUndeclaredVarStore",
                [] {
                  Ifr ifr = head();
                  ifr.oneOf(10, 2, 0, 0, 4).end();
                  return closed(ifr);
                }},
        Hostile{"OneOfAtTheVarStoreEnd",
                [] {
                  Ifr ifr = head();
                  oneOfWithOption(ifr, 10, 8);
                  return closed(ifr);
                }},
        Hostile{"WideOneOfAcrossTheVarStoreEnd",
                [] {
                  Ifr ifr = head();
                  // Starts inside the store but ends at 6 + 4 = 10, past its 8 bytes, so a check
                  // of the offset alone would let it through.
                  ifr.oneOf(10, 1, 6, 0, 4, EFI_IFR_NUMERIC_SIZE_4).end();
                  return closed(ifr);
                }},
        Hostile{"OffsetThatWrapsIn16Bits",
                [] {
                  Ifr ifr = head();
                  // 0xFFFF + 2 is 0x10001; cut to 16 bits it becomes 1, which would look well
                  // inside 8 bytes. The end has to be computed in a wider type.
                  ifr.oneOf(10, 1, 0xFFFF, 0, 4, EFI_IFR_NUMERIC_SIZE_2).end();
                  return closed(ifr);
                }},
        Hostile{"StringLongerThanTheVarStore", [] { return closed(head().string(11, 1, 2, 0, 4, 5).end()); }},
        Hostile{"StringOf255CharactersInEightBytes", [] { return closed(head().string(11, 1, 0, 0, 255, 5).end()); }},
        // Questions and options.
        Hostile{"QuestionWithoutAnId", [] { return closed(head().action(0, 0, 6, 0).end()); }},
        Hostile{"TwoQuestionsOneId", [] { return closed(head().action(12, 0, 6, 0).end().action(12, 0, 7, 0).end()); }},
        Hostile{"OptionWiderThanItsQuestion",
                [] {
                  Ifr ifr = head();
                  ifr.oneOf(10, 1, 0, 0, 4).option(8, EFI_IFR_TYPE_NUM_SIZE_32, 1, 4).end();
                  return closed(ifr);
                }},
        Hostile{"OptionOfAStringType",
                [] {
                  Ifr ifr = head();
                  ifr.oneOf(10, 1, 0, 0, 4).option(8, EFI_IFR_TYPE_STRING, 1, 2).end();
                  return closed(ifr);
                }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hearth::test
