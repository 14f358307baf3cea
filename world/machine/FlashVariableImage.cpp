#include "machine/FlashVariableImage.h"

#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>

#include <stdexcept>

#include "machine/CfiFlash.h"

namespace hearth {

namespace {

// A machine of its own with the unit at the store's address, current while the library runs; the machine that was
// current before is current again afterwards.
class StoreMachine {
 public:
  explicit StoreMachine(std::vector<uint8_t> contents)
      : previous_(Machine::currentOrNull()), flash(machine, memory_map::kVariableStoreBase, std::move(contents)) {
    machine.setRecording(false);
    machine.makeCurrent();
    FlashVariableOpen(&store, memory_map::kVariableStoreBase, static_cast<UINT32>(memory_map::kVariableStoreSize));
  }
  ~StoreMachine() {
    if (previous_ != nullptr) previous_->makeCurrent();
  }

  Machine *previous_;
  Machine machine;
  CfiFlash flash;
  FLASH_VARIABLE_STORE store{};
};

void set(StoreMachine &unit, const Variable &v, bool remove) {
  EFI_STATUS status = FlashVariableSet(&unit.store, v.name.c_str(), reinterpret_cast<const EFI_GUID *>(v.vendor.data()),
                                       v.attributes, v.data.data(), remove ? 0 : static_cast<UINT32>(v.data.size()));
  if (status == EFI_OUT_OF_RESOURCES) throw std::runtime_error("the variables do not fit the flash store");
  if (EFI_ERROR(status)) throw std::runtime_error("the flash store refused a variable");
}

void requireStoreSize(const std::vector<uint8_t> &image) {
  if (image.size() != memory_map::kVariableStoreSize) {
    throw std::runtime_error("a variable store image is " + std::to_string(memory_map::kVariableStoreSize) + " bytes");
  }
}

}  // namespace

size_t flashRecordBytes(const VariableStore &variables) {
  size_t bytes = 0;
  for (const Variable &v : variables.all()) {
    if ((v.attributes & VariableStore::kNonVolatile) == 0) continue;
    bytes += (sizeof(FLASH_VARIABLE_RECORD) + 2 * (v.name.size() + 1) + v.data.size() + 3) & ~size_t{3};
  }
  return bytes;
}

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

std::vector<uint8_t> flashVariableImage(const VariableStore &variables) {
  requireWithinFlashLimits(variables);
  StoreMachine unit(std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF));
  for (const Variable &v : variables.all()) set(unit, v, false);
  return unit.flash.contents();
}

std::vector<uint8_t> updatedFlashVariableImage(std::vector<uint8_t> image, const VariableStore &variables) {
  requireStoreSize(image);
  requireWithinFlashLimits(variables);
  StoreMachine unit(std::move(image));
  VariableStore stored = readFlashVariables();
  for (const Variable &v : stored.all()) {
    const Variable *kept = variables.find(v.name, v.vendor);
    if (kept == nullptr || (kept->attributes & VariableStore::kNonVolatile) == 0) set(unit, v, true);
  }
  for (const Variable &v : variables.all()) {
    if ((v.attributes & VariableStore::kNonVolatile) == 0) continue;
    const Variable *old = stored.find(v.name, v.vendor);
    if (old == nullptr || old->attributes != v.attributes || old->data != v.data) set(unit, v, false);
  }
  return unit.flash.contents();
}

VariableStore readFlashVariables() {
  FLASH_VARIABLE_STORE store;
  FlashVariableOpen(&store, memory_map::kVariableStoreBase, static_cast<UINT32>(memory_map::kVariableStoreSize));
  VariableStore variables;
  uint32_t cursor = 0;
  FLASH_VARIABLE_INFO info;
  while (FlashVariableNext(&store, &cursor, &info) == EFI_SUCCESS) {
    std::u16string name(info.NameSize / 2 - 1, u'\0');
    FlashVariableRead(&store, info.NameOffset, name.data(), info.NameSize - 2);
    std::vector<uint8_t> data(info.DataSize);
    FlashVariableRead(&store, info.DataOffset, data.data(), info.DataSize);
    variables.set(name, guidBytes(&info.Vendor), info.Attributes, std::move(data));
  }
  return variables;
}

VariableStore variablesFromFlashImage(const std::vector<uint8_t> &image) {
  requireStoreSize(image);
  StoreMachine unit(image);
  return readFlashVariables();
}

}  // namespace hearth
