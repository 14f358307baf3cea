// TSEG as QEMU sizes it: on each machine type and extended TSEG size, the SMRAM map SmramGate prints is the window
// QEMU itself hides from non-SMM code once SMRAM is closed (its `info mtree -f`, read through the monitor while the
// firmware holds after DXE), and a TSEG that leaves DXE no room stops the boot in HearthPlatform with its reason.
// Every QEMU here runs under `hearth qemu`'s own deadline and is ended by it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hearth/qemu/QemuCommand.h"
#include "hearth/qemu/QemuMonitor.h"
#include "hearth/qemu/QemuRun.h"

namespace hearth::cli {
namespace {

struct Window {
  uint64_t start = 0, end = 0;  // [start, end)
  bool operator==(const Window &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Window &w) {
  return out << std::hex << "[0x" << w.start << ", 0x" << w.end << ")";
}

// The TSEG window of the SMRAM map SmramGate printed: from descriptor 0's start to descriptor 1's end.
std::optional<Window> printedMap(const std::string &console) {
  static const std::regex row(R"(^ *([0-9A-F]+) +([0-9A-F]+) +([0-9A-F]+) +([0-9A-F]+)\r?$)");
  size_t at = console.find("SmramGateEntryPoint: SMRAM map follows, 2 entries");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream lines(console.substr(at));
  std::string line;
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  while (rows.size() < 2 && std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      rows.emplace_back(std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16));
  }
  if (rows.size() != 2) return std::nullopt;
  return Window{rows[0].first, rows[1].first + rows[1].second};
}

// What QEMU's system memory maps as its TSEG blackhole, its pieces joined; none when nothing is hidden.
std::optional<Window> blackhole(const std::string &mtree) {
  static const std::regex piece(R"(^ *([0-9a-f]+)-([0-9a-f]+) \(prio [-0-9]+, [^)]+\): tseg-blackhole)");
  std::istringstream lines(mtree);
  std::string line;
  bool systemMemory = false;
  std::optional<Window> window;
  while (std::getline(lines, line)) {
    if (line.rfind("FlatView", 0) == 0) systemMemory = false;
    if (line.find(" AS \"memory\"") != std::string::npos) systemMemory = true;
    std::smatch m;
    if (!systemMemory || !std::regex_search(line, m, piece)) continue;
    uint64_t start = std::stoull(m[1].str(), nullptr, 16), end = std::stoull(m[2].str(), nullptr, 16) + 1;
    if (!window) {
      window = Window{start, end};
    } else if (window->end == start) {
      window->end = end;
    } else {
      ADD_FAILURE() << "a second TSEG window at 0x" << std::hex << start;
    }
  }
  return window;
}

struct TsegCase {
  const char *name;
  const char *machineType;  // QEMU's -machine
  const char *memory;
  std::optional<uint16_t> megabytes;  // --tseg-mbytes; none: the machine type's own
  Window tseg;                        // empty: the boot stops before SmramGate
};

void PrintTo(const TsegCase &c, std::ostream *out) { *out << c.name; }

class TsegQemuTest : public ::testing::TestWithParam<TsegCase> {};

TEST_P(TsegQemuTest, SmramGatesMapIsQemusTseg) {
  if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-system-x86_64";
  const TsegCase &c = GetParam();
  QemuOptions o;
  o.memory = c.memory;
  o.tpm = "none";
  o.gop = "none";
  o.modules = "SmramGate";
  o.tsegMbytes = c.megabytes;
  o.timeoutSeconds = 30;
  std::unique_ptr<QemuMachine> q = prepareQemu(o, {{kHoldSetting, "1"}});
  for (size_t i = 0; i + 1 < q->launch.argv.size(); ++i) {
    if (q->launch.argv[i] == "-machine") q->launch.argv[i + 1] = c.machineType;
  }
  q->launch.monitor = true;
  QemuRun run(q->launch);
  while (run.poll(std::chrono::milliseconds(10)) && !firmwareHolds(run)) {
  }
  if (c.tseg == Window{}) {
    EXPECT_FALSE(firmwareHolds(run));
    EXPECT_NE(run.console().find("HearthPlatformEntryPoint: TSEG of " + std::to_string(*c.megabytes) + " MiB leaves"),
              std::string::npos)
        << run.console();
    EXPECT_NE(run.console().find("ASSERT Platform/PlatformPei/HearthPlatform.cpp"), std::string::npos);
    EXPECT_EQ(run.console().find("SmramGateEntryPoint"), std::string::npos);
    return;
  }
  ASSERT_TRUE(firmwareHolds(run)) << run.console();
  std::string mtree =
      run.monitor().execute("human-monitor-command", {{"command-line", "info mtree -f"}}).get<std::string>();
  run.end();
  EXPECT_EQ(printedMap(run.console()), c.tseg) << run.console();
  EXPECT_EQ(blackhole(mtree), c.tseg) << mtree;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, TsegQemuTest,
    ::testing::Values(TsegCase{"Q35Default", "q35", "2G", std::nullopt, {0x7F000000, 0x80000000}},
                      TsegCase{"Extended8", "q35", "2G", 8, {0x7F800000, 0x80000000}},
                      TsegCase{"Extended32", "q35", "2G", 32, {0x7E000000, 0x80000000}},
                      TsegCase{"Extended48Above4GiB", "q35", "4G", 48, {0x7D000000, 0x80000000}},
                      // No extended TSEG: the 8 MiB size code.
                      TsegCase{"PcQ35V29", "pc-q35-2.9", "2G", std::nullopt, {0x7F800000, 0x80000000}},
                      TsegCase{"Memory128MExtended64", "q35", "128M", 64, {0x04000000, 0x08000000}},
                      TsegCase{"Memory128MExtended100", "q35", "128M", 100, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hearth::cli
