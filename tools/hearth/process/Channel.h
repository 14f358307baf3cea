// A byte channel to or from a child process through a FIFO, read as it comes.
#pragma once

#include <filesystem>
#include <string>

namespace hearth::cli {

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
  // For a channel the other side reads (the serial port's input): writes all of `bytes`, waiting for room.
  void write(const std::string &bytes);
  const std::string &text() const { return text_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string text_;
};

}  // namespace hearth::cli
