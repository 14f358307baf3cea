// The state directory: the lock, VARS.fd and its atomic replacement, and the older store it takes over.
#include "StateDirectory.h"

#include "common/BoundedFile.h"
#include "common/ByteOrder.h"
#include "machine/FlashVariableImage.h"

#include <Platform/HearthMemoryMap.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hearth {

namespace {

// Guards a directory that holds a machine's variables and moves them between stores in memory and
// files. Constructing a StateDirectory takes the lock the other methods rely on, and the
// destructor gives it up. loadImage first folds in an older variables.bin, if there is one, then
// returns the bytes of VARS.fd or an erased image. save applies the variables to that image and,
// when bytes differ, hands it to writeImage, which replaces the file by way of a temporary one.
// The encode and decode functions handle the older format.
constexpr char kMagic[8] = {'H', 'R', 'T', 'H', 'V', 'A', 'R', 'S'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 8 + 4 + 4 + 4 + 4;  // magic, version, count, payload length, payload CRC

// The common reflected CRC-32, as in zlib: the text 123456789 gives 0xCBF43926. The table is built
// once, at the first call, and holds the effect of each byte value on the register.
uint32_t crc32(const uint8_t *data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

class Reader {
 public:
  Reader(const std::vector<uint8_t> &bytes, size_t offset) : bytes_(bytes), offset_(offset) {}
  bool take(void *out, size_t length) {
    if (bytes_.size() - offset_ < length) return false;
    std::memcpy(out, bytes_.data() + offset_, length);
    offset_ += length;
    return true;
  }
  uint32_t u32(const char *what) {
    uint8_t raw[4];
    if (!take(raw, 4)) throw StateError(std::string("variable store is damaged: truncated ") + what);
    return loadLe32(raw);
  }
  size_t offset() const { return offset_; }

 private:
  const std::vector<uint8_t> &bytes_;
  size_t offset_;
};

// A directory where a store belongs is refused in words; a stream would only fail to read it.
void refuseDirectory(const std::filesystem::path &path) {
  // A path that does not exist passes, so callers may ask this before they test for existence.
  if (std::filesystem::is_directory(path)) {
    throw StateError(path.string() + " is a directory, not a variable store (left untouched; move it away)");
  }
}

// A store file as it is, or refused as it is.
std::vector<uint8_t> readStoreFile(const std::filesystem::path &path, const FileKind &kind, const std::string &reset) {
  try {
    return readBoundedFile(path, kind);
  } catch (const FileError &error) {
    throw StateError(std::string(error.what()) + " (left untouched; `" + reset + "` starts a fresh one)");
  }
}

// Used on a directory, fsync makes renames and removals in it last through a crash; syncing a
// file's data does not promise that for its name.
void syncPath(const std::filesystem::path &path, int flags) {
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) throw StateError("cannot open " + path.string() + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw StateError("cannot sync " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::vector<uint8_t> encodeVariableStore(const VariableStore &store) {
  std::vector<uint8_t> payload;
  uint32_t count = 0;
  for (const Variable &variable : store.all()) {
    if ((variable.attributes & VariableStore::kNonVolatile) == 0) continue;
    ++count;
    appendLe32(payload, static_cast<uint32_t>(variable.name.size()));
    for (char16_t c : variable.name) appendLe16(payload, c);
    payload.insert(payload.end(), variable.vendor.begin(), variable.vendor.end());
    appendLe32(payload, variable.attributes);
    appendLe32(payload, static_cast<uint32_t>(variable.data.size()));
    payload.insert(payload.end(), variable.data.begin(), variable.data.end());
  }
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  appendLe32(out, kVersion);
  appendLe32(out, count);
  appendLe32(out, static_cast<uint32_t>(payload.size()));
  appendLe32(out, crc32(payload.data(), payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

VariableStore decodeVariableStore(const std::vector<uint8_t> &bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    throw StateError("variable store is damaged: not a Hearth variable store");
  }
  Reader header(bytes, sizeof kMagic);
  uint32_t version = header.u32("header");
  if (version != kVersion) throw StateError("variable store has unknown version " + std::to_string(version));
  uint32_t count = header.u32("header");
  if (count > kMaxFlashVariables) {
    throw StateError("variable store holds " + std::to_string(count) + " variables, more than VARS.fd can (" +
                     std::to_string(kMaxFlashVariables) + ")");
  }
  uint32_t length = header.u32("header");
  uint32_t crc = header.u32("header");
  if (bytes.size() - kHeaderSize != length) throw StateError("variable store is damaged: length does not match");
  if (crc32(bytes.data() + kHeaderSize, length) != crc)
    throw StateError("variable store is damaged: checksum mismatch");

  VariableStore store;
  Reader reader(bytes, kHeaderSize);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nameLength = reader.u32("name length");
    if (nameLength > length) throw StateError("variable store is damaged: name length out of range");
    std::u16string name(nameLength, u'\0');
    for (char16_t &c : name) {
      uint8_t raw[2];
      if (!reader.take(raw, 2)) throw StateError("variable store is damaged: truncated name");
      c = loadLe16(raw);
    }
    GuidBytes vendor;
    if (!reader.take(vendor.data(), vendor.size())) throw StateError("variable store is damaged: truncated GUID");
    uint32_t attributes = reader.u32("attributes");
    uint32_t dataLength = reader.u32("data length");
    if (dataLength > length) throw StateError("variable store is damaged: data length out of range");
    std::vector<uint8_t> data(dataLength);
    if (!reader.take(data.data(), data.size())) throw StateError("variable store is damaged: truncated data");
    store.set(name, vendor, attributes, std::move(data));
  }
  if (reader.offset() != bytes.size()) throw StateError("variable store is damaged: trailing bytes");
  return store;
}

StateDirectory::StateDirectory(std::filesystem::path directory, const LockPolicy &policy)
    : directory_(std::move(directory)) {
  std::error_code error;
  if (std::filesystem::exists(directory_, error) && !std::filesystem::is_directory(directory_, error)) {
    throw StateError("state directory " + directory_.string() + " is a file, not a directory");
  }
  std::filesystem::create_directories(directory_, error);
  if (error) throw StateError("cannot create state directory " + directory_.string() + ": " + error.message());
  std::filesystem::path lock = directory_ / "lock";
  // Close-on-exec keeps a program started from here from inheriting the descriptor and, with it,
  // the lock.
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A state that cannot be written (a read-only or full file system) still boots when the boot changes nothing:
  // the lock is then taken on the lock file as it is, or on the directory when there is none.
  if (lockFd_ < 0) lockFd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (lockFd_ < 0) lockFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) throw StateError("cannot open " + lock.string() + ": " + std::strerror(errno));
  takeLock(lock, policy);
  // Holding the lock, any temporary store is what a crashed save left behind.
  for (const auto &entry : std::filesystem::directory_iterator(directory_, error)) {
    std::string name = entry.path().filename().string();
    // The names end in a process id, so they are matched by prefix. Before takeLock this could
    // delete the file of a save still running.
    if (name.rfind("VARS.fd.tmp.", 0) == 0 || name.rfind("variables.bin.tmp.", 0) == 0) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

// The lock is the file's flock, which serialises runs; a POSIX lock on the same file beside it lets a waiting run
// ask whose it is. A holder that has not yet taken the POSIX lock (or a run of an older build) is "another run".
void StateDirectory::takeLock(const std::filesystem::path &lock, const LockPolicy &policy) {
  // This runs under the constructor, and a constructor that throws gets no destructor call, so the
  // descriptor is closed here. errno is saved first because close may change it.
  auto fail = [&](const std::string &what) {
    int saved = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    throw StateError(what + " " + lock.string() + ": " + std::strerror(saved));
  };
  // Tried without blocking first, so that the holder can be named before any wait begins.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail("cannot lock");
    // The zeroed start and length cover the whole file. F_GETLK takes no lock: it reports one that
    // would conflict, and F_UNLCK means there is none to name.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    std::string holder = "another run";
    if (::fcntl(lockFd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
      holder = "pid " + std::to_string(probe.l_pid);
    std::string where = " (state " + directory_.string() + ")";
    if (!policy.wait) {
      ::close(lockFd_);
      lockFd_ = -1;
      throw StateError("the state lock is held by " + holder + where + "; --no-wait gives up instead of waiting");
    }
    if (policy.onWait) policy.onWait("waiting for the state lock held by " + holder + where);
    int rc;
    // A signal can interrupt the blocking wait; only that case is tried again.
    while ((rc = ::flock(lockFd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) fail("cannot lock");
  }
  // Taken after the flock, so the pid shown is that of a run that got the lock. A write lock needs
  // a descriptor open for writing, so on the read-only fallbacks this fails and waiters are told
  // of "another run".
  struct flock owner {};
  owner.l_type = F_WRLCK;
  owner.l_whence = SEEK_SET;
  (void)::fcntl(lockFd_, F_SETLK, &owner);  // only for the waiters' notice: the flock is the lock
}

std::string StateDirectory::resetCommand() const {
  std::string path = directory_.string();
  // These characters mean nothing special to a shell here; a path with any other, such as a space,
  // is quoted. An empty path is quoted too, so that --state keeps an argument.
  bool plain = !path.empty() && path.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_-+./:=@%,") == std::string::npos;
  if (!plain) {
    std::string quoted = "'";
    // Single quotes cannot enclose a single quote, so each one closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    path = quoted + "'";
  }
  return "hearth state reset --state " + path;
}

StateDirectory::~StateDirectory() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the lock
}

// Reads VARS.fd alone and does not look for the older store. takeOverLegacyStore depends on that:
// loadImage would call straight back into it.
std::vector<uint8_t> StateDirectory::readImage() const {
  std::filesystem::path path = storePath();
  refuseDirectory(path);
  std::error_code error;
  // Erased flash reads as all one bits, hence 0xFF.
  if (!std::filesystem::exists(path, error)) return std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF);
  std::vector<uint8_t> bytes = readStoreFile(path, file_kind::kVariableStore, resetCommand());
  if (bytes.size() != memory_map::kVariableStoreSize) {
    throw StateError(path.string() + " is not a variable store image (" + std::to_string(bytes.size()) +
                     " bytes, not " + std::to_string(memory_map::kVariableStoreSize) + "; left untouched; `" +
                     resetCommand() + "` starts a fresh one)");
  }
  return bytes;
}

// The new bytes appear under the final name in one step, by rename. stopAt returns early with the
// files as they stand; up to AfterSync that includes the temporary file, which the next
// constructor on this directory clears away.
void StateDirectory::writeImage(const std::vector<uint8_t> &bytes, SaveStep stopAt) const {
  // Kept in the same directory because rename is atomic only within one file system.
  std::filesystem::path temp = directory_ / ("VARS.fd.tmp." + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError("cannot write " + temp.string() + ": " + std::strerror(errno));
  auto fail = [&](const std::string &what) {
    ::close(fd);
    std::filesystem::remove(temp);
    throw StateError(what + " " + temp.string() + ": " + std::strerror(errno));
  };
  if (stopAt == SaveStep::AfterTempCreated) return (void)::close(fd);
  size_t written = 0;
  // AfterPartialWrite stops at half: of 1000 bytes, 500 are written.
  size_t limit = stopAt == SaveStep::AfterPartialWrite ? bytes.size() / 2 : bytes.size();
  while (written < limit) {
    // write may accept fewer bytes than asked, so the loop goes on from written. A result of 0
    // counts as a failure, or the loop could spin without end.
    ssize_t n = ::write(fd, bytes.data() + written, limit - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    written += static_cast<size_t>(n);
  }
  if (stopAt == SaveStep::AfterPartialWrite || stopAt == SaveStep::AfterFullWrite) return (void)::close(fd);
  // The data must reach the disk before the rename; otherwise a crash could leave VARS.fd naming a
  // file whose contents were never stored.
  if (::fsync(fd) != 0) fail("cannot sync");
  ::close(fd);
  if (stopAt == SaveStep::AfterSync) return;
  if (::rename(temp.c_str(), storePath().c_str()) != 0) {
    std::filesystem::remove(temp);
    throw StateError("cannot replace " + storePath().string() + ": " + std::strerror(errno));
  }
  if (stopAt == SaveStep::AfterRename) return;
  syncPath(directory_, O_RDONLY | O_DIRECTORY);
}

void StateDirectory::takeOverLegacyStore() const {
  std::filesystem::path legacy = legacyStorePath();
  std::error_code error;
  if (!std::filesystem::exists(legacy, error)) return;
  refuseDirectory(legacy);
  std::vector<uint8_t> bytes = readStoreFile(legacy, file_kind::kLegacyVariableStore, resetCommand());
  VariableStore variables;
  try {
    variables = decodeVariableStore(bytes);
  } catch (const StateError &error) {
    throw StateError(legacy.string() + ": " + error.what() + " (left untouched; `" + resetCommand() +
                     "` starts a fresh one)");
  }
  // The older store was the host world's, written at each of its boots, so it is the newer of the two: VARS.fd is
  // brought to hold just its variables, each change written by the store library. A crash before it is removed
  // takes it over again, which then changes nothing.
  std::vector<uint8_t> image = readImage();
  std::vector<uint8_t> updated;
  try {
    requireWithinFlashLimits(variables);
    FlashVariableStore unit(image);
    VariableStore stored = unit.variables();
    for (const Variable &v : stored.all()) {
      const Variable *kept = variables.find(v.name, v.vendor);
      if (kept == nullptr || (kept->attributes & VariableStore::kNonVolatile) == 0) unit.set(v.name, v.vendor, 0, {});
    }
    for (const Variable &v : variables.all()) {
      if ((v.attributes & VariableStore::kNonVolatile) == 0) continue;
      const Variable *old = stored.find(v.name, v.vendor);
      if (old == nullptr || old->attributes != v.attributes || old->data != v.data)
        unit.set(v.name, v.vendor, v.attributes, v.data);
    }
    updated = unit.image();
  } catch (const std::runtime_error &error) {
    throw StateError(legacy.string() + ": " + error.what());
  }
  if (updated != image || !std::filesystem::exists(storePath())) writeImage(updated, SaveStep::None);
  std::filesystem::remove(legacy);
  syncPath(directory_, O_RDONLY | O_DIRECTORY);
}

std::vector<uint8_t> StateDirectory::loadImage() const {
  // Must come first, so that the image returned includes the older variables. The methods built on
  // this one are const, yet may write and delete files.
  takeOverLegacyStore();
  return readImage();
}

VariableStore StateDirectory::load() const { return variablesFromFlashImage(loadImage()); }

void StateDirectory::save(const std::vector<uint8_t> &image, SaveStep stopAt) const {
  if (image.size() != memory_map::kVariableStoreSize) {
    throw StateError(storePath().string() + ": a variable store image is " +
                     std::to_string(memory_map::kVariableStoreSize) + " bytes, not " + std::to_string(image.size()));
  }
  // An absent VARS.fd reads as an erased unit, so a boot that changes nothing writes nothing, even then.
  if (image == loadImage()) return;
  try {
    writeImage(image, stopAt);
  } catch (const StateError &error) {
    throw StateError("the variables changed, but the state in " + directory_.string() + " cannot be written (" +
                     error.what() + ")");
  }
}

void StateDirectory::reset() const {
  // Nothing is read first, so damaged contents cannot stop their own reset.
  writeImage(std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF), SaveStep::None);
  // If it stayed, the next load would put its variables back into the fresh image. Removing a file
  // that is not there is no error.
  std::filesystem::remove(legacyStorePath());
  syncPath(directory_, O_RDONLY | O_DIRECTORY);
}

std::filesystem::path StateDirectory::flashStore() const {
  // Loading also checks an existing file's size before its path is handed out.
  std::vector<uint8_t> image = loadImage();
  if (!std::filesystem::exists(storePath())) writeImage(image, SaveStep::None);
  return storePath();
}

std::filesystem::path StateDirectory::defaultDirectory() {
  // An empty variable counts as unset. HEARTH_STATE is used as given, while the other places get a
  // hearth subdirectory.
  if (const char *state = std::getenv("HEARTH_STATE"); state != nullptr && *state != '\0') return state;
  if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "hearth";
  }
  // Without HOME the result is relative to the working directory: ./.local/state/hearth.
  const char *home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "hearth";
}

}  // namespace hearth
