// The hearth command run for a test on a state directory of the test's own, with what it printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "HearthCommand.h"

namespace hearth::cli {

class HearthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::filesystem::temp_directory_path() / ("hearth-command-test-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(state_);
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  // `during` runs once the command has started, before its output is read; it is given the file its stderr goes to.
  CommandRun hearth(const std::string &arguments,
                    const std::function<void(const std::filesystem::path &err)> &during = nullptr) {
    return runHearth(arguments, state_.string() + ".stderr", "", during);
  }
  CommandRun boot(const std::string &options = "") {
    return hearth("boot --json --state '" + state_.string() + "' " + options);
  }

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
