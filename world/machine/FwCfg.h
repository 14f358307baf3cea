// QEMU's firmware configuration device (fw_cfg) as QEMU 7.2 puts it on x86 machines: a 16-bit selector port at
// 0x510 and an 8-bit data port at 0x511 that steps through the selected item, the signature, the interface ID,
// the file directory and the files behind it, and the DMA interface: a command record in guest memory named by
// the address register at 0x514 (high half) and 0x518 (low half, whose write runs the command).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Machine.h"

namespace hearth {

// A named blob, as `-fw_cfg name=opt/...,file=...` hands one to QEMU.
struct FwCfgFile {
  std::string name;
  std::vector<uint8_t> data;
  bool operator==(const FwCfgFile &) const = default;
};

// Told of each DMA write into a writable file: the file's bytes after it, the offset and the length written.
using FwCfgWriteHandler = std::function<void(const std::vector<uint8_t> &, size_t, size_t)>;

class FwCfgDevice : public PortDevice {
 public:
  static constexpr uint16_t kSelectorPort = 0x510;
  static constexpr uint16_t kDataPort = 0x511;
  static constexpr uint16_t kDmaHighPort = 0x514;
  static constexpr uint16_t kDmaLowPort = 0x518;

  // Selectors (FW_CFG_* in QEMU). Bit 15 picks the architecture's own items; bit 14 once marked writes.
  static constexpr uint16_t kSignature = 0x0000;
  static constexpr uint16_t kId = 0x0001;
  static constexpr uint16_t kUuid = 0x0002;
  static constexpr uint16_t kRamSize = 0x0003;
  static constexpr uint16_t kNoGraphic = 0x0004;
  static constexpr uint16_t kNbCpus = 0x0005;
  static constexpr uint16_t kMaxCpus = 0x000F;
  static constexpr uint16_t kFileDir = 0x0019;
  static constexpr uint16_t kFileFirst = 0x0020;
  static constexpr uint16_t kArchLocal = 0x8000;
  static constexpr uint16_t kEntryMask = 0x3FFF;
  // QEMU's default number of file slots; selectors at or above kFileFirst + kFileSlots select nothing.
  static constexpr unsigned kFileSlots = 0x20;
  // A directory entry: size (BE32), select (BE16), reserved (BE16), name[56], NUL-terminated.
  static constexpr size_t kDirectoryEntrySize = 64;
  static constexpr size_t kNameSize = 56;
  static constexpr uint32_t kIdTraditional = 0x1;
  static constexpr uint32_t kIdDma = 0x2;
  // FWCfgDmaAccess: control (BE32), length (BE32), address (BE64); the selector rides in control's high 16 bits.
  static constexpr size_t kDmaAccessSize = 16;
  static constexpr uint32_t kDmaError = 0x01;
  static constexpr uint32_t kDmaRead = 0x02;
  static constexpr uint32_t kDmaSkip = 0x04;
  static constexpr uint32_t kDmaSelect = 0x08;
  static constexpr uint32_t kDmaWrite = 0x10;

  FwCfgDevice(Machine &machine, uint64_t ramBytes, uint16_t cpus = 1);
  ~FwCfgDevice() override;
  FwCfgDevice(const FwCfgDevice &) = delete;
  FwCfgDevice &operator=(const FwCfgDevice &) = delete;

  // QEMU keeps the directory sorted by name and numbers the files in that order, so adding a file renumbers
  // the ones after it. A second file of the same name, a name of 56 bytes or more, or more than kFileSlots
  // files are refused (std::invalid_argument), as QEMU refuses them at start-up.
  void addFile(const std::string &name, std::vector<uint8_t> data);
  // A file the guest may write through DMA, as QEMU makes a few of its own (etc/ramfb); the handler hears of
  // each write.
  void addWritableFile(const std::string &name, std::vector<uint8_t> data, FwCfgWriteHandler onWrite);
  // Not something QEMU does: the host takes back the files of one boot so that the machine serves the next.
  void removeFile(const std::string &name);
  const std::vector<FwCfgFile> &files() const { return files_; }
  const FwCfgFile *file(const std::string &name) const;

  // The bytes a selector reads from offset 0 on; empty for one that selects nothing.
  std::vector<uint8_t> item(uint16_t selector) const;

  // The power-on state: the signature selected, offset 0.
  void Reset();

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  void select(uint16_t selector);
  std::vector<uint8_t> directory() const;
  void runDma(uint64_t recordAddress);
  // The file the current selector names, when it names one.
  FwCfgFile *selectedFile();

  Machine &machine_;
  std::map<uint16_t, std::vector<uint8_t>> fixed_;
  std::vector<FwCfgFile> files_;
  std::map<std::string, FwCfgWriteHandler> writable_;
  uint16_t selector_ = 0;
  std::vector<uint8_t> current_;  // the selected item as it was when selected
  size_t offset_ = 0;
  uint64_t dmaAddress_ = 0;
};

}  // namespace hearth
