// The flash variable store on any unit contents: each bank is the input's bytes as they are, or its records under a
// header the harness seals (signature, sizes and CRCs right, the sequence the input's; a two-bank header, or a log's
// whose records' CRCs the harness may seal too, walking them as the reader does), so mutations reach the records
// past the CRCs. The store is read, one variable of the input set or deleted through the library, and
// the store read back must hold exactly what was asked for (or, when the write is refused, what it held).
#include <Library/FlashVariableLib.h>
#include <Platform/HearthMemoryMap.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "FuzzInput.h"
#include "machine/FlashVariableImage.h"

namespace {

using hearth::fuzz::FuzzInput;

constexpr size_t kBank = hearth::memory_map::kVariableStoreSize / 2;

// Each log record's CRC made right, from the first record to the first whose sizes do not fit.
void sealLogRecords(std::vector<uint8_t> &records) {
  for (size_t at = 0; at + sizeof(FLASH_VARIABLE_LOG_RECORD) <= records.size();) {
    uint32_t nameSize = records[at + 2] | records[at + 3] << 8;
    uint32_t dataSize;
    std::memcpy(&dataSize, &records[at + 24], 4);
    size_t body = records.size() - at - sizeof(FLASH_VARIABLE_LOG_RECORD);
    if (nameSize > body || dataSize > body - nameSize) return;
    uint32_t crc = FlashVariableCrc32(0, &records[at + 2], 26);
    crc = FlashVariableCrc32(crc, &records[at + 32], nameSize + dataSize);
    std::memcpy(&records[at + 28], &crc, 4);
    at += (32 + nameSize + dataSize + 3) & ~size_t{3};
  }
}

void fillBank(FuzzInput &input, std::vector<uint8_t> &image, size_t base) {
  uint8_t mode = input.take<uint8_t>();
  uint32_t sequence = input.take<uint32_t>();
  std::vector<uint8_t> bytes = input.piece();
  if (bytes.size() > kBank) bytes.resize(kBank);
  if ((mode & 1) == 0) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + base);
    return;
  }
  size_t room = kBank - sizeof(FLASH_VARIABLE_BANK_HEADER);
  if (bytes.size() > room) bytes.resize(room);
  bytes.resize(bytes.size() & ~size_t{3});
  bool log = (mode & 2) != 0;
  if (log && (mode & 4) != 0) sealLogRecords(bytes);
  FLASH_VARIABLE_BANK_HEADER header = {FLASH_VARIABLE_SIGNATURE,
                                       static_cast<UINT16>(log ? FLASH_VARIABLE_LOG_VERSION : FLASH_VARIABLE_VERSION),
                                       sizeof(FLASH_VARIABLE_BANK_HEADER),
                                       static_cast<UINT32>(kBank),
                                       sequence,
                                       static_cast<UINT32>(bytes.size()),
                                       0,
                                       0,
                                       FLASH_VARIABLE_VALID_MARK};
  header.DataCrc = log ? 0 : FlashVariableCrc32(0, bytes.data(), bytes.size());
  if (log) header.DataLength = 0;
  header.HeaderCrc = FlashVariableCrc32(0, &header, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc));
  std::memcpy(&image[base], &header, sizeof(header));
  std::copy(bytes.begin(), bytes.end(), image.begin() + base + sizeof(header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput input(data, size);
  std::vector<uint8_t> image(hearth::memory_map::kVariableStoreSize, 0xFF);
  fillBank(input, image, 0);
  fillBank(input, image, kBank);
  hearth::FlashVariableStore unit(image);
  hearth::VariableStore store = unit.variables();

  // The change: a name of the input's characters (no NUL), a vendor, attributes and data; no data deletes.
  hearth::Variable change;
  std::vector<uint8_t> name = input.bytes(input.take<uint8_t>() & 0x3E);
  for (size_t at = 0; at + 1 < name.size(); at += 2) {
    char16_t c = static_cast<char16_t>(name[at] | name[at + 1] << 8);
    change.name.push_back(c == 0 ? u'?' : c);
  }
  if (change.name.empty()) change.name = u"V";
  std::vector<uint8_t> vendor = input.bytes(16);
  std::copy(vendor.begin(), vendor.end(), change.vendor.begin());
  change.attributes = hearth::VariableStore::kNonVolatile | hearth::VariableStore::kBootServiceAccess;
  change.data = input.rest();

  hearth::VariableStore wanted = store;
  wanted.set(change.name, change.vendor, change.attributes, change.data);
  try {
    unit.set(change.name, change.vendor, change.attributes, change.data);
  } catch (const std::runtime_error &) {
    // Refused (the result does not fit a bank): the store is as it was.
    if (unit.image() != image) std::abort();
    return 0;
  }
  std::vector<uint8_t> updated = unit.image();
  hearth::VariableStore stored = hearth::variablesFromFlashImage(updated);
  for (const hearth::Variable &v : stored.all()) {
    if (wanted.find(v.name, v.vendor) == nullptr) std::abort();
  }
  for (const hearth::Variable &v : wanted.all()) {
    const hearth::Variable *got = stored.find(v.name, v.vendor);
    if (got == nullptr || got->data != v.data || got->attributes != v.attributes) std::abort();
  }
  return 0;
}
