// QEMU's adapters of the Bochs display interface as firmware sees them: the standard VGA (`-vga std`, PCI function
// 1234:1111 with the linear framebuffer in BAR0, the register window in BAR2 and the DISPI index/data ports),
// bochs-display (the same function number as another display controller: no VGA ports, its DISPI registers only in
// BAR2's window, which keep what is written) and virtio-vga (1AF4:1050: the standard VGA's interface with its
// framebuffer in BAR0 and the VGA register window at the start of its virtio BAR2). Only the programming interface
// that a linear-framebuffer driver uses is modelled: no legacy VGA planes or ports, no scan-out, no EDID block at
// the start of BAR2, no virtio-gpu device behind virtio-vga (its capabilities, its virtio registers and its MSI-X
// BAR read zero), and no option ROM (QEMU's `-device VGA,romfile=`; with its VGA BIOS QEMU adds a 64 KiB ROM BAR).
// tests/qemu reads the model against QEMU's devices.
#pragma once

#include <cstdint>
#include <vector>

#include "../Machine.h"
#include "../PciBus.h"
#include "DisplayAdapter.h"

namespace hearth {

// The device's registers as QEMU 7.2 presents them (hw/display: vga-pci, the Bochs VBE extension).
namespace bochs_vga {
constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kDeviceId = 0x1111;
constexpr uint32_t kClassCode = 0x030000;   // display controller, VGA compatible
constexpr uint32_t kClassOther = 0x038000;  // bochs-display: another display controller
constexpr uint8_t kRevision = 0x02;         // 2 once the MMIO window carries the QEMU extension registers
constexpr uint16_t kVirtioVendorId = 0x1AF4;
constexpr uint16_t kVirtioVgaDeviceId = 0x1050;  // a modern virtio device, 0x1040 + 16 (GPU)
constexpr uint8_t kVirtioRevision = 0x01;
constexpr uint64_t kVirtioVideoMemory = 8ULL << 20;  // virtio-vga's VGA side: fixed
constexpr uint64_t kVirtioBar2Size = 0x4000;         // the VGA window, then the virtio regions
constexpr uint64_t kVirtioBar4Size = 0x1000;         // MSI-X
constexpr uint16_t kSubsystemVendorId = 0x1AF4;
constexpr uint16_t kSubsystemId = 0x1100;

constexpr uint8_t kCommand = 0x04;
constexpr uint16_t kCommandIo = 0x0001;
constexpr uint16_t kCommandMemory = 0x0002;
constexpr uint8_t kBar0 = 0x10;  // the linear framebuffer: 32-bit, prefetchable
constexpr uint8_t kBar2 = 0x18;  // the MMIO register window: 32-bit, not prefetchable (64-bit on virtio-vga)
constexpr uint8_t kBar4 = 0x20;
constexpr uint32_t kBarPrefetchable = 0x08;
constexpr uint32_t kBar64 = 0x04;
constexpr uint8_t kStatus = 0x06;
constexpr uint16_t kStatusCapabilities = 0x0010;
constexpr uint8_t kCapabilities = 0x34;
constexpr uint8_t kVirtioFirstCapability = 0x98;
constexpr uint8_t kExpressCapability = 0x80;  // bochs-display's on an express bus
constexpr uint64_t kMmioSize = 0x1000;
constexpr uint64_t kMmioVgaPorts = 0x400;  // the VGA ports 0x3C0-0x3DF, not modelled
constexpr uint64_t kMmioDispi = 0x500;     // DISPI register n at 0x500 + 2n, 16 bits each
constexpr uint64_t kMmioDispiSize = 0x16;
constexpr uint64_t kMmioExtension = 0x600;  // QEMU's own: region size, then the framebuffer byte order
constexpr uint64_t kMmioExtensionSize = 8;
constexpr uint32_t kExtensionLittleEndian = 0x1E1E1E1E;
constexpr uint32_t kExtensionBigEndian = 0xBEBEBEBE;

constexpr uint16_t kIndexPort = 0x01CE;
constexpr uint16_t kDataPort = 0x01CF;  // 0x01D0 answers as data too
// The attribute controller's port (index and data alternate) and the input status register that resets it.
constexpr uint16_t kAttributePort = 0x03C0;
constexpr uint16_t kInputStatus1Port = 0x03DA;
constexpr uint8_t kAttributePaletteSource = 0x20;

constexpr uint16_t kIndexId = 0x00;
constexpr uint16_t kIndexXres = 0x01;
constexpr uint16_t kIndexYres = 0x02;
constexpr uint16_t kIndexBpp = 0x03;
constexpr uint16_t kIndexEnable = 0x04;
constexpr uint16_t kIndexBank = 0x05;
constexpr uint16_t kIndexVirtWidth = 0x06;
constexpr uint16_t kIndexVirtHeight = 0x07;
constexpr uint16_t kIndexXOffset = 0x08;
constexpr uint16_t kIndexYOffset = 0x09;
constexpr uint16_t kIndexVideoMemory64K = 0x0A;
constexpr unsigned kRegisterCount = 0x0A;  // the stored registers; the memory size is computed

constexpr uint16_t kId0 = 0xB0C0;
constexpr uint16_t kId5 = 0xB0C5;
constexpr uint16_t kEnableEnabled = 0x01;
constexpr uint16_t kEnableGetCaps = 0x02;
constexpr uint16_t kEnable8BitDac = 0x20;
constexpr uint16_t kEnableLfb = 0x40;
constexpr uint16_t kEnableNoClearMem = 0x80;
constexpr uint16_t kMaxXres = 16000;
constexpr uint16_t kMaxYres = 12000;
constexpr uint16_t kMaxBpp = 32;

constexpr uint64_t kDefaultVideoMemory = 16ULL << 20;
}  // namespace bochs_vga

class BochsVga : public PciFunction, public PortDevice {
 public:
  // On the Q35's PCI Express root bus bochs-display presents itself as an integrated endpoint.
  BochsVga(Machine &machine, uint8_t device, uint64_t videoMemoryBytes = bochs_vga::kDefaultVideoMemory,
           bochs_vga::Adapter adapter = bochs_vga::Adapter::StdVga, bool expressBus = false);
  ~BochsVga() override;

