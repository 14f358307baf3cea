// The report comparison: every kind of difference is named by its path, ignored paths and prefixes stay out.
#include <gtest/gtest.h>

#include "ReportDiff.h"

namespace hearth::cli {
namespace {

TEST(ReportDiffTest, NamesEachDifferenceByItsPath) {
  Json first = Json::parse(R"({"console":"a\r\n","pei":{"hobs":[{"type":"FV","length":24},{"type":"END"}],
                                "virtualNanoseconds":10,"only":1},"tokens":{"34":800}})");
  Json second = Json::parse(R"({"console":"a\r\n","pei":{"hobs":[{"type":"FV","length":32}],
                                 "virtualNanoseconds":20},"tokens":{"34":800,"30":600}})");
  std::vector<ReportDifference> all = reportDifferences(first, second);
  std::vector<std::string> paths;
  for (const ReportDifference &d : all) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/pei/hobs/0/length", "/pei/hobs/1", "/pei/virtualNanoseconds",
                                             "/pei/only", "/tokens/30"}));
  EXPECT_EQ(all[1].second, "(absent)");
  EXPECT_EQ(all[4].first, "(absent)");

  std::vector<ReportDifference> some = reportDifferences(first, second, {"/pei/virtualNanoseconds", "/pei/hobs/"});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].path, "/pei/only");
  EXPECT_TRUE(reportDifferences(first, first).empty());
}

TEST(ReportDiffTest, LongValuesAreCutAndSayWhereTheyFirstDiffer) {
  std::string hex(200, 'a');
  std::string other = hex;
  other[150] = 'b';
  std::string text = formatDifferences(reportDifferences(Json{{"data", hex}}, Json{{"data", other}}));
  EXPECT_NE(text.find("/data: "), std::string::npos);
  EXPECT_NE(text.find("(202 chars)"), std::string::npos);
  EXPECT_NE(text.find("first difference at character 151"), std::string::npos) << text;
}

}  // namespace
}  // namespace hearth::cli
