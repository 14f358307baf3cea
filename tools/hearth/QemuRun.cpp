// The processes and channels of a QEMU run.
#include "QemuRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "machine/MemoryMap.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that
// children inherit this process's environment.
extern char **environ;

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kDebugConsolePort = 0x402;

// Reads errno, so call it directly after the call that failed, before another one can change it.
std::string systemError(const std::string &what) { return what + ": " + std::strerror(errno); }

// Gives an empty string when the file cannot be opened, so callers can use it in messages without
// a check.
std::string readText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and
// afterwards it holds the real path.
TemporaryDirectory::TemporaryDirectory(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("cannot make a temporary directory"));
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::filesystem::path &outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so standard error must be duplicated after
  // standard output has been opened on the file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char *> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The closing null
  // marks the end of the list.
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno, so systemError would not fit
  // here.
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) stop(SIGKILL, std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::poll() {
  // A child can be reaped only once, and its pid may then be reused. The stored status answers
  // later calls without another waitpid.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t ended = waitpid(pid_, &status, WNOHANG);
  if (ended == pid_) status_ = status;
  return status_;
}

// Sends the signal, waits up to grace for the child to end, then forces it with SIGKILL. It
// returns the raw wait status, which still needs WIFEXITED and the like to decode.
int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (poll()) return *status_;
  kill(pid_, signal);
  Clock::time_point deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (poll()) return *status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!poll()) {
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait may block. It is repeated only when a signal
    // interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return *status_;
}

Channel::Channel(const std::filesystem::path &path) : path_(path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error(systemError("mkfifo " + path.string()));
  // Opening for both reading and writing does not wait for a peer on Linux. It also keeps a writer
  // on the FIFO, so the end of QEMU does not show up as end of file. O_CLOEXEC keeps the
  // descriptor out of the children.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(systemError("open " + path.string()));
}

Channel::~Channel() {
  if (fd_ >= 0) close(fd_);
}

// Reads until the FIFO is empty, which the non-blocking descriptor reports as an error rather than
// by waiting. The return value says whether anything arrived.
bool Channel::drain() {
  bool any = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      text_.append(buffer, static_cast<size_t>(n));
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

SoftwareTpm::SoftwareTpm(const std::filesystem::path &dir) : socket_(dir / "swtpm.sock") {
  std::filesystem::create_directories(dir / "state");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + (dir / "state").string(), "--ctrl",
                               "type=unixio,path=" + socket_.string()},
      dir / "swtpm.out");
  // QEMU connects at start and gives up at once on a socket that is not there yet.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(socket_)) {
    // A throw from here skips this class's destructor, but the process_ member is still destroyed,
    // and that kills the child.
    if (process_->poll()) throw std::runtime_error("swtpm ended at start: " + readText(dir / "swtpm.out"));
    if (Clock::now() > deadline) throw std::runtime_error("swtpm did not open its socket within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SoftwareTpm::~SoftwareTpm() { process_->stop(SIGTERM, std::chrono::milliseconds(1000)); }

// Finds the first complete line that starts with "ASSERT ". In "ok\nASSERT a.c(3): x\r\n" the
// search moves to index 3 and returns "ASSERT a.c(3): x" without the '\r'.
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

QemuOutcome runQemu(const QemuLaunch &launch) {
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::string> argv = launch.argv;
  auto attach = [&](const char *id, unsigned port, bool device) {
    // The FIFO is made even when the device is left out. That keeps the channel indexes fixed (0
    // console, 1 report, 2 log) and simply leaves the text empty.
    channels.push_back(std::make_unique<Channel>(launch.dir / (std::string(id) + ".fifo")));
    if (!device) return;
    char iobase[16];
    std::snprintf(iobase, sizeof iobase, "0x%X", port);
    argv.insert(argv.end(), {"-chardev", std::string("file,id=") + id + ",path=" + channels.back()->path().string(),
                             "-device", std::string("isa-debugcon,iobase=") + iobase + ",chardev=" + id});
  };
  attach("console", kDebugConsolePort, launch.debugConsole);
  attach("report", memory_map::kReportPort, true);
  attach("log", memory_map::kFoundationLogPort, true);

  QemuOutcome outcome;
  std::filesystem::path output = launch.dir / "qemu.out";
  Clock::time_point start = Clock::now();
  // Started after the FIFOs exist and are open on this side, so QEMU's own open of them finds a
  // reader and does not block.
  ChildProcess qemu(argv, output);
  std::vector<pollfd> fds;
  for (const auto &channel : channels) fds.push_back({channel->fd(), POLLIN, 0});
  for (;;) {
    ::poll(fds.data(), fds.size(), 10);
    // Drains all channels on each pass, whatever poll reported, so that a full FIFO does not hold
    // QEMU up.
    for (const auto &channel : channels) channel->drain();
    // Checked before exit and timeout, so an assertion already on the console decides the result
    // even if the time limit has passed too.
    if (std::optional<std::string> line = assertionLine(channels[0]->text())) {
      // The module spins in its halt loop from here on; nothing more will come.
      outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      outcome.end = QemuOutcome::End::Halted;
      outcome.haltLine = *line;
      qemu.stop(SIGKILL, std::chrono::milliseconds(0));
      break;
    }
    if (std::optional<int> status = qemu.poll()) {
      outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Follows the shell's convention for death by signal: signal 11 gives 128 + 11 = 139.
      outcome.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      break;
    }
    if (launch.timeoutSeconds && std::chrono::duration<double>(Clock::now() - start).count() > *launch.timeoutSeconds) {
      outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      outcome.end = QemuOutcome::End::TimedOut;
      qemu.stop(SIGKILL, std::chrono::milliseconds(0));
      break;
    }
  }
  // Bytes written just before QEMU ended are still in the FIFOs, because this side holds them
  // open. Without this last pass the end of the log could be lost.
  for (const auto &channel : channels) channel->drain();
  outcome.console = channels[0]->text();
  outcome.report = channels[1]->text();
  outcome.log = channels[2]->text();
  outcome.qemuOutput = readText(output);
  return outcome;
}

}  // namespace hearth::cli
