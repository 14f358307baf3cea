// QEMU's machine protocol (QMP) on a UNIX socket: the greeting, the capabilities negotiation, commands with their
// answers (events that come in between are kept aside), and the two commands a run needs, screendump and quit.
// The screen images QEMU writes are read back here for their size (PPM also for their pixels).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hearth/format/Json.h"

namespace hearth::cli {

// QEMU refused a command (its error class and description), or the monitor did not answer in time.
struct QemuMonitorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class QemuMonitor {
 public:
  // Connects to the socket, waiting up to `wait` for QEMU to open it, and leaves the negotiation mode.
  QemuMonitor(const std::filesystem::path &socket, std::chrono::milliseconds wait);
  ~QemuMonitor();
  QemuMonitor(const QemuMonitor &) = delete;
  QemuMonitor &operator=(const QemuMonitor &) = delete;

  // QEMU's version as its greeting gives it, e.g. "7.2.22".
  const std::string &version() const { return version_; }

  // Runs the command and returns what it returned; throws QemuMonitorError for an error answer, a closed
  // connection or no answer within `wait`.
  Json execute(const std::string &command, const Json &arguments = Json::object(),
               std::chrono::milliseconds wait = std::chrono::seconds(10));

  // The screen as QEMU shows it, into `file` (an absolute path): PNG when the name ends in .png, else PPM.
  void screendump(const std::filesystem::path &file);

  // Asks QEMU to end. A connection closed before the answer counts as done: QEMU is on its way out.
  void quit(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Events QEMU sent while a command was waiting for its answer or receiveEvents() read them, in order.
  const std::vector<Json> &events() const { return events_; }

  // The socket, for a poll that also wakes for QEMU's events.
  int fd() const { return fd_; }
  // Keeps the events QEMU has sent so far, without waiting; false once QEMU has closed its monitor.
  bool receiveEvents();

 private:
  // The next whole message, or throws once `deadline` is past or the connection is closed.
  Json receive(std::chrono::steady_clock::time_point deadline);
  // The next whole message already read, if there is one.
  std::optional<Json> takeMessage();

  int fd_ = -1;
  std::string pending_;  // bytes after the last whole line
  std::string version_;
  std::vector<Json> events_;
  uint64_t nextId_ = 1;
};

// A screen image's size, and for PPM (binary P6, 8-bit samples) its pixels as RGB triples, row by row.
struct ScreenImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // empty for PNG
};

// Throws std::runtime_error for a file that is neither a P6 PPM with maximum 255 nor a PNG.
ScreenImage readScreenImage(const std::filesystem::path &file);
ScreenImage parsePpm(const std::vector<uint8_t> &bytes);

}  // namespace hearth::cli
