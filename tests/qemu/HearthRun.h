// Running the hearth command from a test: its output streams, its exit status, a deadline after which its whole
// process group is killed by its id (hearth/process/ChildProcess.h), and a look for processes it left behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "hearth/format/Json.h"
#include "hearth/process/ChildProcess.h"

namespace hearth::cli {

struct CommandRun {
  int status = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

// Runs hearth with the arguments (and the environment's variables, plus `environment`'s NAME=value ones) in its own
// process group; past the deadline the group is killed by its id.
inline CommandRun runCommand(const std::vector<std::string> &arguments, std::chrono::seconds deadline,
                             const std::vector<std::string> &environment = {}) {
  std::vector<std::string> argv = {HEARTH_COMMAND};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandRun run;
  ProcessRun process;
  try {
    process = runProcess(argv, RunSetup{.ownGroup = true, .environment = environment, .deadline = deadline});
  } catch (const std::runtime_error &error) {
    ADD_FAILURE() << error.what();
    return run;
  }
  if (process.timedOut)
    ADD_FAILURE() << "hearth did not end within " << deadline.count() << " s; its process group is killed";
  run.out = std::move(process.out);
  run.err = std::move(process.err);
  run.status = process.exitStatus();
  return run;
}

// Processes whose command line mentions `text` (a run's own temporary directory).
inline std::vector<std::string> processesMentioning(const std::string &text) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    // Read with plain read(2): a process that ends while it is read fails the read (ESRCH), which the stream
    // library would throw.
    int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (line.find(text) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

}  // namespace hearth::cli
