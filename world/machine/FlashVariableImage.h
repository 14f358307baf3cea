// VARS.fd, the variable store as flash unit 1 holds it: a unit read and written only by the firmware's own store
// library (FlashVariableLib.h), so the host writes and reads exactly the layout, and issues exactly the CFI
// commands, the firmware does.
#pragma once

#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/CfiFlash.h"
#include "machine/VariableStore.h"

namespace hearth {

// The limits of a store: what one bank of the unit holds (FlashVariableLib.h). Records follow the bank's 32-byte
// header, each 32 bytes, the name with its NUL and the data, rounded up to 4; the smallest (an empty name, one
// byte of data) is 36 bytes, so no store holds more variables than kMaxFlashVariables.
inline constexpr size_t kMaxFlashVariableBytes = memory_map::kVariableStoreSize / 2 - 32;
inline constexpr size_t kMaxFlashVariables = kMaxFlashVariableBytes / 36;
// The bytes of the records the non-volatile variables take in a bank.
size_t flashRecordBytes(const VariableStore &variables);
// Throws std::runtime_error saying how far past the limits the non-volatile variables are, before anything of them
// is written; flashVariableImage checks it first.
void requireWithinFlashLimits(const VariableStore &variables);

// Flash unit 1 with the store open on it: the one variable store of a machine, whichever world runs. The unit is a
// device of its own, like the VARS.fd it stands for: it answers in every machine that maps it (a DXE foundation
// maps it into its machine while it lives, and the DXE core reads and writes it there through the store library)
// and, for the host's own reads and writes between runs, in a machine of its own, current only while they run.
class FlashVariableStore {
 public:
  // An erased unit (an empty store), or one holding `image`; throws std::runtime_error for an image that is not
  // memory_map::kVariableStoreSize bytes.
  FlashVariableStore();
  explicit FlashVariableStore(std::vector<uint8_t> image);
  ~FlashVariableStore();
  FlashVariableStore(const FlashVariableStore &) = delete;
  FlashVariableStore &operator=(const FlashVariableStore &) = delete;

  // The unit's bytes as they stand: what VARS.fd becomes.
  const std::vector<uint8_t> &image() const { return unit_->contents(); }
  // The variables as the firmware reads them, in store order: none when no bank is valid.
  VariableStore variables() const;
  // What the firmware's reader finds in the unit now (damaged banks or records, what interrupted writes left), in
  // the words of the firmware's log (without its "variable store: "), a line each; none for an erased unit.
  std::vector<std::string> findings() const;
  // The variable as the store holds it now; the pointer stays good until the next call.
  const Variable *find(const std::u16string &name, const GuidBytes &vendor) const;
  // Written by the library as the firmware writes it: in place, appended, or (empty data) deleted. Throws
  // std::runtime_error when the library refuses, the store then as it was.
  void set(const std::u16string &name, const GuidBytes &vendor, uint32_t attributes, std::vector<uint8_t> data);
  // The unit erased, as a fresh VARS.fd.
  void clear();

  // The open store, for a binding that reads and writes it where the unit is mapped (DxeCoreFlashVariableLib.h).
  FLASH_VARIABLE_STORE *store() { return &store_; }
  CfiFlash &unit() { return *unit_; }
  // The unit answers at its address in `machine` too, until as many unmaps as maps.
  void mapInto(Machine &machine);
  void unmapFrom(Machine &machine);

 private:
  // Runs `work` with the unit's own machine current, the one current before current again afterwards.
  template <typename Work>
  auto onOwnMachine(Work work) const;

  std::unique_ptr<Machine> own_;
  std::unique_ptr<CfiFlash> unit_;
  mutable FLASH_VARIABLE_STORE store_{};
  mutable VariableStore lastRead_;
  std::vector<std::pair<Machine *, unsigned>> mappings_;
};

// An image of memory_map::kVariableStoreSize bytes holding the non-volatile variables in their order (a volatile
// one has no place in a store: the DXE core keeps those itself), each written by the library into an erased unit (an
// erased unit when there are none): how a test or a boot configuration makes a store. Throws std::runtime_error when
// they do not fit a bank.
std::vector<uint8_t> flashVariableImage(const VariableStore &variables);

// The variables of an image as the firmware reads it: none when no bank is valid. Throws std::runtime_error for an
// image that is not the store's size.
VariableStore variablesFromFlashImage(const std::vector<uint8_t> &image);

// The variables of the store at memory_map::kVariableStoreBase of the current machine, read through its bus as the
// firmware reads them.
VariableStore readFlashVariables();

}  // namespace hearth
