// The one file reader of the tools: open without blocking, check what was opened, read no more than the limit.
#include "BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hearth {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<uint8_t> readBoundedFile(const std::filesystem::path &path, const FileKind &kind) {
  const std::string name = path.string();
  // Non-blocking, so that opening a FIFO with no writer returns at once; the type check below refuses it.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw FileError("cannot read " + name + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileError("cannot read " + name + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw FileError("cannot read " + name + ": not a regular file");
  auto tooLarge = [&](const std::string &size) {
    return FileError("cannot read " + name + ": " + size + ", larger than a " + kind.what + " can be (" +
                     std::to_string(kind.limit) + " bytes)");
  };
  if (static_cast<uint64_t>(info.st_size) > kind.limit) throw tooLarge(std::to_string(info.st_size) + " bytes");

  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t length = 0;
  for (;;) {
    // One byte past the limit tells a file that grew while it was read.
    if (length == bytes.size()) {
      if (bytes.size() > kind.limit) throw tooLarge("it grew while it was read");
      bytes.resize(std::min<uint64_t>(kind.limit + 1, std::max<size_t>(bytes.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kind.limit) throw tooLarge("it grew while it was read");
  bytes.resize(length);
  return bytes;
}

std::string readBoundedText(const std::filesystem::path &path, const FileKind &kind) {
  std::vector<uint8_t> bytes = readBoundedFile(path, kind);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace hearth
