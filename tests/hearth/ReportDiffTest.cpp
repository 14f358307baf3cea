// The report comparison: every kind of difference is named by its path, ignored paths and prefixes stay out.
#include <gtest/gtest.h>

#include "hearth/format/HexText.h"
#include "hearth/report/ReportDiff.h"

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

// Either world's report reduces to what a module can observe: a boot report and a QEMU report of the same boot
// differ only where they carry things of their own (stages, configuration, time, the callback table's addresses,
// though not which of its slots are filled).
TEST(ReportDiffTest, BothWorldsReportsReduceToWhatAModuleObserves) {
  Json boot = Json::parse(R"({"formatVersion":2,"configuration":{"tpm":"crb"},"console":"A\r\nB\r\n",
      "pei":{"modules":[{"name":"TokenVault"}],"virtualNanoseconds":10,
             "hobs":[{"type":"GUID_EXTENSION","name":"SET_CALLBACK_TABLE","data":"0000000001020304"}],
             "tokens":[{"number":11,"name":"TOKEN_TSEG_MEGABYTES","value":16}]},
      "dxe":{"tokens":{"34":800},"form":{"title":"T"},"virtualNanoseconds":5},"platformConfig":null})");
  Json qemu = Json::parse(R"({"stages":[],"console":"A\r\nB\r\n",
      "pei":{"console":"A\r\n","modules":[{"name":"TokenVault"}],
             "hobs":[{"type":"GUID_EXTENSION","name":"SET_CALLBACK_TABLE","data":"0000000005060708"}],
             "tokens":[{"number":11,"name":"TOKEN_TSEG_MEGABYTES","value":16}]},
      "dxe":{"tokens":{"34":800},"platformConfig":null,"allocations":[]}})");
  std::vector<ReportDifference> differences = reportDifferences(observableReport(boot), observableReport(qemu));
  ASSERT_EQ(differences.size(), 1u) << formatDifferences(differences);
  EXPECT_EQ(differences[0].path, "/dxe/form") << "QEMU's report has no form";

  qemu["pei"]["tokens"][0]["value"] = 32;
  std::vector<std::string> paths;
  for (const ReportDifference &d : reportDifferences(observableReport(boot), observableReport(qemu)))
    paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/pei/tokens/11 TOKEN_TSEG_MEGABYTES/value", "/dxe/form"}));

  // A routine in another slot, or one slot fewer filled, is a difference.
  for (const char *data : {"0506070800000000", "0000000000000000"}) {
    qemu["pei"]["hobs"][0]["data"] = data;
    std::vector<ReportDifference> slots = reportDifferences(observableReport(boot), observableReport(qemu));
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots[0].path, "/pei/hobs/0/data") << data;
  }
}

// Lines that one console adds or drops show alone, not every line after them.
TEST(ReportDiffTest, ConsolesDifferByTheLinesOnlyOneHas) {
  const struct {
    const char *first, *second, *expected;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n", ""},
      {"a\r\nc\r\n", "a\r\nb1\r\nb2\r\nc\r\n", "+ b1\n+ b2\n"},
      {"a\r\nb\r\nc\r\n", "a\r\nc\r\n", "- b\n"},
      {"a\r\nb\r\n", "a\r\nB\r\n", "- b\n+ B\n"},
      {"", "x", "+ x\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(consoleDifferences(c.first, c.second), c.expected) << c.first << " / " << c.second;
}

}  // namespace
}  // namespace hearth::cli
