// `hearth diff A.json B.json`: what two boot reports of either world show differently, and nothing else.
#include "ReportDiffCommand.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ReportDiff.h"

namespace hearth::cli {

namespace {
// Every refusal made here is a std::invalid_argument with the path in its message, which
// runDiffCommand prints as it stands. The directory test comes first because on some platforms a
// directory opens as a stream and would fail only later, as bad JSON.
Json readReportFile(const std::string &path) {
  if (std::filesystem::is_directory(path)) throw std::invalid_argument(path + " is a directory, not a report");
  std::ifstream in(path);
  if (!in) throw std::invalid_argument(path + ": no such file");
  // The false turns parser exceptions off: malformed text comes back as a discarded value and
  // shares the message for JSON that lacks a pei member.
  Json report = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
  if (report.is_discarded() || !report.is_object() || !report.contains("pei")) {
    throw std::invalid_argument(path + " is not a report of hearth boot --json or hearth qemu --json");
  }
  return report;
}
}  // namespace

std::string reportDiffText(const Json &first, const Json &second, bool *same) {
  std::string console =
      consoleDifferences(first.value("console", std::string()), second.value("console", std::string()));
  // Both are values of their own, so erasing form below leaves the caller's reports as they were.
  Json a = observableReport(first), b = observableReport(second);
  // QEMU's report carries no form: a report without one has nothing to set against the other's.
  if (!a["dxe"].contains("form") || !b["dxe"].contains("form")) {
    a["dxe"].erase("form");
    b["dxe"].erase("form");
  }
  std::vector<ReportDifference> differences = reportDifferences(a, b);
  *same = differences.empty() && console.empty();
  if (*same) return "no differences\n";
  return (console.empty() ? std::string() : "console:\n" + console) + formatDifferences(differences);
}

int runDiffCommand(const std::string &first, const std::string &second) {
  Json a, b;
  try {
    a = readReportFile(first);
    b = readReportFile(second);
  } catch (const std::exception &error) {
    // Trouble goes to stderr and returns 2, so a script can tell an unreadable report from a
    // differing one, which returns 1.
    std::cerr << "hearth: " << error.what() << " (see hearth diff --help)\n";
    return kDiffTrouble;
  }
  bool same = false;
  std::cout << reportDiffText(a, b, &same);
  return same ? kDiffSame : kDiffDifferent;
}

}  // namespace hearth::cli
