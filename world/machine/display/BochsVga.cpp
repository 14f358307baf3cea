// The Bochs display interface of QEMU's standard VGA, bochs-display and virtio-vga: the PCI function, its memory
// windows and the DISPI registers, with QEMU's checks on a mode that firmware asks for.
#include "BochsVga.h"

#include <algorithm>
#include <stdexcept>

#include "common/ByteOrder.h"

namespace hearth {

using namespace bochs_vga;

BochsVga::BochsVga(Machine &machine, uint8_t device, uint64_t videoMemoryBytes, Adapter adapter, bool expressBus)
    : PciFunction(device, 0), machine_(machine), adapter_(adapter), expressBus_(expressBus), vram_(videoMemoryBytes) {
  // QEMU takes any power of two of at least 1 MiB; a BAR is always one. virtio-vga's is fixed.
  if (videoMemoryBytes < (1u << 20) || (videoMemoryBytes & (videoMemoryBytes - 1)) != 0) {
    throw std::invalid_argument("video memory must be a power of two of at least 1 MiB");
  }
  if (adapter == Adapter::VirtioVga && videoMemoryBytes != kVirtioVideoMemory) {
    throw std::invalid_argument("virtio-vga has 8 MiB of video memory");
  }
  framebuffer_.owner = this;
  framebuffer_.framebuffer = true;
  mmio_.owner = this;
  if (adapter != Adapter::BochsDisplay) {
    machine_.claimPorts(kIndexPort, kDataPort + 1, this);
    machine_.claimPorts(kAttributePort, kAttributePort + 1, this);
    machine_.claimPorts(kInputStatus1Port, kInputStatus1Port + 1, this);
  }
  Reset();
}

uint64_t BochsVga::mmioSize() const { return adapter_ == Adapter::VirtioVga ? kVirtioBar2Size : kMmioSize; }

// bochs-display's register range runs up to the extension registers, and what lies past its registers reads all
// ones; the standard VGA's ends with its registers.
uint64_t BochsVga::dispiWindowEnd() const {
  return adapter_ == Adapter::BochsDisplay ? kMmioExtension : kMmioDispi + kMmioDispiSize;
}

BochsVga::~BochsVga() {
  machine_.releaseDevice(&framebuffer_);
  machine_.releaseDevice(&mmio_);
  if (adapter_ != Adapter::BochsDisplay) machine_.releaseDevice(static_cast<PortDevice *>(this));
}

void BochsVga::Reset() {
  clearSpace();
  switch (adapter_) {
    case Adapter::StdVga:
      setHeader(kVendorId, kDeviceId, kRevision, kClassCode, 0x00);
      break;
    case Adapter::BochsDisplay:
      setHeader(kVendorId, kDeviceId, kRevision, kClassOther, 0x00);
      break;
    case Adapter::VirtioVga:
      setHeader(kVirtioVendorId, kVirtioVgaDeviceId, kVirtioRevision, kClassCode, 0x00);
      break;
  }
  // I/O, memory, bus master, SERR and INTx disable are the command bits QEMU lets software change.
  set16(kCommand, 0, 0x0507);
  auto size = static_cast<uint32_t>(vram_.size());
  set32(kBar0, kBarPrefetchable, ~(size - 1) & 0xFFFFFFF0u);
  if (adapter_ == Adapter::VirtioVga) {
    // The VGA window shares virtio's 64-bit prefetchable BAR; MSI-X has BAR4. The device has a capability list
    // (not modelled beyond its presence) and raises INTA.
    set32(kBar2, kBarPrefetchable | kBar64, ~static_cast<uint32_t>(kVirtioBar2Size - 1) & 0xFFFFFFF0u);
    set32(kBar2 + 4, 0, 0xFFFFFFFFu);
    set32(kBar4, 0, ~static_cast<uint32_t>(kVirtioBar4Size - 1) & 0xFFFFFFF0u);
    set16(kStatus, kStatusCapabilities, 0);
    set8(kCapabilities, kVirtioFirstCapability, 0);
    set8(0x3D, 0x01, 0);
  } else {
    set32(kBar2, 0, ~static_cast<uint32_t>(kMmioSize - 1) & 0xFFFFFFF0u);
  }
  if (adapter_ == Adapter::BochsDisplay && expressBus_) {
    set16(kStatus, kStatusCapabilities, 0);
    set8(kCapabilities, kExpressCapability, 0);
  }
  set16(0x2C, kSubsystemVendorId, 0);
  set16(0x2E, kSubsystemId, 0);
  set8(0x3C, 0, 0xFF);  // interrupt line: scratch for firmware; the device raises no interrupt
  std::fill(std::begin(regs_), std::end(regs_), 0);
  regs_[kIndexId] = kId5;
  index_ = 0;
  attributeIndex_ = 0;
  attributeData_ = false;
  lineBytes_ = 0;
  byteOrder_ = kExtensionLittleEndian;
  updateDecode();
}

void BochsVga::afterWrite(uint8_t offset, unsigned width) {
  (void)offset;
  (void)width;
  updateDecode();
}

void BochsVga::place(Window &window, uint8_t bar, uint64_t size) {
  uint64_t base = peek32(bar) & ~static_cast<uint32_t>(size - 1) & 0xFFFFFFF0u;
  bool is64 = (peek32(bar) & kBar64) != 0;
  if (is64) base |= static_cast<uint64_t>(peek32(static_cast<uint8_t>(bar + 4))) << 32;
  bool memory = (peek16(kCommand) & kCommandMemory) != 0;
  // A BAR whose window would reach the top of its address space (the all-ones sizing pattern) maps nothing, nor
  // does one left at zero.
  uint64_t top = is64 ? ~0ULL : 0xFFFFFFFFULL;
  uint64_t want = memory && base != 0 && base + size - 1 < top ? base : 0;
  if (want == window.decodedAt) return;
  machine_.releaseDevice(&window);
  window.decodedAt = 0;
  if (want == 0) return;
  try {
    machine_.claimMemory(want, want + size - 1, &window);
    window.decodedAt = want;
  } catch (const std::invalid_argument &) {
    // The window would lie over a device of higher priority (RAM, the flash, an APIC): that one keeps
    // answering there.
  }
}

void BochsVga::updateDecode() {
  place(framebuffer_, kBar0, vram_.size());
  place(mmio_, kBar2, mmioSize());
}

uint32_t BochsVga::Window::memoryRead(uint64_t address, unsigned width) {
  uint64_t offset = address - decodedAt;
  if (!framebuffer) return owner->mmioRead(offset, width);
  return static_cast<uint32_t>(
      loadLe(owner->vram_.data() + offset, std::min<uint64_t>(width, owner->vram_.size() - offset)));
}

void BochsVga::Window::memoryWrite(uint64_t address, unsigned width, uint32_t value) {
  uint64_t offset = address - decodedAt;
  if (!framebuffer) return owner->mmioWrite(offset, width, value);
  storeLe(owner->vram_.data() + offset, value, std::min<uint64_t>(width, owner->vram_.size() - offset));
}

// The window's DISPI registers are 16 bits wide; a wider access is split into them, a narrower one reads the
// register's lanes. Reaching a register through the window also selects it, as the index port would.
uint32_t BochsVga::mmioRead(uint64_t offset, unsigned width) {
  if (offset >= kMmioDispi && offset < dispiWindowEnd()) {
    uint32_t value = 0;
    uint16_t reg = 0;
    for (unsigned i = 0; i < width && offset + i < dispiWindowEnd(); ++i) {
      uint64_t at = offset + i;
      if (i == 0 || (at & 1) == 0) {
        index_ = static_cast<uint16_t>((at - kMmioDispi) >> 1);
        reg = readData();
      }
      value |= static_cast<uint32_t>((reg >> ((at & 1) * 8)) & 0xFF) << (8 * i);
    }
    return value;
  }
  if (offset >= kMmioExtension && offset < kMmioExtension + kMmioExtensionSize) {
    uint32_t regs[2] = {static_cast<uint32_t>(kMmioExtensionSize), byteOrder_};
    uint64_t at = offset - kMmioExtension;
    uint64_t all = regs[0] | (static_cast<uint64_t>(regs[1]) << 32);
    return static_cast<uint32_t>(all >> (8 * at));
  }
  return 0;
}

void BochsVga::mmioWrite(uint64_t offset, unsigned width, uint32_t value) {
  if (offset >= kMmioDispi && offset < dispiWindowEnd()) {
    // Registers take whole words; a byte write lands in the register's low half alone, as QEMU widens it.
    for (unsigned lane = 0; lane < width; lane += 2) {
      index_ = static_cast<uint16_t>((offset + lane - kMmioDispi) >> 1);
      writeData(static_cast<uint16_t>(value >> (8 * lane)));
    }
    return;
  }
  if (offset == kMmioExtension + 4 && width == 4) {
    if (value == kExtensionLittleEndian || value == kExtensionBigEndian) byteOrder_ = value;
  }
}

uint32_t BochsVga::portRead(uint16_t port, unsigned width) {
  // As QEMU's VGA: the status read resets the attribute port to its index state; the port reads its index there.
  if (port == kInputStatus1Port) {
    attributeData_ = false;
    return 0;
  }
  if (port == kAttributePort) return attributeData_ ? 0 : attributeIndex_;
  uint32_t value = port == kIndexPort ? index_ : readData();
  return width == 1 ? value & 0xFF : value & 0xFFFF;
}

void BochsVga::portWrite(uint16_t port, unsigned width, uint32_t value) {
  (void)width;
  if (port == kInputStatus1Port) return;
  if (port == kAttributePort) {
    // Index and data writes alternate; no attribute register is modelled, only the index with its source bit.
    if (!attributeData_) attributeIndex_ = static_cast<uint8_t>(value & 0x3F);
    attributeData_ = !attributeData_;
    return;
  }
  if (port == kIndexPort) {
    index_ = static_cast<uint16_t>(value);
  } else {
    writeData(static_cast<uint16_t>(value));
  }
}

uint16_t BochsVga::readData() {
  if (adapter_ == Adapter::BochsDisplay) {
    // bochs-display answers its ID and memory size and keeps the rest as written; past them reads all ones.
    if (index_ == kIndexId) return kId5;
    if (index_ == kIndexVideoMemory64K) return static_cast<uint16_t>(vram_.size() >> 16);
    return index_ < kRegisterCount ? regs_[index_] : 0xFFFF;
  }
  if (index_ < kRegisterCount) {
    // With GETCAPS set the mode registers read the largest values the device takes.
    if ((regs_[kIndexEnable] & kEnableGetCaps) != 0) {
      if (index_ == kIndexXres) return kMaxXres;
      if (index_ == kIndexYres) return kMaxYres;
      if (index_ == kIndexBpp) return kMaxBpp;
    }
    return regs_[index_];
  }
  if (index_ == kIndexVideoMemory64K) return static_cast<uint16_t>(vram_.size() >> 16);
  return 0;
}

void BochsVga::writeData(uint16_t value) {
  if (adapter_ == Adapter::BochsDisplay) {
    if (index_ < kRegisterCount) regs_[index_] = value;
    lineBytes_ = std::max(regs_[kIndexVirtWidth], regs_[kIndexXres]) * ((regs_[kIndexBpp] + 7u) / 8u);
    return;
  }
  switch (index_) {
    case kIndexId:
      if (value >= kId0 && value <= kId5) regs_[kIndexId] = value;
      break;
    case kIndexXres:
    case kIndexYres:
    case kIndexBpp:
    case kIndexVirtWidth:
    case kIndexXOffset:
    case kIndexYOffset:
      regs_[index_] = value;
      fixUp();
      break;
    case kIndexBank:
      regs_[kIndexBank] = static_cast<uint16_t>(value & ((vram_.size() >> 16) - 1));
      break;
    case kIndexEnable: {
      bool turningOn = (value & kEnableEnabled) != 0 && (regs_[kIndexEnable] & kEnableEnabled) == 0;
      if (turningOn) {
        regs_[kIndexVirtWidth] = 0;
        regs_[kIndexXOffset] = 0;
        regs_[kIndexYOffset] = 0;
        regs_[kIndexEnable] |= kEnableEnabled;
        fixUp();
        if ((value & kEnableNoClearMem) == 0) {
          std::fill_n(vram_.begin(), static_cast<size_t>(regs_[kIndexYres]) * lineBytes_, 0);
        }
      }
      regs_[kIndexEnable] = value;
      break;
    }
    default:
      // VIRT_HEIGHT follows from the others and the memory size is the device's: writes to them are dropped.
      break;
  }
}

// QEMU's corrections while the mode is enabled: a depth it knows, a width in multiples of 8, a virtual width at
// least the visible one, a height that fits the memory, and an offset that keeps the visible part inside it.
void BochsVga::fixUp() {
  if ((regs_[kIndexEnable] & kEnableEnabled) == 0) return;
  unsigned bits = 0;
  switch (regs_[kIndexBpp]) {
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      bits = regs_[kIndexBpp];
      break;
    case 15:
      bits = 16;
      break;
    default:
      bits = regs_[kIndexBpp] = 8;
      break;
  }
  uint16_t &xres = regs_[kIndexXres];
  xres = static_cast<uint16_t>(xres & ~7u);
  if (xres == 0) xres = 8;
  xres = std::min(xres, kMaxXres);
  uint16_t &virtWidth = regs_[kIndexVirtWidth];
  virtWidth = static_cast<uint16_t>(virtWidth & ~7u);
  virtWidth = std::max(std::min(virtWidth, kMaxXres), xres);

  uint32_t lineLength = virtWidth * bits / 8;
  uint32_t maxY = static_cast<uint32_t>(vram_.size() / lineLength);
  uint16_t &yres = regs_[kIndexYres];
  if (yres == 0) yres = 1;
  yres = std::min(yres, kMaxYres);
  if (yres > maxY) yres = static_cast<uint16_t>(maxY);

  regs_[kIndexXOffset] = std::min(regs_[kIndexXOffset], kMaxXres);
  regs_[kIndexYOffset] = std::min(regs_[kIndexYOffset], kMaxYres);
  uint64_t offset = regs_[kIndexXOffset] * bits / 8 + static_cast<uint64_t>(regs_[kIndexYOffset]) * lineLength;
  if (offset + static_cast<uint64_t>(yres) * lineLength > vram_.size()) regs_[kIndexYOffset] = 0;

  regs_[kIndexVirtHeight] = static_cast<uint16_t>(maxY);  // QEMU keeps the low 16 bits
  lineBytes_ = lineLength;
}

}  // namespace hearth
