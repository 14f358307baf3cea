// The report reader on text it must take and on text it must refuse: every cut, every malformed number, line and
// section is a ReportError naming the line, never a half-read report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hearth/format/Json.h"
#include "hearth/report/ReportJson.h"
#include "hearth/report/ReportReader.h"

namespace hearth::cli {
namespace {

// Each byte becomes two digits, high nibble first, so 0x1C gives "1C". The table is upper case
// because the reader refuses lower-case hex, as the "2a" length case below shows.
std::string hexOf(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Cuts the bytes into lines of 32, which is 64 digits, with whatever remains on a shorter last
// line. Forty bytes give one line of 64 digits and one of 16. An empty vector gives no line at
// all, which matches a section whose length is 0.
std::vector<std::string> dataLines(const std::vector<uint8_t> &bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size(); at += 32) {
    // The minimum keeps the end iterator inside the vector on the last line: with 40 bytes and at
    // = 32 the slice is 32 to 40, not 32 to 64.
    lines.push_back("data " +
                    hexOf(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + std::min(at + 32, bytes.size()))));
  }
  return lines;
}

// The step of 7 is odd, so values do not repeat within 256 bytes and a lost, doubled or shifted
// byte breaks the comparison. The cast wraps: index 36 gives 252 and index 37 gives 259 - 256 = 3.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

// A report with something in every section: 40 bytes of HOB list (a full data line and a short one), two PPIs,
// 3 bytes of database, a Q35 with two registers, a two-entry SMRAM map, a present and an absent token.
std::vector<std::string> validLines() {
  // Numbers in the report are hex, so the 28 here is the 40 bytes that counting(40) supplies. The
  // positions in this vector matter: the refusal cases below replace lines by index, so adding or
  // moving a line here means renumbering them. The two data lines land at 2 and 3, "ppis 2" at 4
  // and "end" at 19.
  std::vector<std::string> lines = {"HEARTH-REPORT 1", "hob-list 28"};
  for (const std::string &line : dataLines(counting(40))) lines.push_back(line);
  for (const char *line :
       {"ppis 2", "ppi 06E81C58-4AD7-44BC-8390-F10265F72480", "ppi 605EA650-C65C-42E1-BA80-91A52AB618C6", "database 3",
        "data 0A0B0C", "host-bridge 29C0 2", "register 2 2 29C0", "register 9E 1 3F", "smram-map 0 0 1 2",
        "descriptor 7F000000 7F000000 1000 1A", "descriptor 7F001000 7F001000 FFF000 A", "tpm-tokens 2", "token C 1",
        "data 02", "token 9 absent", "end"}) {
    lines.push_back(line);
  }
  return lines;
}

// The ending follows the last line too, which the reader insists on: an "end" without its line
// feed counts as a cut report. No lines give an empty text.
std::string join(const std::vector<std::string> &lines, const std::string &ending = "\n") {
  std::string text;
  for (const std::string &line : lines) text += line + ending;
  return text;
}

TEST(ReportReader, ReadsEverySectionOfAReport) {
  PeiReportData r = readReport(join(validLines()));
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.hobList, counting(40));
  ASSERT_TRUE(r.ppis.has_value());
  ASSERT_EQ(r.ppis->size(), 2u);
  // The first three GUID fields are stored little-endian, so 06E81C58 begins with 0x58 in memory.
  // The last eight bytes keep the order of the text, which is why byte 15 is 0x80, the final pair.
  EXPECT_EQ((*r.ppis)[0][0], 0x58) << "Data1 in memory order";
  EXPECT_EQ((*r.ppis)[0][15], 0x80);
  EXPECT_EQ(r.database, (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(r.hostBridgeDeviceId, 0x29C0);
  ASSERT_EQ(r.hostBridge.size(), 2u);
  EXPECT_EQ(r.hostBridge[1].offset, 0x9E);
  EXPECT_EQ(r.hostBridge[1].width, 1u);
  EXPECT_EQ(r.hostBridge[1].value, 0x3Fu);
  ASSERT_TRUE(r.smramMap.has_value());
  // The map line "0 0 1 2" reads as status, lock, open and descriptor count, so this map is
  // unlocked, open and followed by two descriptor lines.
  EXPECT_FALSE(r.smramMap->lockState);
  EXPECT_TRUE(r.smramMap->openState);
  ASSERT_EQ(r.smramMap->descriptors.size(), 2u);
  EXPECT_EQ(r.smramMap->descriptors[1].physicalSize, 0xFFF000u);
  EXPECT_EQ(r.smramMap->descriptors[1].regionState, 0xAu);
  ASSERT_EQ(r.tpmTokens.size(), 2u);
  // Token numbers are hex as well: "token C 1" is token 12 with one byte of data on the next line.
  // "token 9 absent" has no data line and leaves the optional empty, which keeps it apart from a
  // token whose value has no bytes.
  EXPECT_EQ(r.tpmTokens[0].number, 12u);
  EXPECT_EQ(r.tpmTokens[0].value, (std::vector<uint8_t>{2}));
  EXPECT_FALSE(r.tpmTokens[1].value.has_value());
}

TEST(ReportReader, TakesCarriageReturnsTheAbsentFormsAndBlankLinesAfterTheEnd) {
  EXPECT_EQ(readReport(join(validLines(), "\r\n")).hobList, counting(40));
  // A zero count and a word such as "none" or "unlisted" mean different things to the reader.
  // "hob-list 0" gives an empty vector, while "ppis unlisted" and "database none" leave an
  // optional without a value. The blank lines are accepted because they follow "end"; an empty
  // line inside the report is refused by a case further down.
  std::vector<std::string> lines = {"HEARTH-REPORT 1",
                                    "hob-list 0",
                                    "ppis unlisted",
                                    "database none",
                                    "host-bridge 1237 0",
                                    "smram-map none",
                                    "tpm-tokens 0",
                                    "end",
                                    "",
                                    ""};
  PeiReportData r = readReport(join(lines));
  EXPECT_TRUE(r.hobList.empty());
  EXPECT_FALSE(r.ppis.has_value());
  EXPECT_FALSE(r.database.has_value());
  EXPECT_TRUE(r.hostBridge.empty());
  EXPECT_FALSE(r.smramMap.has_value());
  EXPECT_TRUE(r.tpmTokens.empty());
}

TEST(ReportReader, AReportCutAtAnyLineIsRefused) {
  std::vector<std::string> lines = validLines();
  for (size_t keep = 0; keep < lines.size(); ++keep) {
    SCOPED_TRACE(keep);
    std::vector<std::string> cut(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keep));
    // EXPECT_THROW could not look at the error, and the line number is part of what is checked. An
    // exception of another type is not caught here and fails the test.
    try {
      readReport(join(cut));
      ADD_FAILURE() << "a report of " << keep << " lines was read";
    } catch (const ReportError &error) {
      EXPECT_EQ(error.line(), keep + 1) << error.what();
    }
  }
  std::string text = join(lines);
  text.pop_back();  // the end line without its line feed
  EXPECT_THROW(readReport(text), ReportError);
  // Half the text most likely ends in the middle of a line, but the check holds wherever it falls,
  // since no shorter piece of the report is complete.
  EXPECT_THROW(readReport(text.substr(0, text.size() / 2)), ReportError) << "cut inside a line";
}

TEST(ReportReader, RefusesEveryMalformedLineAndNamesIt) {
  // One line is replaced and the others stay, so a row shows how the reader takes a single mistake
  // in an otherwise good report. The message is matched as a part of the error text, which may say
  // more around it.
  const struct {
    const char *what;
    size_t line;  // 0-based line of validLines() that is replaced
    const char *replacement;
    const char *message;
    size_t errorLine;  // 1-based, as the error names it
  } cases[] = {
      {"another format", 0, "HEARTH-LOG 1", "not a Hearth report", 1},
      {"a newer version", 0, "HEARTH-REPORT 2", "report version 2 is not the version this reader knows, 1", 1},
      {"an older version", 0, "HEARTH-REPORT 0", "report version 0", 1},
      {"a version that is no number", 0, "HEARTH-REPORT 1a", "is not a version number", 1},
      {"no version", 0, "HEARTH-REPORT", "not a Hearth report", 1},
      {"a lower-case length", 1, "hob-list 2a", "not an upper-case hex number", 2},
      {"a length of 17 digits", 1, "hob-list 00000000000000028", "at most 16 digits", 2},
      {"a length past any HOB list", 1, "hob-list FFFFFFFFFFFF", "out of range", 2},
      {"a digit that is not hex", 2, "data 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1G", "hex", 3},
      {"a short full line", 2, "data 000102", "holds 6 digits where 64 belong", 3},
      {"an odd last line", 3, "data 2021222", "where 16 belong", 4},
      {"a missing data line", 3, "ppis 2", "expected a 'data' line", 4},
      {"a stray space", 4, "ppis  2", "stray space", 5},
      {"a trailing space", 4, "ppis 2 ", "stray space", 5},
      {"an empty line", 4, "", "stray space or empty line", 5},
      {"more PPIs counted than listed", 4, "ppis 3", "expected a 'ppi' line", 8},
      {"fewer PPIs counted than listed", 4, "ppis 1", "expected a 'database' line", 7},
      {"a GUID without its dashes", 5, "ppi 06E81C584AD744BC8390F10265F72480", "is not a GUID", 6},
      {"a lower-case GUID", 5, "ppi 06e81c58-4ad7-44bc-8390-f10265f72480", "upper-case GUID", 6},
      {"a GUID and more", 5, "ppi 06E81C58-4AD7-44BC-8390-F10265F72480 x", "has 2 words", 6},
      {"a database longer than its data", 7, "database 4", "where 8 belong", 9},
      {"a register of three bytes", 10, "register 2 3 29C0", "1, 2 or 4 bytes wide", 11},
      {"a byte register holding a word", 11, "register 9E 1 13F", "out of range", 12},
      {"a register past the configuration space", 11, "register 100 1 3F", "out of range", 12},
      {"a lock that is no flag", 12, "smram-map 0 2 1 2", "out of range", 13},
      {"a map line missing its count", 12, "smram-map 0 0 1", "'none' or status, lock, open and count", 13},
      {"a descriptor missing a field", 13, "descriptor 7F000000 7F000000 1000", "has 5 words", 14},
      {"a token longer than its data", 16, "token C 2", "where 4 belong", 18},
      {"an unknown section", 18, "extra 1", "expected a 'token' line", 19},
      {"no end line", 19, "fin", "expected a 'end' line", 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = validLines();
    // The checked at() turns an index past the end into a failed test instead of a write outside
    // the vector.
    lines.at(c.line) = c.replacement;
    try {
      readReport(join(lines));
      ADD_FAILURE() << "read";
    } catch (const ReportError &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(error.line(), c.errorLine) << error.what();
    }
  }
}

TEST(ReportReader, RefusesLinesBeyondWhatTheCountsAllow) {
  std::vector<std::string> lines = validLines();
  // Index 4 is just after the two HOB data lines, which already hold the announced 40 bytes. The
  // reader must therefore expect "ppis" there and not take more data.
  lines.insert(lines.begin() + 4, "data 00");
  EXPECT_THROW(readReport(join(lines)), ReportError) << "a data line past the HOB list's length";
  lines = validLines();
  lines.push_back("end");
  try {
    readReport(join(lines));
    ADD_FAILURE() << "read";
  } catch (const ReportError &error) {
    // The extra "end" is the last element, so its 1-based number equals the vector's size, 21.
    EXPECT_EQ(error.line(), lines.size());
    EXPECT_NE(std::string(error.what()).find("text after the end line"), std::string::npos);
  }
  EXPECT_THROW(readReport(join(validLines()) + join(validLines())), ReportError) << "two reports in one channel";
}

// A DXE report with a stored configuration, both tokens, three modes (the second current, the third unread), the
// standard VGA, the Q35's SMRAM controls locked, and a form "Ab" of a statement "P" and a question 2 "Q" (help "H",
// showing "1", one option 5 "1").
std::vector<std::string> validDxeLines() {
  // As with the PEI lines, later tests edit this list by index: "tokens 2" is 3, "graphics 3 1" is
  // 6, "form 2" is 12 and the last line, "end", is 29. Text lengths count bytes, not characters,
  // and the text is little-endian UCS-2: "title 4" with 41006200 is the two units 0041 and 0062,
  // "Ab". "statement 2 1" gives the question number and the number of options that follow its
  // value.
  return {"HEARTH-DXE-REPORT 3",
          "platform-config 7 8",
          "data 0004000000030000",
          "tokens 2",
          "token 22 400",
          "token 1E 300",
          "graphics 3 1",
          "mode 0 280 1E0",
          "mode 1 400 300",
          "mode 2 unread",
          "display 1 1000000 E0000000 400 300 20 41",
          "smram 1A 39",
          "form 2",
          "title 4",
          "data 41006200",
          "statement 0 0",
          "prompt 2",
          "data 5000",
          "help 0",
          "value 0",
          "statement 2 1",
          "prompt 2",
          "data 5100",
          "help 2",
          "data 4800",
          "value 2",
          "data 3100",
          "option 5 2",
          "data 3100",
          "end"};
}

TEST(ReportReader, ReadsTheDxeReportAfterThePeiReport) {
  // The blank line between the two reports belongs to the channel and is skipped. The checks at
  // the end of this test also join them without one.
  ChannelReports both = readChannel(join(validLines()) + "\n" + join(validDxeLines()));
  ASSERT_TRUE(both.dxe.has_value());
  const DxeReportData &d = *both.dxe;
  EXPECT_EQ(d.platformConfig, (std::vector<uint8_t>{0, 4, 0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(d.platformConfigAttributes, 7u);
  ASSERT_EQ(d.tokens.size(), 2u);
  // Hex again: token 22 is 34 and its value 400 is 1024. The value is an optional, so the pair has
  // to be built with one to compare equal.
  EXPECT_EQ(d.tokens[0], std::make_pair(34u, std::optional<uint32_t>(1024)));
  EXPECT_EQ(d.currentMode, 1u);
  ASSERT_EQ(d.modes.size(), 3u);
  EXPECT_EQ(d.modes[1].resolution, std::make_pair(1024u, 768u));
  EXPECT_FALSE(d.modes[2].resolution.has_value());
  ASSERT_TRUE(d.display.has_value());
  EXPECT_EQ(d.display->framebuffer, 0xE0000000u);
  EXPECT_EQ(d.display->enable, 0x41u);
  EXPECT_EQ(d.smram, std::make_pair(uint8_t{0x1A}, uint8_t{0x39}));
  ASSERT_TRUE(d.form.has_value());
  EXPECT_EQ(d.form->title, u"Ab");
  ASSERT_EQ(d.form->statements.size(), 2u);
  EXPECT_EQ(d.form->statements[0].prompt, u"P");
  EXPECT_EQ(d.form->statements[1].questionId, 2u);
  EXPECT_EQ(d.form->statements[1].help, u"H");
  EXPECT_EQ(d.form->statements[1].value, u"1");
  EXPECT_EQ(d.form->statements[1].options, (std::vector<std::pair<uint64_t, std::u16string>>{{5, u"1"}}));
  // The display line here ends after its seven numbers, and the reader then supplies this kind.
  // Appending a word, as done next at index 10, names the kind explicitly.
  EXPECT_EQ(d.display->kind, "standard VGA");
  std::vector<std::string> bochs = validDxeLines();
  bochs[10] += " bochs-display";
  EXPECT_EQ(readDxeReport(join(bochs)).display->kind, "bochs-display");
  std::vector<std::string> unread = validDxeLines();
  // Removes the form from index 12 up to, but not including, the final "end". The one line put in
  // its place carries the status, so a failed read can be told from a report without a form.
  unread.erase(unread.begin() + 12, unread.end() - 1);
  unread.insert(unread.begin() + 12, "form unread 8000000000000009");
  DxeReportData u = readDxeReport(join(unread));
  EXPECT_FALSE(u.form.has_value());
  EXPECT_EQ(u.formUnreadStatus, 0x8000000000000009u) << "a form set that could not be read is no absence";
  EXPECT_FALSE(readChannel(join(validLines())).dxe.has_value()) << "a boot that stopped after PEI";
  EXPECT_THROW(readChannel(join(validLines()) + join(validDxeLines()) + join(validDxeLines())), ReportError);
}

// What the report drivers could not look up is said so, not reported as absent.
TEST(ReportReader, ReadsLookUpsThatFailedAsUnread) {
  std::vector<std::string> lines = validDxeLines();
  lines.at(3) = "tokens 0";
  // The erasures depend on their order. Dropping the two token lines moves "graphics" from 6 to 4
  // and the modes to 5, 6 and 7, which the next erase then removes. Lines left behind would
  // contradict the zero count and the unread graphics.
  lines.erase(lines.begin() + 4, lines.begin() + 6);
  lines.erase(lines.begin() + 5, lines.begin() + 8);
  lines.at(4) = "graphics unread 8000000000000009";
  DxeReportData d = readDxeReport(join(lines));
  EXPECT_TRUE(d.tokens.empty());
  EXPECT_FALSE(d.graphics);
  EXPECT_EQ(d.graphicsUnreadStatus, 0x8000000000000009u);
  Json state = dxeStateJson(d);
  EXPECT_EQ(state["graphics"]["unread"], 0x8000000000000009u);
  EXPECT_TRUE(state["tokens"].empty());

  std::vector<std::string> pei;
  for (const std::string &line : validLines()) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
    // descriptors have to go because the replaced map line announces none.
    if (line.rfind("descriptor", 0) == 0) continue;
    pei.push_back(line.rfind("smram-map", 0) == 0 ? "smram-map 80000009 0 0 0" : line);
  }
  PeiReportData p = readReport(join(pei));
  // A failed look-up still yields a map, one with a status and no descriptors. "smram-map none"
  // would leave the optional empty instead.
  ASSERT_TRUE(p.smramMap.has_value());
  EXPECT_EQ(p.smramMap->status, 0x80000009u);
  EXPECT_TRUE(p.smramMap->descriptors.empty());
}

TEST(ReportReader, RefusesMalformedDxeReports) {
  struct Case {
    const char *what;
    // The 0-based index into validDxeLines(). Index 25 is "value 2", and a length of 1 there is
    // half a UCS-2 unit; index 6 is the graphics line, where three modes are numbered 0 to 2 and
    // so a current mode of 3 does not exist.
    size_t line;
    const char *replacement;
  } cases[] = {
      {"a configuration longer than the report carries", 1, "platform-config 7 41"},
      {"a configuration longer than its data", 1, "platform-config 7 9"},
      {"a current mode past the count", 6, "graphics 3 3"},
      {"modes out of order", 7, "mode 1 280 1E0"},
      {"a display missing its enable register", 10, "display 1 1000000 E0000000 400 300 20"},
      {"a display of a kind the report does not read", 10, "display 1 1000000 E0000000 400 300 20 41 cirrus"},
      {"a PEI report in DXE's place", 0, "HEARTH-REPORT 1"},
      {"the report before the form", 0, "HEARTH-DXE-REPORT 1"},
      {"the report before the SMRAM controls", 0, "HEARTH-DXE-REPORT 2"},
      {"SMRAM controls without the extended one", 11, "smram 1A"},
      {"an SMRAM control wider than a byte", 11, "smram 11A 39"},
      {"more statements than the form holds", 12, "form 3"},
      {"a text of an odd number of bytes", 25, "value 1"},
      {"an option without its text", 27, "option 5"},
      {"an unread form without its status", 12, "form unread"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = validDxeLines();
    lines.at(c.line) = c.replacement;
    // Any ReportError passes here, whichever line or message it carries, so a row shows that the
    // report is refused but not which check refused it.
    EXPECT_THROW(readDxeReport(join(lines)), ReportError);
  }
}

}  // namespace
}  // namespace hearth::cli
