// Flash unit 1 with its store open: the host's reads and writes through the firmware's store library.
#include "machine/FlashVariableImage.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>

#include "machine/CfiFlash.h"

namespace hearth {

namespace {

// Keeps a variable store in an emulated flash unit that sits on a private Machine, and converts
// between that flash image and a VariableStore. The firmware library reaches flash through
// whichever Machine is current, so calls into it from the class go through onOwnMachine, which
// switches machines and switches back. The same unit can also be mapped into other machines, which
// then read and write the same bytes. Listing the variables parses the flash afresh each time,
// while set() works through the store handle opened by the constructor or by clear().
std::vector<uint8_t> requireStoreSize(std::vector<uint8_t> image) {
  if (image.size() != memory_map::kVariableStoreSize) {
    throw std::runtime_error("a variable store image is " + std::to_string(memory_map::kVariableStoreSize) + " bytes");
  }
  return image;
}

}  // namespace

// Adds up the space the non-volatile variables take as records. Each name is counted in two-byte
// characters with its terminator, and each record is rounded up to 4 bytes: a 4-character name
// with 5 bytes of data adds 10 + 5 to the record header before rounding.
size_t flashRecordBytes(const VariableStore &variables) {
  size_t bytes = 0;
  for (const Variable &v : variables.all()) {
    if ((v.attributes & VariableStore::kNonVolatile) == 0) continue;
    bytes += (sizeof(FLASH_VARIABLE_RECORD) + 2 * (v.name.size() + 1) + v.data.size() + 3) & ~size_t{3};
  }
  return bytes;
}

// Only non-volatile variables count towards either limit, and exactly reaching a limit is still
// accepted.
void requireWithinFlashLimits(const VariableStore &variables) {
  size_t count = 0;
  for (const Variable &v : variables.all()) count += (v.attributes & VariableStore::kNonVolatile) != 0;
  size_t bytes = flashRecordBytes(variables);
  if (count > kMaxFlashVariables || bytes > kMaxFlashVariableBytes) {
    throw std::runtime_error("the variables do not fit the flash store: " + std::to_string(count) + " variables in " +
                             std::to_string(bytes) + " bytes of records, past its " +
                             std::to_string(kMaxFlashVariables) + " variables in " +
                             std::to_string(kMaxFlashVariableBytes) + " bytes");
  }
}

template <typename Work>
auto FlashVariableStore::onOwnMachine(Work work) const {
  // The previous machine is captured before the switch and restored by the destructor, so it comes
  // back even when the work throws.
  struct Restore {
    Machine *previous;
    ~Restore() {
      if (previous != nullptr) previous->makeCurrent();
    }
  } restore{Machine::currentOrNull()};
  own_->makeCurrent();
  return work();
}

// Starts from all 0xFF bytes, the state of erased flash.
FlashVariableStore::FlashVariableStore()
    : FlashVariableStore(std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF)) {}

FlashVariableStore::FlashVariableStore(std::vector<uint8_t> image) : own_(std::make_unique<Machine>()) {
  own_->setRecording(false);
  unit_ = std::make_unique<CfiFlash>(*own_, memory_map::kVariableStoreBase, requireStoreSize(std::move(image)));
  // No valid bank is an empty store, which the first write makes.
  onOwnMachine([&] {
    (void)FlashVariableOpen(&store_, memory_map::kVariableStoreBase,
                            static_cast<UINT32>(memory_map::kVariableStoreSize));
  });
}

FlashVariableStore::~FlashVariableStore() {
  // The unit is about to go away, so it is released from each machine still mapping it, whatever
  // the count. mappings_ holds plain pointers, so those machines must still be alive here.
  for (auto &[machine, count] : mappings_) machine->releaseDevice(unit_.get());
}

// Reads the flash itself, so changes made through another machine that maps the unit are seen.
VariableStore FlashVariableStore::variables() const {
  return onOwnMachine([] { return readFlashVariables(); });
}

std::vector<std::string> FlashVariableStore::findings() const {
  return onOwnMachine([] {
    FLASH_VARIABLE_STORE store;
    (void)FlashVariableOpen(&store, memory_map::kVariableStoreBase,
                            static_cast<UINT32>(memory_map::kVariableStoreSize));
    std::vector<std::string> lines;
    // Two erased banks are simply a store nobody has written yet, so there is nothing to report.
    if (store.Health.Bank[0] == FLASH_VARIABLE_BANK_ERASED && store.Health.Bank[1] == FLASH_VARIABLE_BANK_ERASED) {
      return lines;
    }
    // The lambda captures nothing, so that it can be passed as a plain function pointer; the
    // result list travels through the context argument instead.
    FlashVariableDescribe(
        &store,
        [](VOID *context, const CHAR8 *format, UINT32 first, UINT32 second, UINT32 third) {
          char line[256];
          // The firmware's print writes hex digits in upper case.
          std::string upper(reinterpret_cast<const char *>(format));
          // A replaced pair no longer matches the search, so looking again from the same position
          // moves on to the next one.
          for (size_t at = upper.find("%x"); at != std::string::npos; at = upper.find("%x", at)) upper[at + 1] = 'X';
          std::snprintf(line, sizeof line, upper.c_str(), first, second, third);
          std::string text(line);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          const std::string prefix = "variable store: ";
          if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
          static_cast<std::vector<std::string> *>(context)->push_back(text);
        },
        &lines);
    return lines;
  });
}

