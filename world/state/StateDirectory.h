// The persistent state of a machine: its non-volatile variable store in a directory, locked, written atomically.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/VariableStore.h"

namespace hearth {

struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a save may be cut short; a test stops the save there to stand for a crash.
enum class SaveStep { None, AfterTempCreated, AfterPartialWrite, AfterFullWrite, AfterSync, AfterRename };

// Encoding of the store file; only non-volatile variables belong in it.
std::vector<uint8_t> encodeVariableStore(const VariableStore &store);
// Throws StateError naming what is damaged.
VariableStore decodeVariableStore(const std::vector<uint8_t> &bytes);

class StateDirectory {
 public:
  // Creates the directory if needed and takes its lock; a second run on the same state waits for it.
  explicit StateDirectory(std::filesystem::path directory);
  ~StateDirectory();
  StateDirectory(const StateDirectory &) = delete;
  StateDirectory &operator=(const StateDirectory &) = delete;

  const std::filesystem::path &directory() const { return directory_; }
  std::filesystem::path storePath() const { return directory_ / "variables.bin"; }

  // An absent store is an empty one; a damaged store is refused and left as it is.
  VariableStore load() const;
  // Write-to-temporary, fsync, rename, fsync of the directory: a crash leaves the old store or the new one.
  void save(const VariableStore &store, SaveStep stopAt = SaveStep::None) const;
  // Starts a fresh, empty store (the damaged one, if any, is replaced) and drops VARS.fd.
  void reset() const;

  // VARS.fd, the variable store in the layout of the machine's flash unit 1, for QEMU to map. The first use makes it
  // from the variables of variables.bin (written as save() writes), after which it lives on by itself.
  std::filesystem::path flashStorePath() const { return directory_ / "VARS.fd"; }
  std::filesystem::path flashStore() const;
  // The variables VARS.fd holds as the firmware reads it; none when it is absent or holds no valid bank. A file of
  // another size is refused.
  VariableStore loadFlashStore() const;

  // The default place: $HEARTH_STATE, else $XDG_STATE_HOME/hearth, else ~/.local/state/hearth.
  static std::filesystem::path defaultDirectory();
  // The directory a --state option names, or the default place when it names none.
  static std::filesystem::path chosen(const std::string &option) {
    return option.empty() ? defaultDirectory() : std::filesystem::path(option);
  }

 private:
  std::filesystem::path directory_;
  int lockFd_ = -1;
};

}  // namespace hearth
