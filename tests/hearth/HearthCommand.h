// Runs the hearth command as a user does, through a shell, and keeps what it said.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "hearth/format/Json.h"
#include "hearth/process/ChildProcess.h"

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
  std::filesystem::path outFile = errFile.string() + ".out";
  CommandRun run;
  {
    ChildProcess shell({"/bin/sh", "-c", line}, ProcessSetup{.output = outFile, .errors = errFile});
    if (during) during(errFile);
    run.status = WEXITSTATUS(shell.wait());
  }
  auto take = [](const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    std::filesystem::remove(file);
    return text;
  };
  run.out = take(outFile);
  run.err = take(errFile);
  return run;
}

// `prefix` comes before the command on its line (a ulimit, a wrapper).
inline CommandRun runHearth(const std::string &arguments, const std::filesystem::path &errFile,
                            const std::string &prefix = "", const DuringRun &during = nullptr) {
  return runShell(prefix + HEARTH_COMMAND + " " + arguments, errFile, during);
}

}  // namespace hearth::cli