// The returned pointer points into lastRead_, which the next find() replaces, so use or copy the
// variable before calling again.
const Variable *FlashVariableStore::find(const std::u16string &name, const GuidBytes &vendor) const {
  lastRead_ = variables();
  return lastRead_.find(name, vendor);
}

void FlashVariableStore::set(const std::u16string &name, const GuidBytes &vendor, uint32_t attributes,
                             std::vector<uint8_t> data) {
  EFI_STATUS status = onOwnMachine([&] {
    return FlashVariableSet(&store_, name.c_str(), reinterpret_cast<const EFI_GUID *>(vendor.data()), attributes,
                            data.data(), static_cast<UINT32>(data.size()));
  });
  // Tested before the general check, which would also catch this status and lose the more specific
  // message.
  if (status == EFI_OUT_OF_RESOURCES) throw std::runtime_error("the variables do not fit the flash store");
  if (EFI_ERROR(status)) throw std::runtime_error("the flash store refused a variable");
}

void FlashVariableStore::clear() {
  // Every block erased by its command, as a programmer would erase the unit.
  onOwnMachine([&] {
    for (uint64_t block = 0; block < memory_map::kVariableStoreSize; block += CfiFlash::kBlockSize) {
      own_->mmioWrite(memory_map::kVariableStoreBase + block, 1, 0x20);
      own_->mmioWrite(memory_map::kVariableStoreBase + block, 1, 0xD0);
    }
    // After an erase the unit answers reads with its status. Clearing the status and returning to
    // read-array mode lets the open below see the erased bytes.
    own_->mmioWrite(memory_map::kVariableStoreBase, 1, 0x50);
    own_->mmioWrite(memory_map::kVariableStoreBase, 1, 0xFF);
    (void)FlashVariableOpen(&store_, memory_map::kVariableStoreBase,
                            static_cast<UINT32>(memory_map::kVariableStoreSize));
  });
}

// Maps are counted per machine: the memory range is claimed on the first call only, and repeated
// calls just raise the count.
void FlashVariableStore::mapInto(Machine &machine) {
  auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const auto &m) { return m.first == &machine; });
  if (it != mappings_.end()) {
    ++it->second;
    return;
  }
  machine.claimMemory(memory_map::kVariableStoreBase,
                      memory_map::kVariableStoreBase + memory_map::kVariableStoreSize - 1, unit_.get());
  mappings_.emplace_back(&machine, 1);
}

void FlashVariableStore::unmapFrom(Machine &machine) {
  auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const auto &m) { return m.first == &machine; });
  // Unmapping a machine that was never mapped does nothing. After two maps the first unmap lowers
  // the count from 2 to 1 and returns; the second reaches 0 and releases the range.
  if (it == mappings_.end() || --it->second != 0) return;
  machine.releaseDevice(unit_.get());
  mappings_.erase(it);
}

std::vector<uint8_t> flashVariableImage(const VariableStore &variables) {
  // Checked before any flash is written, so an oversized set fails at once with its totals.
  requireWithinFlashLimits(variables);
  FlashVariableStore unit;
  for (const Variable &v : variables.all()) {
    if ((v.attributes & VariableStore::kNonVolatile) != 0) unit.set(v.name, v.vendor, v.attributes, v.data);
  }
  return unit.image();
}

// Reads through the current machine, so one must be current with the store mapped at
// kVariableStoreBase. The cursor carries the position between calls, and any status but success
// ends the walk.
VariableStore readFlashVariables() {
  FLASH_VARIABLE_STORE store;
  FlashVariableOpen(&store, memory_map::kVariableStoreBase, static_cast<UINT32>(memory_map::kVariableStoreSize));
  VariableStore variables;
  uint32_t cursor = 0;
  FLASH_VARIABLE_INFO info;
  while (FlashVariableNext(&store, &cursor, &info) == EFI_SUCCESS) {
    // NameSize is in bytes and includes the terminator: a size of 10 gives a string of 4
    // characters, and 8 bytes are read into it.
    std::u16string name(info.NameSize / 2 - 1, u'\0');
    FlashVariableRead(&store, info.NameOffset, name.data(), info.NameSize - 2);
    std::vector<uint8_t> data(info.DataSize);
    FlashVariableRead(&store, info.DataOffset, data.data(), info.DataSize);
    variables.set(name, guidBytes(&info.Vendor), info.Attributes, std::move(data));
  }
  return variables;
}

// Works on a temporary unit holding a copy, so the caller's image is unchanged; an image of the
// wrong size throws.
VariableStore variablesFromFlashImage(const std::vector<uint8_t> &image) {
  return FlashVariableStore(image).variables();
}

}  // namespace hearth
