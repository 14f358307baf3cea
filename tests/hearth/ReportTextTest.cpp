// Reports as JSON whatever their strings hold: text stays text, other bytes go as hex and come back whole.
#include <gtest/gtest.h>

#include "hearth/format/ReportEncoding.h"

namespace hearth::cli {
namespace {

// Round-trips strings that JSON cannot hold as they are: a report goes through dumpReport and
// decodeReport, a variable store through variablesToJson and variablesFromJson. A string that is
// not valid text becomes an object naming its encoding, so a reader can tell it from plain text.
TEST(ReportTextTest, EveryStringOfAReportIsWrittenAndReadBackWhole) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte.push_back(static_cast<char>(byte));
  Json report = {{"console", "TpmScoutEntryPoint\r\n"},
                 {"name", "TOKEN_\xFFSEG"},
                 {"path", "/tmp/\xC3\x28.toml"},
                 {"nested", {{"list", {"ok", std::string("\xED\xA0\x80"), everyByte}}}}};
  std::string text = dumpReport(report, 2);
  Json written = Json::parse(text);
  EXPECT_EQ(written["console"], "TpmScoutEntryPoint\r\n");
  EXPECT_EQ(written["name"], Json({{"hex", "544f4b454e5fff534547"}}));
  EXPECT_EQ(written["nested"]["list"][1], Json({{"hex", "eda080"}}));
  EXPECT_EQ(decodeReport(written), report);
}

TEST(ReportTextTest, AVariableNameKeepsItsLoneSurrogates) {
  const GuidBytes vendor{};
  VariableStore store;
  // The literal is split because B is a hex digit and would otherwise be taken into the \xD800
  // escape.
  store.set(
      u"A\xD800"
      u"B",
      vendor, 0x7, {1});
  store.set(u"\xDFFF", vendor, 0x7, {2});
  store.set(u"Smile\xD83D\xDE00", vendor, 0x7, {3});
  Json list = Json::parse(dumpReport(variablesToJson(store)));
  // Code units are written low byte first: 0041, D800, 0042 give 4100 00d8 4200.
  EXPECT_EQ(list[0]["name"], Json({{"utf16", "410000d84200"}}));
  EXPECT_EQ(list[1]["name"], Json({{"utf16", "ffdf"}}));
  EXPECT_EQ(list[2]["name"], "Smile\xF0\x9F\x98\x80");
  VariableStore back = variablesFromJson(list);
  ASSERT_EQ(back.all().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back.all()[i].name, store.all()[i].name);
}

}  // namespace
}  // namespace hearth::cli
