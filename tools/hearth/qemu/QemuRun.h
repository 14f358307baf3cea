// Running QEMU (and swtpm for a TPM) for `hearth qemu`: a temporary directory, the processes by their ids, the
// byte channels read through FIFOs as they come (and COM1 both ways when a run joins it), the monitor, and the end
// of the run: power-off, a reset, a halt seen on the console, a time-out, or the command ending it. Whatever
// happens, every process started here is ended and reaped before the run is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hearth/process/Channel.h"
#include "hearth/process/ChildProcess.h"
#include "hearth/process/TemporaryDirectory.h"

namespace hearth::cli {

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
    Ended,      // the command ended QEMU once it had what it waited for (a screendump), or was told to stop
    ResetLoop,  // the machine reset more often than the run allows; QEMU was stopped
  };
  End end = End::ExitedItself;
  int exitStatus = -1;     // QEMU's exit status when it ended on its own
  std::string console;     // port 0x402
  std::string report;      // port 0x403
  std::string log;         // port 0x404, the foundation's own log
  std::string serial;      // what the firmware wrote to COM1, when the run joined it
  std::string qemuOutput;  // what QEMU said on its own output streams
  std::string haltLine;    // the "ASSERT ..." line, without its line ending
  double wallSeconds = 0;  // from QEMU's start to its end (or to the halt's line)
  // How the guest ended the machine, as the monitor's SHUTDOWN event gives it: "guest-shutdown" for an ACPI
  // power-off, "guest-reset" for a reset that ended the run; empty when the monitor saw neither.
  std::string shutdownReason;
  unsigned resets = 0;  // resets that booted the machine again
};

struct QemuLaunch {
  std::vector<std::string> argv;  // QEMU's whole command line but the channels
  std::filesystem::path dir;      // the run's directory: the channels' FIFOs and the monitor's socket go here
  bool debugConsole = true;
  // QMP on dir/qmp.sock. QEMU starts halted and runs once the monitor is connected, so that no event is missed;
  // a guest's power-off or reset pauses it, and the run ends it once the event has told which it was.
  bool monitor = false;
  bool heldForDebugger = false;  // with the monitor, the debugger (gdb's stub) starts QEMU instead
  // With the monitor, QEMU run without -no-reboot: the resets that boot the machine again before the run ends it
  // as a reset loop.
  unsigned resetBound = 0;
  bool serial = false;                   // COM1 (a 16550 at 0x3F8) joined to the FIFOs dir/serial.in and dir/serial.out
  std::optional<double> timeoutSeconds;  // none: wait as long as QEMU runs (a debugging session)
};

class QemuMonitor;

// QEMU started with the console, report and log channels (and the serial port and the monitor when asked for),
// watched as its channels fill until QEMU ends, the console shows an assertion report (the module is halted in its
// loop: QEMU is stopped), the time is up, or the command ends it.
class QemuRun {
 public:
  explicit QemuRun(const QemuLaunch &launch);
  ~QemuRun();
  QemuRun(const QemuRun &) = delete;
  QemuRun &operator=(const QemuRun &) = delete;

  // Waits up to `wait` for a channel (or `alsoWakeOn`, when given) and reads what came. False once the run is over.
  bool poll(std::chrono::milliseconds wait, int alsoWakeOn = -1);
  bool over() const { return over_; }

  const std::string &console() const { return channels_[0]->text(); }
  const std::string &report() const { return channels_[1]->text(); }
  const std::string &log() const { return channels_[2]->text(); }
  const std::string &serial() const;
  // Bytes for the firmware on COM1; a run without the serial port has none to take them.
  void sendSerial(const std::string &bytes);
  // QMP, connected at the start; a run without the monitor throws.
  QemuMonitor &monitor();
  double elapsedSeconds() const;

  // Ends QEMU: QMP quit when the monitor is connected, then by its id once `grace` is over.
  void end(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // What the run showed; ends QEMU first if it still runs.
  QemuOutcome outcome();

 private:
  void finish(QemuOutcome::End how, std::optional<int> status = std::nullopt);
  // Reads the monitor's new events: counts the resets, and ends the run at a guest's power-off or reset.
  void watchEvents();

  QemuLaunch launch_;
  std::vector<std::unique_ptr<Channel>> channels_;  // console, report, log, then serial output and input
  std::unique_ptr<ChildProcess> qemu_;
  std::unique_ptr<QemuMonitor> monitor_;
  size_t eventsSeen_ = 0;
  std::chrono::steady_clock::time_point start_;
  bool over_ = false;
  QemuOutcome outcome_;
};

// A whole run, watched until it is over.
QemuOutcome runQemu(const QemuLaunch &launch);

// The first complete line of the console that begins "ASSERT " (an assertion report), if any.
std::optional<std::string> assertionLine(const std::string &console);

}  // namespace hearth::cli
