// The fw_cfg items, the sorted file directory, and the selector and data ports as QEMU's I/O interface answers.
#include "FwCfg.h"

#include <algorithm>
#include <cstring>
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

uint64_t getBe(const uint8_t *bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
  return value;
}

uint32_t swap32(uint32_t value) { return __builtin_bswap32(value); }

// What the DMA address registers read: the signature "QEMU CFG", in the bytes' own order.
constexpr char kDmaSignature[] = "QEMU CFG";

}  // namespace

FwCfgDevice::FwCfgDevice(Machine &machine, uint64_t ramBytes, uint16_t cpus) : machine_(machine) {
  // What QEMU's common and x86 set-up store before any file; integers go in little-endian.
  fixed_[kSignature] = {'Q', 'E', 'M', 'U'};
  fixed_[kId] = le(kIdTraditional | kIdDma, 4);
  fixed_[kUuid] = std::vector<uint8_t>(16, 0);
  fixed_[kNoGraphic] = le(0, 2);
  fixed_[kNbCpus] = le(cpus, 2);
  fixed_[kMaxCpus] = le(cpus, 2);
  fixed_[kRamSize] = le(ramBytes, 8);
  machine_.claimPorts(kSelectorPort, kDataPort, this);
  machine_.claimPorts(kDmaHighPort, kDmaLowPort + 3, this);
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

void FwCfgDevice::addWritableFile(const std::string &name, std::vector<uint8_t> data, FwCfgWriteHandler onWrite) {
  addFile(name, std::move(data));
  writable_[name] = std::move(onWrite);
}

void FwCfgDevice::removeFile(const std::string &name) {
  writable_.erase(name);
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
  selector_ = selector;
  // A key past the last file slot selects nothing; what is selected reads zeros once its bytes are used up.
  current_ = (selector & kEntryMask) < kFileFirst + kFileSlots ? item(selector) : std::vector<uint8_t>{};
}

void FwCfgDevice::Reset() {
  select(kSignature);
  dmaAddress_ = 0;
}

FwCfgFile *FwCfgDevice::selectedFile() {
  uint16_t key = selector_ & kEntryMask;
  if ((selector_ & kArchLocal) != 0 || key < kFileFirst || key - kFileFirst >= files_.size()) return nullptr;
  return &files_[key - kFileFirst];
}

// As QEMU runs a command: select first, then one of read, write or skip (in that order of precedence) over the
// length, the item's end reading as zeros; a write must fit wholly inside a writable item. A record or buffer
// outside the machine's memory sets the error bit and stops there. The transfer happens within the port write
// that starts it, so it costs no virtual time of its own beyond that write.
void FwCfgDevice::runDma(uint64_t recordAddress) {
  uint8_t *record = machine_.guestMemory(recordAddress, kDmaAccessSize);
  if (record == nullptr) {
    // QEMU stores the error into the record it could not read; here nothing is there to store into.
    return;
  }
  uint32_t control = static_cast<uint32_t>(getBe(record, 4));
  uint64_t length = getBe(record + 4, 4);
  uint64_t address = getBe(record + 8, 8);
  if ((control & kDmaSelect) != 0) select(static_cast<uint16_t>(control >> 16));
  bool read = (control & kDmaRead) != 0;
  bool write = !read && (control & kDmaWrite) != 0;
  if (!read && !write && (control & kDmaSkip) == 0) length = 0;
  uint32_t result = 0;
  while (length > 0 && (result & kDmaError) == 0) {
    uint64_t step = length;
    if (offset_ >= current_.size()) {
      if (read) {
        uint8_t *to = machine_.guestMemory(address, step);
        if (to != nullptr)
          std::memset(to, 0, step);
        else
          result |= kDmaError;
      }
      if (write) result |= kDmaError;
    } else {
      step = std::min<uint64_t>(length, current_.size() - offset_);
      if (read) {
        uint8_t *to = machine_.guestMemory(address, step);
        if (to != nullptr)
          std::memcpy(to, current_.data() + offset_, step);
        else
          result |= kDmaError;
      }
      if (write) {
        FwCfgFile *file = selectedFile();
        auto handler = file != nullptr ? writable_.find(file->name) : writable_.end();
        const uint8_t *from = machine_.guestMemory(address, step);
        if (handler == writable_.end() || step != length || from == nullptr) {
          result |= kDmaError;
        } else {
          std::memcpy(file->data.data() + offset_, from, step);
          std::memcpy(current_.data() + offset_, from, step);
          handler->second(file->data, offset_, step);
        }
      }
      offset_ += step;
    }
    address += step;
    length -= step;
  }
  for (size_t i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(result >> (8 * (3 - i)));
}

// The selector and data ports are one two-byte region: any byte read there is a data read, a 16-bit write is
// a selection, and byte writes (the write channel QEMU dropped in 2.4) and every other width do nothing; QEMU
// answers the refused reads with zeros.
uint32_t FwCfgDevice::portRead(uint16_t port, unsigned width) {
  if (port >= kDmaHighPort) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && port - kDmaHighPort + i < 8; ++i)
      value |= uint32_t(uint8_t(kDmaSignature[port - kDmaHighPort + i])) << (8 * i);
    return value;
  }
  if (width != 1) return 0;
  if (offset_ >= current_.size()) return 0;
  return current_[offset_++];
}

// The DMA address registers are big-endian: a 32-bit write of the high half replaces the whole address, one of the
// low half completes it and runs the command (QEMU then starts the address afresh); other widths do nothing.
void FwCfgDevice::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (width == 2 && port == kSelectorPort) select(static_cast<uint16_t>(value));
  if (width == 4 && port == kDmaHighPort) dmaAddress_ = uint64_t(swap32(value)) << 32;
  if (width == 4 && port == kDmaLowPort) {
    uint64_t record = dmaAddress_ | swap32(value);
    dmaAddress_ = 0;
    runDma(record);
  }
}

}  // namespace hearth
