// Running QEMU (and swtpm for a TPM) for `hearth qemu`: a temporary directory, the processes by their ids, the
// three byte channels read through FIFOs as they come, and the end of the run: power-off, a halt seen on the
// console, a time-out. Whatever happens, every process started here is ended and reaped before the run returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hearth::cli {

// A directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string &prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process; ended (SIGKILL) and reaped when dropped while still running.
class ChildProcess {
 public:
  // argv[0] is looked up on PATH. stdout and stderr go to outputFile.
  ChildProcess(const std::vector<std::string> &argv, const std::filesystem::path &outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once it has ended (reaped here), or nothing while it runs.
  std::optional<int> poll();
  // Sends the signal, waits up to `grace` for it to end, then kills it; returns its wait status.
  int stop(int signal, std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A FIFO the channel's writer (QEMU's file chardev) opens; held open for reading and writing here, so it never
// reads as ended before QEMU has opened it.
class Channel {
 public:
  Channel(const std::filesystem::path &path);
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  const std::filesystem::path &path() const { return path_; }
  int fd() const { return fd_; }
  // Appends what can be read now; false when nothing was there.
  bool drain();
  const std::string &text() const { return text_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string text_;
};

// swtpm serving a TPM 2.0 on a UNIX socket in `dir`, with its state there too.
class SoftwareTpm {
 public:
  explicit SoftwareTpm(const std::filesystem::path &dir);
  ~SoftwareTpm();
  const std::filesystem::path &socket() const { return socket_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> process_;
};

struct QemuOutcome {
  enum class End {
    ExitedItself,  // QEMU ended on its own: status says how (33 is the firmware's power-off after PEI)
    Halted,        // an assertion report appeared on the console; QEMU was stopped
    TimedOut,
  };
  End end = End::ExitedItself;
  int exitStatus = -1;     // QEMU's exit status when it ended on its own
  std::string console;     // port 0x402
  std::string report;      // port 0x403
  std::string log;         // port 0x404, the foundation's own log
  std::string qemuOutput;  // what QEMU said on its own output streams
  std::string haltLine;    // the "ASSERT ..." line, without its line ending
  double wallSeconds = 0;  // from QEMU's start to its end (or to the halt's line)
};

struct QemuLaunch {
  std::vector<std::string> argv;  // QEMU's whole command line but the channels
  std::filesystem::path dir;      // the run's directory: the channels' FIFOs go here
  bool debugConsole = true;
  std::optional<double> timeoutSeconds;  // none: wait as long as QEMU runs (a debugging session)
};

// Starts QEMU with the console, report and log channels attached and watches them until QEMU ends, the console
// shows an assertion report (the module is halted in its loop: QEMU is stopped) or the time is up.
QemuOutcome runQemu(const QemuLaunch &launch);

// The first complete line of the console that begins "ASSERT " (an assertion report), if any.
std::optional<std::string> assertionLine(const std::string &console);

}  // namespace hearth::cli
