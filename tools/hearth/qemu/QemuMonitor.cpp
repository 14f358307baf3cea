// The QMP client and the screen image reader.
#include "QemuMonitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/BoundedFile.h"
#include "common/ByteOrder.h"

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close. The deadline is checked after a
// failed attempt, so even a zero `wait` gets one try.
int connectUnix(const std::filesystem::path &path, std::chrono::milliseconds wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The `>=` keeps a byte for the terminating NUL that strcpy writes: where sun_path has 108
  // bytes, as on Linux, a path may have at most 107.
  if (path.string().size() >= sizeof address.sun_path) {
    throw QemuMonitorError("the monitor's socket path is too long: " + path.string());
  }
  std::strcpy(address.sun_path, path.c_str());
  Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw QemuMonitorError(std::string("cannot make a socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return fd;
    // Saved before close(), which may overwrite errno; both the retry test and the message need
    // connect's own error.
    int error = errno;
    ::close(fd);
    // QEMU opens the socket a moment after it starts.
    if ((error != ENOENT && error != ECONNREFUSED) || Clock::now() > deadline) {
      throw QemuMonitorError("cannot connect to QEMU's monitor at " + path.string() + ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

[[noreturn]] void notPpm(const std::string &what) { throw std::runtime_error("not a PPM image: " + what); }

}  // namespace

QemuMonitor::QemuMonitor(const std::filesystem::path &socket, std::chrono::milliseconds wait)
    : fd_(connectUnix(socket, wait)) {
  try {
    // `wait` covers only the connecting; the greeting gets ten seconds of its own.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // QMP greets unasked and without an id, so the greeting is read with receive() and not through
    // execute(), which would skip it as an answer to something else.
    Json greeting = receive(deadline);
    if (!greeting.contains("QMP")) throw QemuMonitorError("QEMU's monitor did not greet: " + greeting.dump());
    const Json &v = greeting["QMP"]["version"]["qemu"];
    version_ = std::to_string(v.value("major", 0)) + "." + std::to_string(v.value("minor", 0)) + "." +
               std::to_string(v.value("micro", 0));
    // Until this command succeeds, QMP refuses the others, so it has to be the first one sent.
    execute("qmp_capabilities");
  } catch (...) {
    ::close(fd_);
    // A constructor that throws never gets its destructor run, which is why the descriptor is
    // closed by hand before this.
    throw;
  }
}

QemuMonitor::~QemuMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

// Cuts one line off the front of pending_ and leaves the rest: from `{"return": {}}\r\n{"ev` it
// returns the first object and keeps `{"ev` until more bytes arrive. Blank lines are skipped.
std::optional<Json> QemuMonitor::takeMessage() {
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
    // With exceptions off, bad JSON comes back as a discarded value, so callers see a
    // QemuMonitorError rather than the parser's own type.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) throw QemuMonitorError("QEMU's monitor said something that is not JSON: " + line);
    return message;
  }
  return std::nullopt;
}

bool QemuMonitor::receiveEvents() {
  for (;;) {
    // Buffered messages go first: execute() may have read past its answer, and poll() does not
    // wake for bytes already taken off the socket.
    while (std::optional<Json> message = takeMessage()) {
      // An answer here is to a command given up on earlier.
      if (message->contains("event")) events_.push_back(std::move(*message));
    }
    pollfd fd = {fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream is met only after the whole lines read before it were handled, so QEMU's last
    // events are in events_ when this returns false.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

Json QemuMonitor::receive(Clock::time_point deadline) {
  for (;;) {
    // Looked at before the clock, so a message already read is returned even when the deadline has
    // passed.
    if (std::optional<Json> message = takeMessage()) return *message;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw QemuMonitorError("QEMU's monitor did not answer in time");
    pollfd fd = {fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) throw QemuMonitorError(std::string("poll: ") + std::strerror(errno));
    // A timeout or a signal goes round again; the remaining time is worked out afresh, and the
    // check above throws once it is used up.
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw QemuMonitorError("QEMU closed its monitor");
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

Json QemuMonitor::execute(const std::string &command, const Json &arguments, std::chrono::milliseconds wait) {
  // Ids are not reused within a connection, so a late answer to a command that timed out cannot
  // pass for this one's.
  uint64_t id = nextId_++;
  Json request = {{"execute", command}, {"id", id}};
  if (!arguments.empty()) request["arguments"] = arguments;
  std::string text = request.dump() + "\n";
  // send() may take only part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE that would end the process.
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw QemuMonitorError("QEMU closed its monitor");
    sent += static_cast<size_t>(n);
  }
  // Fixed once for the whole exchange, so a stream of events cannot stretch the wait.
  Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    Json message = receive(deadline);
    if (message.contains("event")) {
      events_.push_back(std::move(message));
      continue;
    }
    if (message.value("id", Json()) != Json(id)) continue;  // the answer to a command given up on earlier
    if (message.contains("error")) {
      const Json &error = message["error"];
      throw QemuMonitorError("QEMU refused " + command + ": " + error.value("desc", error.dump()));
    }
    return message.value("return", Json::object());
  }
}

void QemuMonitor::screendump(const std::filesystem::path &file) {
  Json arguments = {{"filename", file.string()}};
  if (file.extension() == ".png") arguments["format"] = "png";
  execute("screendump", arguments);
}

void QemuMonitor::quit(std::chrono::milliseconds wait) {
  try {
    execute("quit", Json::object(), wait);
  } catch (const QemuMonitorError &error) {
    // Told apart by its text, which execute() and receive() both throw for a closed connection.
    // Changing the wording there without changing it here would make a normal quit fail.
    if (std::string(error.what()) != "QEMU closed its monitor") throw;
  }
}

ScreenImage parsePpm(const std::vector<uint8_t> &bytes) {
  // The read position shared by the two lambdas below; it only moves forward and stays within the
  // size of `bytes`.
  size_t at = 0;
  // The header's fields are separated by whitespace and comments that run to the end of their line.
  auto field = [&]() -> std::string {
    for (;;) {
      while (at < bytes.size() && std::isspace(bytes[at])) ++at;
      if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        continue;
      }
      break;
    }
    std::string text;
    while (at < bytes.size() && !std::isspace(bytes[at]) && bytes[at] != '#') text.push_back(bytes[at++]);
    return text;
  };
  auto number = [&](const char *what) -> uint32_t {
    std::string text = field();
    // Nine digits at most keep the value under 1,000,000,000, which fits uint32_t and cannot make
    // stoul overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
      notPpm(std::string("bad ") + what);
    }
    return static_cast<uint32_t>(std::stoul(text));
  };
  if (field() != "P6") notPpm("no P6 magic");
  ScreenImage image;
  image.width = number("width");
  image.height = number("height");
  if (number("maximum") != 255) notPpm("samples are not 8-bit");
  // One whitespace byte ends the header; the samples follow.
  if (at >= bytes.size() || !std::isspace(bytes[at])) notPpm("no end of header");
  // Just one byte is skipped, since a first sample of 0x20 or 0x0A looks like whitespace but
  // belongs to the picture.
  ++at;
  // Widened to 64 bits before multiplying: 640 by 480 gives 921600 bytes, and two nine-digit sizes
  // still stay under 2^64.
  uint64_t length = uint64_t(image.width) * image.height * 3;
  if (bytes.size() - at < length) notPpm("the pixels stop short");
  image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  return image;
}

ScreenImage readScreenImage(const std::filesystem::path &file) {
  std::vector<uint8_t> bytes = readBoundedFile(file, file_kind::kScreenImage);
  static const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes are the signature (8), the chunk's length (4) and type (4), the width (4) and the
  // height (4). A shorter file goes on to parsePpm, which refuses it for its magic.
  if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) {
    // The header chunk comes first: its length, "IHDR", then the width and the height.
    if (std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) throw std::runtime_error(file.string() + ": no PNG header");
    return {loadBe32(&bytes[16]), loadBe32(&bytes[20]), {}};
  }
  try {
    return parsePpm(bytes);
  } catch (const std::runtime_error &error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
}

}  // namespace hearth::cli
