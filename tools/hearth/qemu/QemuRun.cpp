// The processes and channels of a QEMU run.
#include "QemuRun.h"

#include <Platform/HearthMemoryMap.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "QemuMonitor.h"
#include "common/BoundedFile.h"

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;

// What a child wrote to its output file; a file past the limit says so instead.
std::string readText(const std::filesystem::path &path) {
  if (!std::filesystem::exists(path)) return "";
  try {
    return readBoundedText(path, file_kind::kLog);
  } catch (const FileError &error) {
    return error.what();
  }
}

}  // namespace

SoftwareTpm::SoftwareTpm(const std::filesystem::path &dir) : socket_(dir / "swtpm.sock") {
  std::filesystem::create_directories(dir / "state");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + (dir / "state").string(), "--ctrl",
                               "type=unixio,path=" + socket_.string()},
      dir / "swtpm.out");
  // QEMU connects at start and gives up at once on a socket that is not there yet.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(socket_)) {
    if (process_->poll()) throw std::runtime_error("swtpm ended at start: " + readText(dir / "swtpm.out"));
    if (Clock::now() > deadline) throw std::runtime_error("swtpm did not open its socket within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SoftwareTpm::~SoftwareTpm() { process_->stop(SIGTERM, std::chrono::milliseconds(1000)); }

std::optional<std::string> assertionLine(const std::string &console) {
  for (size_t start = 0; start < console.size();) {
    size_t end = console.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // a line still being written
    if (console.compare(start, 7, "ASSERT ") == 0) {
      size_t length = end - start;
      if (length > 0 && console[end - 1] == '\r') --length;
      return console.substr(start, length);
    }
    start = end + 1;
  }
  return std::nullopt;
}

QemuRun::QemuRun(const QemuLaunch &launch) : launch_(launch) {
  std::vector<std::string> argv = launch.argv;
  auto attach = [&](const char *id, unsigned port, bool device) {
    channels_.push_back(std::make_unique<Channel>(launch.dir / (std::string(id) + ".fifo")));
    if (!device) return;
    char iobase[16];
    std::snprintf(iobase, sizeof iobase, "0x%X", port);
    argv.insert(argv.end(), {"-chardev", std::string("file,id=") + id + ",path=" + channels_.back()->path().string(),
                             "-device", std::string("isa-debugcon,iobase=") + iobase + ",chardev=" + id});
  };
  attach("console", memory_map::kDebugConsolePort, launch.debugConsole);
  attach("report", memory_map::kReportPort, true);
  attach("log", memory_map::kFoundationLogPort, true);
  if (launch.serial) {
    // A pipe chardev reads base.in and writes base.out when both exist; QEMU opens them for reading and writing,
    // so neither side waits for the other.
    channels_.push_back(std::make_unique<Channel>(launch.dir / "serial.out"));
    channels_.push_back(std::make_unique<Channel>(launch.dir / "serial.in"));
    argv.insert(argv.end(), {"-chardev", "pipe,id=serial,path=" + (launch.dir / "serial").string(), "-device",
                             "isa-serial,chardev=serial,iobase=0x3f8,irq=4"});
  }
  if (launch.monitor) {
    argv.insert(argv.end(), {"-qmp", "unix:" + (launch.dir / "qmp.sock").string() + ",server=on,wait=off"});
    // A power-off and a reset both end QEMU with status 0 (the reset through -no-reboot); paused instead, QEMU
    // keeps the monitor open until its SHUTDOWN event, which tells them apart, has been read.
    argv.insert(argv.end(), {"-action", "shutdown=pause"});
    if (!launch.heldForDebugger) argv.push_back("-S");
  }
  launch_.argv = argv;
  start_ = Clock::now();
  qemu_ = std::make_unique<ChildProcess>(argv, launch.dir / "qemu.out");
  if (!launch.monitor) return;
  try {
    monitor();
    if (!launch.heldForDebugger) monitor_->execute("cont");
  } catch (...) {
    monitor_.reset();
    qemu_->stop(SIGKILL, std::chrono::milliseconds(0));
    throw;
  }
}

QemuRun::~QemuRun() {
  monitor_.reset();
  if (!over_) qemu_->stop(SIGKILL, std::chrono::milliseconds(0));
}

const std::string &QemuRun::serial() const {
  static const std::string kNone;
  return launch_.serial ? channels_[3]->text() : kNone;
}

void QemuRun::sendSerial(const std::string &bytes) {
  if (!launch_.serial) throw std::logic_error("this QEMU run has no serial port");
  channels_[4]->write(bytes);
}

QemuMonitor &QemuRun::monitor() {
  if (!launch_.monitor) throw std::logic_error("this QEMU run has no monitor");
  if (!monitor_) monitor_ = std::make_unique<QemuMonitor>(launch_.dir / "qmp.sock", std::chrono::seconds(5));
  return *monitor_;
}

double QemuRun::elapsedSeconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

void QemuRun::finish(QemuOutcome::End how, std::optional<int> status) {
  outcome_.wallSeconds = elapsedSeconds();
  outcome_.end = how;
  if (status) outcome_.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  over_ = true;
}

bool QemuRun::poll(std::chrono::milliseconds wait, int alsoWakeOn) {
  if (over_) return false;
  std::vector<pollfd> fds;
  for (size_t i = 0; i < channels_.size() && i < 4; ++i) fds.push_back({channels_[i]->fd(), POLLIN, 0});
  if (alsoWakeOn >= 0) fds.push_back({alsoWakeOn, POLLIN, 0});
  if (monitor_) fds.push_back({monitor_->fd(), POLLIN, 0});
  ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  for (size_t i = 0; i < channels_.size() && i < 4; ++i) channels_[i]->drain();
  if (std::optional<std::string> line = assertionLine(console())) {
    // The module spins in its halt loop from here on; nothing more will come.
    finish(QemuOutcome::End::Halted);
    outcome_.haltLine = *line;
    qemu_->stop(SIGKILL, std::chrono::milliseconds(0));
  } else if (std::optional<int> status = qemu_->poll()) {
    finish(QemuOutcome::End::ExitedItself, status);
  } else {
    watchEvents();
    if (!over_ && launch_.timeoutSeconds && elapsedSeconds() > *launch_.timeoutSeconds) {
      finish(QemuOutcome::End::TimedOut);
      qemu_->stop(SIGKILL, std::chrono::milliseconds(0));
    }
  }
  return !over_;
}

void QemuRun::watchEvents() {
  if (!monitor_) return;
  bool open = false;
  try {
    open = monitor_->receiveEvents();
  } catch (const QemuMonitorError &) {
    // A monitor that says what no client can read tells nothing more; the exit status or the timeout ends the run.
  }
  const std::vector<Json> &events = monitor_->events();
  for (; eventsSeen_ < events.size(); ++eventsSeen_) {
    const Json &event = events[eventsSeen_];
    const Json &data = event.value("data", Json::object());
    if (!data.value("guest", false)) continue;  // the command's own quit
    if (event["event"] == "RESET") {
      if (++outcome_.resets <= launch_.resetBound) continue;
      finish(QemuOutcome::End::ResetLoop);
      qemu_->stop(SIGKILL, std::chrono::milliseconds(0));
      return;
    }
    if (event["event"] != "SHUTDOWN") continue;
    // QEMU is paused now: it ends at the quit as it would have ended by itself.
    outcome_.shutdownReason = data.value("reason", "");
    bool asked = false;
    try {
      monitor_->quit();
      asked = true;
    } catch (const std::exception &) {
      // Not answering is no reason to keep QEMU: its id ends it below.
    }
    finish(QemuOutcome::End::ExitedItself, qemu_->awaitEnd(asked ? std::chrono::seconds(2) : std::chrono::seconds(0)));
    return;
  }
  // A monitor that closed is QEMU on its way out: its exit status tells the rest.
  if (!open) monitor_.reset();
}

void QemuRun::end(std::chrono::milliseconds grace) {
  if (over_) return;
  // A run that ended itself meanwhile keeps its own account of how.
  if (std::optional<int> status = qemu_->poll()) return finish(QemuOutcome::End::ExitedItself, status);
  bool asked = false;
  if (monitor_) {
    try {
      monitor_->quit(grace);
      asked = true;
    } catch (const std::exception &) {
      // Not answering is no reason to keep QEMU: its id ends it below.
    }
  }
  finish(QemuOutcome::End::Ended, qemu_->awaitEnd(asked ? grace : std::chrono::milliseconds(0)));
}

QemuOutcome QemuRun::outcome() {
  end();
  for (size_t i = 0; i < channels_.size() && i < 4; ++i) channels_[i]->drain();
  monitor_.reset();
  outcome_.console = console();
  outcome_.report = report();
  outcome_.log = log();
  outcome_.serial = serial();
  outcome_.qemuOutput = readText(launch_.dir / "qemu.out");
  return outcome_;
}

QemuOutcome runQemu(const QemuLaunch &launch) {
  QemuRun run(launch);
  while (run.poll(std::chrono::milliseconds(10))) {
  }
  return run.outcome();
}

}  // namespace hearth::cli
