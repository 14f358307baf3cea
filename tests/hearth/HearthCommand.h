// Runs the hearth command as a user does, through a shell, and keeps what it said.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "hearth/format/Json.h"

namespace hearth::cli {

struct CommandRun {
  int status = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

using DuringRun = std::function<void(const std::filesystem::path &errFile)>;

// Runs a shell command line with its stderr going through `errFile`, never with the terminal's input: a command
// that would wait for it must say so instead. `during` runs once the command has started, before its output is read.
inline CommandRun runShell(const std::string &line, const std::filesystem::path &errFile,
                           const DuringRun &during = nullptr) {
  std::string command = line + " </dev/null 2>'" + errFile.string() + "'";
  CommandRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (during) during(errFile);
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.status = WEXITSTATUS(pclose(pipe));
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(errFile);
  return run;
}

// `prefix` comes before the command on its line (a ulimit, a wrapper).
inline CommandRun runHearth(const std::string &arguments, const std::filesystem::path &errFile,
                            const std::string &prefix = "", const DuringRun &during = nullptr) {
  return runShell(prefix + HEARTH_COMMAND + " " + arguments, errFile, during);
}

}  // namespace hearth::cli
