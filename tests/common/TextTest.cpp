// Names and strings as reports carry them: a check that tells text from bytes, and a line form that keeps them.
#include <gtest/gtest.h>

#include "common/Text.h"

namespace hearth::text {
namespace {

// Two tables, one of byte strings and one of UTF-16 strings, are run through the validity checks
// and displayText. The UTF-16 rows also go through utf8 and back through utf16, which must give
// the same units even where the text is invalid.
TEST(TextTest, BytesAreTextOnlyWhenTheyAreStrictUtf8) {
  const struct {
    const char *what;
    // A row with a NUL inside needs the std::string constructor with a length, since a plain
    // literal would end at the NUL.
    std::string bytes;
    bool valid;
    // Undecodable bytes and control characters are shown as \x and two upper-case digits. A
    // backslash is doubled, so that a literal one can't be mistaken for the start of an escape.
    std::string shown;
  } cases[] = {
      {"ASCII", "TOKEN_TSEG_MEGABYTES", true, "TOKEN_TSEG_MEGABYTES"},
      {"two and four bytes", "caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a byte that starts nothing", "TOKEN_\xFFSEG", false, "TOKEN_\\xFFSEG"},
      {"a sequence cut short", "A\xE2\x82", false, "A\\xE2\\x82"},
      {"an overlong slash", "\xC0\xAF", false, "\\xC0\\xAF"},
      {"a surrogate in three bytes", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
      {"a stray continuation", "\x80x", false, "\\x80x"},
      {"controls and a backslash", std::string("a\nb\x1B[2J\\\x7F", 9), true, "a\\x0Ab\\x1B[2J\\\\\\x7F"},
      {"a NUL inside", std::string("a\0b", 3), true, "a\\x00b"},
      {"empty", "", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isUtf8(c.bytes), c.valid);
    EXPECT_EQ(displayText(c.bytes), c.shown);
  }
}

TEST(TextTest, EveryUtf16NameSurvivesUtf8AndShowsItsLoneSurrogates) {
  const struct {
    const char *what;
    // Some literals are split in two because a hex escape takes every hex digit after it: the B
    // would become part of \xD800.
    std::u16string units;
    bool valid;
    std::string shown;
  } cases[] = {
      {"a plain name", u"PlatformConfig", true, "PlatformConfig"},
      {"a pair", u"A\xD83D\xDE00", true, "A\xF0\x9F\x98\x80"},
      {"a lone high surrogate",
       u"A\xD800"
       u"B",
       false, "A\\uD800B"},
      {"a lone low surrogate first",
       u"\xDC00"
       u"A",
       false, "\\uDC00A"},
      {"a high surrogate last", u"A\xDBFF", false, "A\\uDBFF"},
      {"a pair the wrong way round", u"\xDC00\xD800", false, "\\uDC00\\uD800"},
      {"a backslash", u"a\\b", true, "a\\\\b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isUtf16(c.units), c.valid);
    EXPECT_EQ(displayText(c.units), c.shown);
    std::string bytes = utf8(c.units);
    EXPECT_EQ(isUtf8(bytes), c.valid) << "only a lone surrogate makes bytes that are not text";
    EXPECT_EQ(utf16(bytes), c.units);
  }
}

}  // namespace
}  // namespace hearth::text
