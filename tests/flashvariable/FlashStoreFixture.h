// A variable store on an emulated flash unit at the machine's store address, driven through the library.
#pragma once

#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>
#include <gtest/gtest.h>

#include <cstdio>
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
// The two-bank format splits the store in equal halves, so its banks start at offsets 0 and
// kBankSize.
constexpr uint32_t kBankSize = kStoreSize / 2;

// Fills all 16 bytes with the tag, so different tags give different vendors.
inline EFI_GUID vendorGuid(uint8_t tag) {
  EFI_GUID guid;
  std::memset(&guid, tag, sizeof(guid));
  return guid;
}

using Contents = std::vector<std::pair<std::u16string, std::vector<uint8_t>>>;

// The variables whatever their order: a log moves a rewritten variable to its end.
inline std::map<std::u16string, std::vector<uint8_t>> asMap(const Contents &contents) {
  // Contents carries no vendor, and of several entries with one name the map keeps the first, so
  // compare this way only where names are unique.
  return {contents.begin(), contents.end()};
}

// A bank in the two-bank format (version 1) as its writer left it: the records of `contents` (vendor 1,
// attributes 7) under a sealed header with `sequence`, in the bank at `bank` of `image`.
inline void putLegacyBank(std::vector<uint8_t> &image, uint32_t bank, uint32_t sequence, const Contents &contents) {
  std::vector<uint8_t> records;
  for (const auto &[name, data] : contents) {
    FLASH_VARIABLE_RECORD record{};
    uint32_t nameSize = static_cast<uint32_t>(2 * (name.size() + 1));
    // The size is the 32-byte record header, the name with its terminator and the data, rounded up
    // to a multiple of 4. For the name "ab" and one data byte that is 32 + 6 + 1 = 39, stored as
    // 40. DataSize keeps the unrounded length, and the padding is zero from the resize below.
    record.RecordSize = (32 + nameSize + static_cast<uint32_t>(data.size()) + 3) & ~3u;
    record.Attributes = 7;
    record.Vendor = vendorGuid(1);
    record.NameSize = nameSize;
    record.DataSize = static_cast<uint32_t>(data.size());
    size_t at = records.size();
    records.resize(at + record.RecordSize, 0);
    std::memcpy(&records[at], &record, sizeof(record));
    std::memcpy(&records[at + 32], name.c_str(), nameSize);
    std::memcpy(&records[at + 32 + nameSize], data.data(), data.size());
  }
  FLASH_VARIABLE_BANK_HEADER header = {FLASH_VARIABLE_SIGNATURE,
                                       FLASH_VARIABLE_VERSION,
                                       32,
                                       kBankSize,
                                       sequence,
                                       static_cast<uint32_t>(records.size()),
                                       0,
                                       0,
                                       FLASH_VARIABLE_VALID_MARK};
  // The records' checksum is filled in before the header's, so that the header is complete but for
  // its own checksum when its first 24 bytes are summed.
  header.DataCrc = FlashVariableCrc32(0, records.data(), records.size());
  header.HeaderCrc = FlashVariableCrc32(0, &header, 24);
  std::memcpy(&image[bank], &header, sizeof(header));
  // The records follow the 32-byte header directly. The rest of the bank keeps what the image
  // held, so the caller chooses the fill and must pass an image large enough for both.
  std::copy(records.begin(), records.end(), image.begin() + bank + 32);
}

// Only the first bank is written; the second stays 0xFF, as erased flash reads. A test that needs
// both banks calls putLegacyBank again with kBankSize.
inline std::vector<uint8_t> legacyImage(const Contents &contents, uint32_t sequence = 1) {
  std::vector<uint8_t> image(kStoreSize, 0xFF);
  putLegacyBank(image, 0, sequence, contents);
  return image;
}

// A unit holding `contents`, made current, and the store opened on it.
class FlashStore {
 public:
  explicit FlashStore(std::vector<uint8_t> contents = std::vector<uint8_t>(kStoreSize, 0xFF))
      : flash(machine, kStoreBase, std::move(contents)) {
    // The library is given only an address, so the machine with the flash at that address has to
    // be current before the store is opened. The result is kept in openStatus without a check,
    // which leaves it to the test.
    machine.makeCurrent();
    machine.setRecording(false);
    openStatus = FlashVariableOpen(&store, kStoreBase, kStoreSize);
  }

  // The default vendor and attributes are those putLegacyBank writes, so a call with the defaults
  // addresses a variable of a legacy image too.
  EFI_STATUS set(const std::u16string &name, const std::vector<uint8_t> &data, uint8_t vendor = 1,
                 uint32_t attributes = 7) {
    EFI_GUID guid = vendorGuid(vendor);
    return FlashVariableSet(&store, name.c_str(), &guid, attributes, data.data(), static_cast<uint32_t>(data.size()));
  }
  // A deletion is the same library call as a write, with no attributes and no data.
  EFI_STATUS erase(const std::u16string &name, uint8_t vendor = 1) {
    EFI_GUID guid = vendorGuid(vendor);
    return FlashVariableSet(&store, name.c_str(), &guid, 0, nullptr, 0);
  }
  std::optional<std::vector<uint8_t>> get(const std::u16string &name, uint8_t vendor = 1) {
    EFI_GUID guid = vendorGuid(vendor);
    FLASH_VARIABLE_INFO info;
    // Any failure of the look-up gives nullopt, not only an absent name; a variable found with no
    // data would give an empty vector.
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
      // NameSize counts bytes and includes the terminator: for "ab" it is 6, which gives 6 / 2 - 1
      // = 2 characters, and the read below takes 6 - 2 = 4 bytes.
      std::u16string name(info.NameSize / 2 - 1, u'\0');
      EXPECT_EQ(FlashVariableRead(&store, info.NameOffset, name.data(), info.NameSize - 2), EFI_SUCCESS);
      std::vector<uint8_t> data(info.DataSize);
      EXPECT_EQ(FlashVariableRead(&store, info.DataOffset, data.data(), info.DataSize), EFI_SUCCESS);
      out.emplace_back(name, data);
    }
    return out;
  }

  // What the reader found, in the words of the logs.
  std::string described() {
    std::string text;
    FlashVariableDescribe(
        &store,
        [](VOID *context, const CHAR8 *format, UINT32 a, UINT32 b, UINT32 c) {
          // The callback captures nothing, so that it converts to a plain function pointer; the
          // text reaches it through the context argument.
          char line[256];
          std::string upper(reinterpret_cast<const char *>(format));
          // Turns each plain %x into %X, so hexadecimal digits print in capitals. The search may
          // resume at the same position because the changed text no longer matches.
          for (size_t at = upper.find("%x"); at != std::string::npos; at = upper.find("%x", at)) upper[at + 1] = 'X';
          std::snprintf(line, sizeof line, upper.c_str(), a, b, c);
          *static_cast<std::string *>(context) += line;
        },
        &text);
    return text;
  }

  // Declared before the flash, whose constructor takes it: members are built in this order and
  // destroyed in reverse, so the machine outlives the flash.
  Machine machine;
  CfiFlash flash;
  FLASH_VARIABLE_STORE store{};
  EFI_STATUS openStatus = EFI_SUCCESS;
};

}  // namespace hearth::test
