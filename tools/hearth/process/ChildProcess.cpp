// Starting, watching and ending child processes.
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts children with posix_spawn and collects their wait statuses. A long-lived child keeps its
// status in status_ once reaped, and the polling, waiting and stopping calls look there before
// touching the id again, since a reaped id may pass to another process. A one-shot run instead
// joins the child to pipes and serves them all from a single poll loop until they close or a
// deadline passes, then reaps it. Both ways share the spawn and reap helpers.
extern char **environ;

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The argv and environment as posix_spawn takes them; the strings stay owned by the caller's vectors.
struct SpawnArguments {
  std::vector<char *> argv, env;
  SpawnArguments(const std::vector<std::string> &arguments, const std::vector<std::string> &environment) {
    for (const std::string &arg : arguments) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : environment) env.push_back(const_cast<char *>(entry.c_str()));
    // The given entries precede the inherited ones, and duplicates stay: with A=1 given and A=2
    // inherited, a lookup that takes the first match finds A=1.
    for (char **entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.push_back(nullptr);
  }
};

// Spawns with the file actions given; the attributes put the child into a group of its own when asked.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &environment, bool ownGroup,
            posix_spawn_file_actions_t *actions, bool searchPath = true) {
  SpawnArguments args(argv, environment);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets endGroup and
    // runProcess signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int error = (searchPath ? posix_spawnp : posix_spawn)(&pid, args.argv[0], actions, &attributes, args.argv.data(),
                                                        args.env.data());
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno, hence strerror(error).
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const ProcessSetup &setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (setup.errors) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    // File actions run in order, so stdout is already the output file here; the duplicate shares
    // its file offset, and the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  try {
    pid_ = spawn(argv, setup.environment, setup.ownGroup, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::filesystem::path &outputFile)
    : ChildProcess(argv, ProcessSetup{.output = outputFile}) {}

ChildProcess::~ChildProcess() {
  // A zero grace goes straight on to SIGKILL and the reaping, so no zombie is left.
  if (pid_ > 0 && !status_) stop(SIGKILL, std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::poll() {
  // Once reaped, the pid must not be waited for again; the stored status answers every later call.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t ended = waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child still runs, which leaves status_ empty.
  if (ended == pid_) status_ = status;
  return status_;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (poll()) return *status_;
  // poll has just found the child unreaped, so the pid still belongs to it, even if it ends before
  // the signal arrives.
  kill(pid_, signal);
  Clock::time_point deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (poll()) return *status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The grace is used up: awaitEnd polls once more, then kills and reaps.
  return awaitEnd(std::chrono::milliseconds(0));
}

int ChildProcess::awaitEnd(std::chrono::milliseconds grace) {
  Clock::time_point deadline = Clock::now() + grace;
  while (!poll() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!poll()) {
    kill(pid_, SIGKILL);
    status_ = reap(pid_);
  }
  return *status_;
}

int ChildProcess::wait() {
  if (!poll()) status_ = reap(pid_);
  return *status_;
}

int ChildProcess::endGroup() {
  // Reaped or not, the group may still hold what the child started; the group's id is the child's.
  kill(-pid_, SIGKILL);
  if (!status_) status_ = reap(pid_);
  return *status_;
}

// An exit with 3 gives 3; a death by SIGKILL gives -1, which no exit status (0 to 255) can be.
int ProcessRun::exitStatus() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

ProcessRun runProcess(const std::vector<std::string> &argv, const RunSetup &setup) {
  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int *pair : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (pair[i] >= 0) close(pair[i]);
        pair[i] = -1;
      }
    }
  };
  if ((setup.input && pipe(in) != 0) || pipe(out) != 0 || (setup.captureErrors && pipe(err) != 0)) {
    // Kept before closeAll, whose close calls may change errno.
    std::string why = std::strerror(errno);
    closeAll();
    throw std::runtime_error("cannot start " + argv[0] + ": pipe: " + why);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (setup.captureErrors) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int *pair : {in, out, err}) {
    for (int i = 0; i < 2; ++i) {
      // These closes come after the dup2 actions. A child that kept in[1] would itself hold its
      // stdin open and never read its end.
      if (pair[i] >= 0) posix_spawn_file_actions_addclose(&actions, pair[i]);
    }
  }
  pid_t pid = -1;
  try {
    pid = spawn(argv, setup.environment, setup.ownGroup, &actions, setup.searchPath);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    closeAll();
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. If out[1] or err[1] stayed open here, read would
  // never return 0 and the loop below would not end.
  for (int *end : {&in[0], &out[1], &err[1]}) {
    if (*end >= 0) close(*end);
    *end = -1;
  }

  ProcessRun run;
  const std::string input = setup.input.value_or("");
  size_t written = 0;
  // Empty input has nothing to write, so closing at once gives the child end of file.
  if (in[1] >= 0 && input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // A blocking write of a large input could stall here while the child stalls on its own full
  // output pipe, each waiting for the other.
  if (in[1] >= 0) fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  Clock::time_point end = setup.deadline ? Clock::now() + *setup.deadline : Clock::time_point::max();
  std::string *texts[2] = {&run.out, &run.err};
  int *readers[2] = {&out[0], &err[0]};
  for (;;) {
    std::vector<pollfd> fds;
    for (int i = 0; i < 2; ++i) {
      if (*readers[i] >= 0) fds.push_back({*readers[i], POLLIN, 0});
    }
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    // The loop ends when the pipes are closed, not when the child exits: a descendant that
    // inherited stdout keeps it going.
    if (fds.empty()) break;
    int wait = -1;
    if (setup.deadline) {
      // The cast cuts off fractions: 0.6 ms left becomes 0 and counts as past the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) {
        run.timedOut = true;
        // A negative id signals the whole group. What was read so far stays in run.
        kill(setup.ownGroup ? -pid : pid, SIGKILL);
        break;
      }
      wait = static_cast<int>(left);
    }
    // After a timeout or an interruption the top of the loop looks at the deadline again.
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (const pollfd &fd : fds) {
      // POLLHUP and POLLERR arrive unasked and count too; the read then finds the end that closes
      // the stream.
      if (fd.revents == 0) continue;
      if (fd.fd == in[1]) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (fd.fd != *readers[i]) continue;
        char buffer[65536];
        ssize_t n = read(fd.fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fd.fd);
          *readers[i] = -1;
        }
      }
    }
  }
  closeAll();
  run.waitStatus = reap(pid);
  return run;
}

}  // namespace hearth::cli
