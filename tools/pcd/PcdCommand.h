// `hearth pcd build` and `hearth pcd show`: configuration database images under the one command.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace hearth::cli {

struct PcdOptions {
  std::string description, output, vpdOutput;
  bool list = false;
  std::string image, vpd, report, stateDir;
  bool noWait = false;
  CLI::App *build = nullptr;
  CLI::App *show = nullptr;
};

void addPcdCommands(CLI::App &pcd, PcdOptions &options);
int runPcdCommand(CLI::App &pcd, const PcdOptions &options);

}  // namespace hearth::cli
