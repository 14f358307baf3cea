// The fw_cfg items, the sorted file directory, and the selector and data ports as QEMU's I/O interface answers.
#include "FwCfg.h"

#include <algorithm>
#include <stdexcept>

namespace hearth {

namespace {

void putLe(std::vector<uint8_t> &bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putBe(std::vector<uint8_t> &bytes, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> le(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes;
  putLe(bytes, value, width);
  return bytes;
}

}  // namespace

FwCfgDevice::FwCfgDevice(Machine &machine, uint64_t ramBytes, uint16_t cpus) : machine_(machine) {
  // What QEMU's common and x86 set-up store before any file; integers go in little-endian.
  fixed_[kSignature] = {'Q', 'E', 'M', 'U'};
  fixed_[kId] = le(kIdTraditional, 4);
  fixed_[kUuid] = std::vector<uint8_t>(16, 0);
  fixed_[kNoGraphic] = le(0, 2);
  fixed_[kNbCpus] = le(cpus, 2);
  fixed_[kMaxCpus] = le(cpus, 2);
  fixed_[kRamSize] = le(ramBytes, 8);
  machine_.claimPorts(kSelectorPort, kDataPort, this);
  Reset();
}

FwCfgDevice::~FwCfgDevice() { machine_.releaseDevice(this); }

void FwCfgDevice::addFile(const std::string &name, std::vector<uint8_t> data) {
  if (name.empty() || name.size() >= kNameSize) {
    throw std::invalid_argument("fw_cfg file name '" + name + "' does not fit the directory's 56 bytes");
  }
  if (file(name) != nullptr) throw std::invalid_argument("duplicate fw_cfg file name '" + name + "'");
  if (files_.size() == kFileSlots) throw std::invalid_argument("no fw_cfg file slot left for '" + name + "'");
  auto at = std::find_if(files_.begin(), files_.end(), [&](const FwCfgFile &f) { return f.name > name; });
  files_.insert(at, FwCfgFile{name, std::move(data)});
}

void FwCfgDevice::removeFile(const std::string &name) {
  std::erase_if(files_, [&](const FwCfgFile &f) { return f.name == name; });
}

const FwCfgFile *FwCfgDevice::file(const std::string &name) const {
  for (const FwCfgFile &f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<uint8_t> FwCfgDevice::directory() const {
  std::vector<uint8_t> bytes;
  putBe(bytes, files_.size(), 4);
  for (size_t i = 0; i < files_.size(); ++i) {
    putBe(bytes, files_[i].data.size(), 4);
    putBe(bytes, kFileFirst + i, 2);
    putBe(bytes, 0, 2);
    std::vector<uint8_t> name(kNameSize, 0);
    std::copy(files_[i].name.begin(), files_[i].name.end(), name.begin());
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  return bytes;
}

std::vector<uint8_t> FwCfgDevice::item(uint16_t selector) const {
  uint16_t key = selector & kEntryMask;
  // x86 keeps its ACPI, SMBIOS, e820 and HPET items under the architecture bit; none of them is modelled.
  if ((selector & kArchLocal) != 0) return {};
  if (key == kFileDir) return directory();
  if (key >= kFileFirst) {
    size_t index = key - kFileFirst;
    return index < files_.size() ? files_[index].data : std::vector<uint8_t>{};
  }
  auto it = fixed_.find(key);
  return it != fixed_.end() ? it->second : std::vector<uint8_t>{};
}

void FwCfgDevice::select(uint16_t selector) {
  offset_ = 0;
  // A key past the last file slot selects nothing; what is selected reads zeros once its bytes are used up.
  current_ = (selector & kEntryMask) < kFileFirst + kFileSlots ? item(selector) : std::vector<uint8_t>{};
}

void FwCfgDevice::Reset() { select(kSignature); }

// The selector and data ports are one two-byte region: any byte read there is a data read, a 16-bit write is
// a selection, and byte writes (the write channel QEMU dropped in 2.4) and every other width do nothing; QEMU
// answers the refused reads with zeros.
uint32_t FwCfgDevice::portRead(uint16_t, unsigned width) {
  if (width != 1) return 0;
  if (offset_ >= current_.size()) return 0;
  return current_[offset_++];
}

void FwCfgDevice::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (width == 2 && port == kSelectorPort) select(static_cast<uint16_t>(value));
}

}  // namespace hearth
