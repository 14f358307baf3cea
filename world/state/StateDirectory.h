// The persistent state of a machine: its non-volatile variable store in a directory, locked, written atomically.
// The store is VARS.fd, in the layout of the machine's flash unit 1 (firmware/Include/Library/FlashVariableLib.h):
// QEMU maps the file as that unit, and the host world reads and writes it with the same store library over its
// emulated unit, so both worlds boot from one store.
#pragma once

#include <filesystem>
#include <functional>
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

// variables.bin, the store of the host world before VARS.fd was the one store: only non-volatile variables belong in
// it. Kept to take such a store over, once (and for tests that make one).
std::vector<uint8_t> encodeVariableStore(const VariableStore &store);
// Throws StateError naming what is damaged.
VariableStore decodeVariableStore(const std::vector<uint8_t> &bytes);

// How a run meets a state whose lock another run holds: it waits, telling onWait first whose lock it waits for
// ("waiting for the state lock held by pid N (state DIR)"), or it is refused at once with the same words.
struct LockPolicy {
  bool wait = true;
  std::function<void(const std::string &notice)> onWait;
};

class StateDirectory {
 public:
  // Creates the directory if needed and takes its lock; a second run on the same state waits for it, or is
  // refused (StateError) when the policy says not to wait.
  explicit StateDirectory(std::filesystem::path directory, const LockPolicy &policy = {});
  ~StateDirectory();
  StateDirectory(const StateDirectory &) = delete;
  StateDirectory &operator=(const StateDirectory &) = delete;

  const std::filesystem::path &directory() const { return directory_; }
  std::filesystem::path storePath() const { return directory_ / "VARS.fd"; }
  // A store of the older kind found here is taken over at the first use of the store: its variables are written
  // into VARS.fd (over what that holds), and then it is removed. A damaged one is refused and left as it is.
  std::filesystem::path legacyStorePath() const { return directory_ / "variables.bin"; }

  // VARS.fd's bytes; an absent store is an erased unit. A file that is not the unit's size is refused and left as
  // it is.
  std::vector<uint8_t> loadImage() const;
  // The variables VARS.fd holds as the firmware reads them: none when no bank is valid.
  VariableStore load() const;
  // Makes VARS.fd the image a run left in flash unit 1 (FlashVariableStore::image()); nothing is written when it is
  // what VARS.fd holds. Write-to-temporary, fsync, rename, fsync of the directory: a crash leaves the old store or
  // the new one.
  void save(const std::vector<uint8_t> &image, SaveStep stopAt = SaveStep::None) const;
  // Starts a fresh, erased VARS.fd (replacing a damaged one) and drops a store of the older kind.
  void reset() const;
  // VARS.fd for QEMU to map as flash unit 1, made (erased) when there is none yet.
  std::filesystem::path flashStore() const;

  // The default place: $HEARTH_STATE, else $XDG_STATE_HOME/hearth, else ~/.local/state/hearth.
  static std::filesystem::path defaultDirectory();
  // The directory a --state option names, or the default place when it names none.
  static std::filesystem::path chosen(const std::string &option) {
    return option.empty() ? defaultDirectory() : std::filesystem::path(option);
  }

  // The command that starts a fresh store in this state, as advice after damage: `hearth state reset --state DIR`.
  std::string resetCommand() const;

 private:
  void takeLock(const std::filesystem::path &lock, const LockPolicy &policy);
  void takeOverLegacyStore() const;
  std::vector<uint8_t> readImage() const;
  void writeImage(const std::vector<uint8_t> &bytes, SaveStep stopAt) const;

  std::filesystem::path directory_;
  int lockFd_ = -1;
};

}  // namespace hearth
