// A variable store on an emulated flash unit at the machine's store address, driven through the library.
#pragma once

#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/CfiFlash.h"
#include "machine/Machine.h"

namespace hearth::test {

constexpr uint64_t kStoreBase = memory_map::kVariableStoreBase;
constexpr uint32_t kStoreSize = memory_map::kVariableStoreSize;
constexpr uint32_t kBankSize = kStoreSize / 2;

inline EFI_GUID vendorGuid(uint8_t tag) {
  EFI_GUID guid;
  std::memset(&guid, tag, sizeof(guid));
  return guid;
}

using Contents = std::vector<std::pair<std::u16string, std::vector<uint8_t>>>;

// A unit holding `contents`, made current, and the store opened on it.
class FlashStore {
 public:
  explicit FlashStore(std::vector<uint8_t> contents = std::vector<uint8_t>(kStoreSize, 0xFF))
      : flash(machine, kStoreBase, std::move(contents)) {
    machine.makeCurrent();
    machine.setRecording(false);
    openStatus = FlashVariableOpen(&store, kStoreBase, kStoreSize);
  }

  EFI_STATUS set(const std::u16string &name, const std::vector<uint8_t> &data, uint8_t vendor = 1,
                 uint32_t attributes = 7) {
    EFI_GUID guid = vendorGuid(vendor);
    return FlashVariableSet(&store, name.c_str(), &guid, attributes, data.data(), static_cast<uint32_t>(data.size()));
  }
  EFI_STATUS erase(const std::u16string &name, uint8_t vendor = 1) {
    EFI_GUID guid = vendorGuid(vendor);
    return FlashVariableSet(&store, name.c_str(), &guid, 0, nullptr, 0);
  }
  std::optional<std::vector<uint8_t>> get(const std::u16string &name, uint8_t vendor = 1) {
    EFI_GUID guid = vendorGuid(vendor);
    FLASH_VARIABLE_INFO info;
    if (FlashVariableFind(&store, name.c_str(), &guid, &info) != EFI_SUCCESS) return std::nullopt;
    std::vector<uint8_t> data(info.DataSize);
    EXPECT_EQ(FlashVariableRead(&store, info.DataOffset, data.data(), info.DataSize), EFI_SUCCESS);
    return data;
  }
  // Every variable in store order, with its data.
  Contents all() {
    Contents out;
    uint32_t cursor = 0;
    FLASH_VARIABLE_INFO info;
    while (FlashVariableNext(&store, &cursor, &info) == EFI_SUCCESS) {
      std::u16string name(info.NameSize / 2 - 1, u'\0');
      EXPECT_EQ(FlashVariableRead(&store, info.NameOffset, name.data(), info.NameSize - 2), EFI_SUCCESS);
      std::vector<uint8_t> data(info.DataSize);
      EXPECT_EQ(FlashVariableRead(&store, info.DataOffset, data.data(), info.DataSize), EFI_SUCCESS);
      out.emplace_back(name, data);
    }
    return out;
  }

  Machine machine;
  CfiFlash flash;
  FLASH_VARIABLE_STORE store{};
  EFI_STATUS openStatus = EFI_SUCCESS;
};

}  // namespace hearth::test