  void Reset() override;

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

  uint64_t videoMemoryBytes() const { return vram_.size(); }
  bochs_vga::Adapter adapter() const { return adapter_; }
  // The attribute controller shows the picture only with its palette address source bit set; bochs-display has
  // none.
  bool pictureShown() const {
    return adapter_ == bochs_vga::Adapter::BochsDisplay || (attributeIndex_ & bochs_vga::kAttributePaletteSource) != 0;
  }
  // The register as the device holds it (no capability view).
  uint16_t dispi(uint16_t index) const { return index < bochs_vga::kRegisterCount ? regs_[index] : 0; }
  // The bytes of video memory, for looking at what firmware drew.
  const std::vector<uint8_t> &videoMemory() const { return vram_; }
  std::vector<uint8_t> &videoMemory() { return vram_; }
  uint32_t lineBytes() const { return lineBytes_; }
  // Where each BAR decodes now, 0 when it does not.
  uint64_t framebufferDecode() const { return framebuffer_.decodedAt; }
  uint64_t mmioDecode() const { return mmio_.decodedAt; }

 protected:
  void afterWrite(uint8_t offset, unsigned width) override;

 private:
  // One memory BAR's window onto the bus, claimed while decoding is on and the BAR holds a usable address.
  struct Window : MemoryDevice {
    BochsVga *owner = nullptr;
    bool framebuffer = false;
    uint64_t decodedAt = 0;
    uint32_t memoryRead(uint64_t address, unsigned width) override;
    void memoryWrite(uint64_t address, unsigned width, uint32_t value) override;
  };
  void updateDecode();
  void place(Window &window, uint8_t bar, uint64_t size);
  uint16_t readData();
  void writeData(uint16_t value);
  void fixUp();
  uint32_t mmioRead(uint64_t offset, unsigned width);
  void mmioWrite(uint64_t offset, unsigned width, uint32_t value);

  uint64_t mmioSize() const;
  uint64_t dispiWindowEnd() const;

  Machine &machine_;
  bochs_vga::Adapter adapter_;
  bool expressBus_;
  std::vector<uint8_t> vram_;
  uint16_t index_ = 0;
  uint8_t attributeIndex_ = 0;
  bool attributeData_ = false;
  uint16_t regs_[bochs_vga::kRegisterCount] = {};
  uint32_t byteOrder_ = bochs_vga::kExtensionLittleEndian;
  uint32_t lineBytes_ = 0;  // bytes per line of the enabled mode
  Window framebuffer_;
  Window mmio_;
};

}  // namespace hearth
