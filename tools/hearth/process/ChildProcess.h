// Child processes by their ids, for the hearth command and its tests: started from an argv with their standard
// streams set up, polled, waited for within a bound, and ended by id or by process group; runProcess runs one to its
// end with its input given and its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hearth::cli {

// Where a child's standard streams go, and what else it starts with.
struct ProcessSetup {
  std::filesystem::path input = "/dev/null";    // stdin, read from this file
  std::filesystem::path output = "/dev/null";   // stdout, written to this file (made or emptied)
  std::optional<std::filesystem::path> errors;  // stderr, the same way; nothing: with stdout
  bool ownGroup = false;                        // in a process group of its own (its id), for endGroup
  std::vector<std::string> environment;         // NAME=value entries before this process's own environment
};

// A child process; ended (SIGKILL) and reaped when dropped while still running.
class ChildProcess {
 public:
  // argv[0] is looked up on PATH. Throws std::runtime_error "cannot start <argv[0]>: <why>".
  ChildProcess(const std::vector<std::string> &argv, const ProcessSetup &setup);
  // stdin from /dev/null, stdout and stderr to outputFile.
  ChildProcess(const std::vector<std::string> &argv, const std::filesystem::path &outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once it has ended (reaped here), or nothing while it runs.
  std::optional<int> poll();
  // Sends the signal, waits up to `grace` for it to end, then kills it; returns its wait status.
  int stop(int signal, std::chrono::milliseconds grace);
  // Waits up to `grace` for it to end by itself, then kills it; returns its wait status.
  int awaitEnd(std::chrono::milliseconds grace);
  // Waits for it to end, however long that takes (a child bounded by its own means); returns its wait status.
  int wait();
  // SIGKILL to its whole process group (it was started with ownGroup), then reaps it; returns its wait status.
  int endGroup();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What to give a process runProcess runs, and how long it may take.
struct RunSetup {
  std::optional<std::string> input;      // its whole stdin; nothing: /dev/null
  bool captureErrors = true;             // stderr into ProcessRun::err; false: it shares this process's stderr
  bool ownGroup = false;                 // in a process group of its own; past the deadline the group is killed
  std::vector<std::string> environment;  // NAME=value entries before this process's own environment
  std::optional<std::chrono::milliseconds> deadline;  // nothing: as long as it runs
  bool searchPath = true;  // argv[0] looked up on PATH; false: a path, relative to the working directory or not
};

struct ProcessRun {
  int waitStatus = -1;
  bool timedOut = false;  // killed at the deadline (with its group, when it had one)
  std::string out, err;
  // Its exit status, or -1 when a signal ended it.
  int exitStatus() const;
};

// Runs argv to its end, feeding it the input and reading its output streams as they
// come. Throws std::runtime_error "cannot start <argv[0]>: <why>".
ProcessRun runProcess(const std::vector<std::string> &argv, const RunSetup &setup = {});

}  // namespace hearth::cli
