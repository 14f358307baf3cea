// GetTime on QEMU: the firmware's runtime service reads QEMU's real-time clock, which starts from the host's date.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "HearthRun.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;

bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

TEST(RtcQemu, GetTimeReadsThePlausibleDateQemusClockHolds) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  CommandRun run = runCommand({"qemu", "--log-time", "--json", "--timeout", "30"}, seconds(60));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string log = run.json()["foundationLog"].get<std::string>();
  size_t at = log.find("DxeCore: time ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  std::tm date{};
  char status[32] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "DxeCore: time %d-%d-%d %d:%d:%d, %31s", &date.tm_year, &date.tm_mon,
                        &date.tm_mday, &date.tm_hour, &date.tm_min, &date.tm_sec, status),
            7)
      << line;
  EXPECT_STREQ(status, "Success");
  // QEMU's clock starts at the host's time in UTC: the firmware's date is within a day of it.
  date.tm_year -= 1900;
  date.tm_mon -= 1;
  std::time_t firmware = timegm(&date);
  std::time_t host = std::time(nullptr);
  EXPECT_LT(std::abs(static_cast<double>(firmware - host)), 86400.0) << line;
}

}  // namespace
}  // namespace hearth::cli
