// FIFO channels.
#include "Channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Makes a FIFO and holds one descriptor for both directions, never blocking in a read or write.
// Bytes coming in gather in text_ over repeated drains, while bytes going out are pushed until all
// are taken or time runs out. Failures throw with errno's words, so errno must still be the failed
// call's.
std::string systemError(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

Channel::Channel(const std::filesystem::path &path) : path_(path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error(systemError("mkfifo " + path.string()));
  // With O_NONBLOCK, a write-only open would fail with ENXIO while no reader is there.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(systemError("open " + path.string()));
}

Channel::~Channel() {
  if (fd_ >= 0) close(fd_);
}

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
    // An interrupted read is tried again; EAGAIN, an emptied FIFO, ends the loop.
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

void Channel::write(const std::string &bytes) {
  // One deadline covers the whole call; partial progress does not extend it.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error(systemError("write " + path_.string()));
    // A full FIFO: its reader takes the bytes as the device accepts them.
    if (Clock::now() > deadline) throw std::runtime_error(path_.string() + ": the reader takes no more input");
    pollfd fd = {fd_, POLLOUT, 0};
    ::poll(&fd, 1, 10);
  }
}

}  // namespace hearth::cli
