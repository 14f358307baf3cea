// Runs the hearth command for a test, on a state directory of the test's own, and reads what it printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Protocol.h"

namespace hearth::cli {

struct CommandRun {
  int status = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

class HearthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::filesystem::temp_directory_path() /
             ("hearth-command-test-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(state_);
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  CommandRun hearth(const std::string &arguments) {
    std::filesystem::path err = state_.string() + ".stderr";
    std::string command = std::string(HEARTH_COMMAND) + " " + arguments + " 2>'" + err.string() + "'";
    CommandRun run;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    run.status = WEXITSTATUS(pclose(pipe));
    std::ifstream in(err);
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(err);
    return run;
  }
  CommandRun boot(const std::string &options = "") { return hearth("boot --json --state '" + state_.string() + "' " + options); }

  static Json token(const Json &report, int number) {
    for (const Json &t : report["pei"]["tokens"]) {
      if (t["number"] == number) return t["value"];
    }
    return nullptr;
  }
  static std::vector<std::string> names(const Json &list) {
    std::vector<std::string> result;
    for (const Json &item : list) result.push_back(item["name"].get<std::string>());
    return result;
  }

  std::filesystem::path state_;
};

}  // namespace hearth::cli
