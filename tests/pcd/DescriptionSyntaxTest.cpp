// The description's text format: every malformed text is refused with its line, its column and a reason; the
// forms a description may use are read as written.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "imagetools/Builder.h"
#include "imagetools/Description.h"
#include "imagetools/TomlReader.h"

namespace hearth::pcd {
namespace {

// Each test hands a text to the parser and checks what comes back. Refused texts go through one
// helper that turns the thrown DescriptionError into a plain record, so tables of cases can
// compare line, column and message. Accepted texts are parsed with parseToml alone and the
// resulting tree is walked value by value. The last test feeds randomly damaged copies of a real
// description through parsing and image building together.
struct Refusal {
  int line = 0, column = 0;
  std::string message;
};

Refusal refusal(const std::string &text) {
  try {
    parseDescription(text, "d.toml");
  } catch (const DescriptionError &error) {
    return {error.source.line, error.source.column, error.what()};
  }
  return {};
}

struct RefusalCase {
  // A std::string and not a C string, because one case holds a NUL byte: it is built with an
  // explicit length of 7, six characters of "a = 1\n" and then the NUL.
  std::string text;
  int line, column;
  const char *reason;
};

// The text is refused at line:column, with the reason in the message after "d.toml:line:column: ".
void expectRefusal(const std::string &text, int line, int column, const std::string &reason) {
  Refusal r = refusal(text);
  EXPECT_EQ(r.line, line) << text << ": " << r.message;
  EXPECT_EQ(r.column, column) << text << ": " << r.message;
  // The reason is only a fragment of the message, so the wording around it may change without
  // touching the table.
  EXPECT_NE(r.message.find(reason), std::string::npos) << text << ": " << r.message;
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(r.message.rfind("d.toml:" + std::to_string(line) + ":" + std::to_string(column) + ": ", 0), 0u)
      << r.message;
}

TEST(DescriptionSyntaxTest, MalformedTextIsRefusedWithItsPlace) {
  // A column names the offending character, or one past the last when the text ends too early: "a
  // = 1 2" is refused at 7, the second number, and "a =" at 4. Something left open is reported
  // where it was opened, so an unclosed string in "a = " gives 5. In a dotted key the place is
  // that of the part in conflict: the second a.b is refused at column 3, its b. The 65 brackets
  // after "a = " are refused at 4 + 65 = 69, so 64 levels still pass.
  const RefusalCase cases[] = {
      // Two and three bytes that stopped the whole tool inside the old parser's own assertions.
      {"[=", 1, 2, "expected a key"},
      {"s=[1,}", 1, 6, "expected a value"},
      {"[", 1, 2, "expected a key"},
      {"[[", 1, 3, "expected a key"},
      {"[a", 1, 3, "expected ] to close the header"},
      {"[[a]", 1, 5, "expected ]] to close the header"},
      {"[[a] ]", 1, 5, "expected ]]"},
      {"=", 1, 1, "expected a key"},
      {"a", 1, 2, "expected = after the key"},
      {"a =", 1, 4, "expected a value after ="},
      {"a = # nothing", 1, 5, "expected a value after ="},
      {"a = 1 2", 1, 7, "expected the end of the line after the value"},
      {"[a] b = 1", 1, 5, "expected the end of the line after the table header"},
      {"a = \"open", 1, 5, "not closed on its line"},
      {"a = \"open\nb = 1\"", 1, 5, "not closed on its line"},
      {"a = '''open", 1, 5, "not closed"},
      {"a = \"\"\"open\n", 1, 5, "not closed"},
      {"a = \"\\q\"", 1, 6, "unknown escape"},
      {"a = \"\\u12\"", 1, 6, "takes 4 hex digits"},
      {"a = \"\\uD800\"", 1, 6, "names no Unicode character"},
      {"a = \"\\U00110000\"", 1, 6, "names no Unicode character"},
      {"a = \"\\", 1, 6, "ends inside an escape"},
      {"a = [1, 2", 1, 5, "array opened here is not closed"},
      {"a = [1 2]", 1, 8, "expected , or ]"},
      {"a = [,]", 1, 6, "expected a value"},
      {"a = {b = 1", 1, 11, "expected , or }"},
      {"a = {b = 1\n}", 1, 11, "expected , or }"},
      {"a = 1.5", 1, 5, "floats have no place"},
      {"a = 1e3", 1, 5, "floats have no place"},
      {"a = inf", 1, 5, "floats have no place"},
      {"a = -nan", 1, 5, "floats have no place"},
      {"a = 1979-05-27", 1, 5, "dates and times"},
      {"a = 07:32:00", 1, 5, "dates and times"},
      {"a = 0777", 1, 5, "does not start with 0"},
      {"a = 1__0", 1, 5, "goes between two digits"},
      {"a = _1", 1, 5, "expected a value"},
      {"a = 1_", 1, 5, "goes between two digits"},
      {"a = 0x", 1, 5, "is not a number"},
      {"a = 0xG1", 1, 5, "is not a number"},
      {"a = 0b102", 1, 5, "is not a number"},
      {"a = -0x10", 1, 5, "a sign goes only before a decimal"},
      {"a = 9223372036854775808", 1, 5, "does not fit in 64 signed bits"},
      {"a = 0xFFFFFFFFFFFFFFFF", 1, 5, "does not fit in 64 signed bits"},
      {"a = tru", 1, 5, "expected a value"},
      {"a = 1\na = 2", 2, 1, "a is already defined at line 1, column 5"},
      {"a.b = 1\na.b = 2", 2, 3, "a.b is already defined"},
      {"a = 1\na.b = 2", 2, 1, "a is an integer already, not a table"},
      {"[a]\n[a]", 2, 1, "table [a] is already defined at line 1, column 1"},
      {"[[a]]\n[a]", 2, 2, "written [[a]]"},
      {"[a]\n[[a]]", 2, 3, "is a table already, not an array of tables"},
      {"a = [1]\n[[a]]", 2, 3, "is an array already, not an array of tables"},
      {"a = {b = 1}\n[a.c]", 2, 2, "was written inline and cannot be extended"},
      {"a = {b = 1}\na.c = 2", 2, 1, "was written inline"},
      {"a = 1\n[a.b]", 2, 2, "a is an integer already"},
      {"a\r = 1", 1, 2, "control character U+000D"},
      {"a = \"\x01\"", 1, 6, "control character U+0001"},
      {std::string("a = 1\n\0", 7), 2, 1, "control character U+0000"},
      {"a = \"\xC3\"", 1, 6, "not UTF-8 here (byte 0xC3)"},
      {"a = \"\xC0\x80\"", 1, 6, "not UTF-8"},
      {"a = \"\xED\xA0\x80\"", 1, 6, "not UTF-8"},
      {"# caf\xC3\xA9\n\xFF", 2, 1, "not UTF-8 here (byte 0xFF)"},
      {"name =\xC6\x98Hearth\"", 1, 7, "expected a value"},
      {std::string(65, '[') + "a", 1, 3, "expected a key"},
      {"a = " + std::string(65, '['), 1, 69, "nested more than 64 deep"},
      {"[" + std::string(64, 'a') + std::string(64 * 2, '.') + "]", 1, 67, "expected a key"},
  };
  for (const RefusalCase &c : cases) expectRefusal(c.text, c.line, c.column, c.reason);
}

TEST(DescriptionSyntaxTest, DeepKeysAreBounded) {
  std::string key = "a";
  // The key starts with one part and gains 64 more, making 65, one above the limit.
  for (int i = 0; i < 64; ++i) key += ".a";
  Refusal r = refusal("[" + key + "]");
  EXPECT_NE(r.message.find("a key of more than 64 parts"), std::string::npos) << r.message;
}

TEST(DescriptionSyntaxTest, TheFormsOfTheFormatAreReadAsWritten) {
  std::unique_ptr<TomlValue> root = parseToml(
      "# comment\r\n"
      "plain = 'C:\\path'  # literal\n"
      "escaped = \"tab\\t quote\\\" \\u00E9 \\U0001F600\"\n"
      "multi = \"\"\"\nfirst\n  second \\\n    joined\"\"\"\n"
      "raw = '''\nkeep \\n as is'''\n"
      "quotes = \"\"\"two \"\"\"\"\"\n"
      "numbers = [1_000, 0xDEAD_beef, 0o17, 0b101, -9223372036854775808, +7, 0,]\n"
      "nested = [[1, 2], [\n  3, # inside\n], []]\n"
      "inline = {a = 1, b.c = \"x\", \"quoted key\" = true}\n"
      "dotted.key = false\n"
      "[t . 'u']\n"
      "v = 1\n"
      "[[list]]\n"
      "w = 1\n"
      "  [[list.sub]]\n"
      "  x = 2\n"
      "[[list]]\n");
  EXPECT_EQ(root->get("plain")->text(), "C:\\path");
  EXPECT_EQ(root->get("escaped")->text(), "tab\t quote\" \xC3\xA9 \xF0\x9F\x98\x80");
  // The newline right after the opening quotes is dropped, and a backslash at a line's end removes
  // the newline and the indentation after it, while the two spaces before "second" stay.
  EXPECT_EQ(root->get("multi")->text(), "first\n  second joined");
  EXPECT_EQ(root->get("raw")->text(), "keep \\n as is");
  // Five quotes end this string: the last three close it and the two before them belong to the
  // text.
  EXPECT_EQ(root->get("quotes")->text(), "two \"\"");
  std::vector<int64_t> numbers;
  for (const auto &item : root->get("numbers")->items()) numbers.push_back(item->integer());
  // INT64_MIN is the edge case: its digits without the sign are refused as too large in the table
  // of malformed texts, so the sign has to count in the range check. The comma after the last 0
  // adds no eighth element.
  EXPECT_EQ(numbers, (std::vector<int64_t>{1000, 0xDEADBEEF, 15, 5, INT64_MIN, 7, 0}));
  const TomlValue *nested = root->get("nested");
  ASSERT_EQ(nested->items().size(), 3u);
  EXPECT_EQ(nested->items()[1]->items()[0]->integer(), 3);
  // An array's place is its opening bracket, here after the nine characters of "nested = ", even
  // though the array runs on over two more lines.
  EXPECT_EQ(nested->place().line, 12);
  EXPECT_EQ(nested->place().column, 10);
  const TomlValue *table = root->get("inline");
  EXPECT_EQ(table->get("b")->get("c")->text(), "x");
  EXPECT_TRUE(table->get("quoted key")->boolean());
  EXPECT_FALSE(root->get("dotted")->get("key")->boolean());
  EXPECT_EQ(root->get("t")->get("u")->get("v")->integer(), 1);
  const TomlValue *list = root->get("list");
  // The size is asserted, not merely expected, because both elements are indexed afterwards.
  ASSERT_EQ(list->items().size(), 2u);
  // [[list.sub]] attaches to the latest element of list, which at that point is the first. The
  // second [[list]] comes after it and stays empty.
  EXPECT_EQ(list->items()[0]->get("sub")->items()[0]->get("x")->integer(), 2);
  EXPECT_EQ(list->items()[1]->place().line, 23);
  EXPECT_EQ(list->items()[1]->members().size(), 0u);
}

// Mistakes of meaning name the place of the value or key they are about.
TEST(DescriptionSyntaxTest, MistakesOfMeaningNameTheirColumn) {
  // A wrong value is reported at the value and an unknown key at the key. The two spaces in "value
  // =  256" show that the column is that of the value itself: 10, not 9.
  const RefusalCase cases[] = {
      {"[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\nvalu = 1\n", 5, 1, "token A: unknown key \"valu\""},
      {"[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\nvalue =  256\n", 5, 10, "does not fit UINT8"},
      {"[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT8\"\nzero = 1\n", 5, 8, "zero must be true or false"},
      {"[[token]]\nnumber = 1\nname = \"A\"\nspace = 5\ntype = \"UINT8\"\n", 4, 9, "space must be a string"},
      {"[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT64\"\nvalue = \"-1\"\n", 5, 9,
       "value \"-1\" is not a number"},
      {"[[token]]\nnumber = 1\nname = \"A\"\ntype = \"UINT64\"\nvalue = \" 1\"\n", 5, 9,
       "value \" 1\" is not a number"},
      {"[space]\nname = \"S\"\n", 1, 1, "write [[space]]"},
      {"platform = 1\n", 1, 12, "[platform] is a table"},
      {"[platform]\nskus = 1\n", 2, 8, "skus must be an array"},
      {"[default-store]\nguid = \"22222222-3333-4444-5555-666666666666\"\n[[default-store.block]]\npatches = 1\n", 4,
       11, "patches must be an array"},
      {"token = [1]\n", 1, 10, "a token is a table"},
  };
  for (const RefusalCase &c : cases) expectRefusal(c.text, c.line, c.column, c.reason);
}

// Cuts and changes of the shipped description: each is a description or a refusal with a place, never anything else.
TEST(DescriptionSyntaxTest, MutatedDescriptionsAreReadOrRefused) {
  // Binary mode keeps the bytes as they are on disk, without newline translation.
  std::ifstream in(std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string original = buffer.str();
  static const char *kPieces[] = {"[",   "]",  "[[", "]]", "=",  "\"",   "'",    "{",      "}",
                                  ",",   "\n", "#",  "\\", "0x", "-",    ".",    "\"\"\"", "'''",
                                  "\\u", "\r", "\t", "_",  ":",  "\xff", "\xc3", "true",   "1e"};
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing round comes
  // back on the next run.
  std::mt19937 random(12);
  for (int round = 0; round < 3000; ++round) {
    std::string text = original;
    for (int edit = 0, edits = 1 + static_cast<int>(random() % 6); edit < edits; ++edit) {
      // The position may equal the size, so pieces can also be appended. Erasing or resizing there
      // changes nothing, and only the byte overwrite needs the bounds check. A text cut down to
      // nothing gives size 0 and position 0, which still works for further edits.
      size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0:
          if (at < text.size()) text[at] = static_cast<char>(random());
          break;
        case 1:
          text.erase(at, 1 + random() % 16);
          break;
        case 2:
          text.insert(at, kPieces[random() % std::size(kPieces)]);
          break;
        case 3:
          text.resize(at);
          break;
      }
    }
    try {
      // A mutated text that still parses goes on to the builder, so mistakes that show up only
      // while the image is laid out must also end in a DescriptionError.
      buildImage(parseDescription(text, "m.toml"));
    } catch (const DescriptionError &error) {
      ASSERT_GT(error.source.line, 0) << error.what() << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace hearth::pcd
