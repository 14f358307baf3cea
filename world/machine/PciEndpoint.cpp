// The BAR-described endpoint and the PCI-PCI bridge: their configuration spaces and write masks as QEMU lays them.
#include "PciEndpoint.h"

#include <stdexcept>

namespace hearth {

namespace {
constexpr uint16_t kVendorId = 0x1B36;  // Red Hat, QEMU's own devices
constexpr uint16_t kBridgeDeviceId = 0x0001;
constexpr uint16_t kEndpointDeviceId = 0x0005;  // QEMU's PCI test device
constexpr uint8_t kBar0 = 0x10;
// I/O, memory, bus master, SERR and INTx disable: the command bits QEMU lets software change.
constexpr uint16_t kCommandWritable = 0x0507;
}  // namespace

PciEndpoint::PciEndpoint(uint8_t device, uint8_t function, uint32_t classCode, std::vector<PciBar> bars,
                         bool multiFunction)
    : PciFunction(device, function), classCode_(classCode), bars_(std::move(bars)), multiFunction_(multiFunction) {
  unsigned registers = 0;
  for (const PciBar &bar : bars_) registers += bar.kind == PciBar::Kind::Memory64 ? 2 : 1;
  if (registers > 6) throw std::invalid_argument("a type 0 header holds six BAR registers");
  Reset();
}

void PciEndpoint::Reset() {
  clearSpace();
  setHeader(kVendorId, kEndpointDeviceId, 0, classCode_, multiFunction_ ? 0x80 : 0x00);
  set16(0x04, 0, kCommandWritable);
  uint8_t offset = kBar0;
  // The writable bits are the address bits above the size, as QEMU's pci_register_bar sets them.
  for (const PciBar &bar : bars_) {
    uint64_t mask = ~(bar.size - 1);
    if (bar.kind == PciBar::Kind::Io) {
      set32(offset, 0x1, static_cast<uint32_t>(mask) & (bar.io16 ? 0x0000FFFCu : 0xFFFFFFFCu));
      offset += 4;
    } else {
      uint32_t type = (bar.kind == PciBar::Kind::Memory64 ? 0x4 : 0x0) | (bar.prefetchable ? 0x8 : 0x0);
      set32(offset, type, static_cast<uint32_t>(mask) & 0xFFFFFFF0u);
      offset += 4;
      if (bar.kind == PciBar::Kind::Memory64) {
        set32(offset, 0, static_cast<uint32_t>(mask >> 32));
        offset += 4;
      }
    }
  }
}

uint64_t PciEndpoint::barAddress(unsigned index) const {
  uint8_t offset = kBar0;
  for (unsigned i = 0; i < bars_.size(); ++i) {
    const PciBar &bar = bars_[i];
    uint64_t low = peek32(offset) & (bar.kind == PciBar::Kind::Io ? 0xFFFFFFFCu : 0xFFFFFFF0u);
    uint64_t high = bar.kind == PciBar::Kind::Memory64 ? peek32(static_cast<uint8_t>(offset + 4)) : 0;
    if (i == index) return high << 32 | low;
    offset += bar.kind == PciBar::Kind::Memory64 ? 8 : 4;
  }
  return 0;
}

void PciBridge::Reset() {
  clearSpace();
  setHeader(kVendorId, kBridgeDeviceId, 0, 0x060400, 0x01);
  set16(0x04, 0, kCommandWritable);
  set32(0x18, 0, 0x00FFFFFF);  // primary, secondary and subordinate bus numbers
  set8(0x1C, 0x01, 0xF0);      // I/O base and limit: 32-bit decoding, 4 KiB granularity
  set8(0x1D, 0x01, 0xF0);
  set16(0x20, 0, 0xFFF0);  // memory base and limit, 1 MiB granularity
  set16(0x22, 0, 0xFFF0);
  set16(0x24, 0x01, 0xFFF0);  // prefetchable base and limit: 64-bit decoding
  set16(0x26, 0x01, 0xFFF0);
  set32(0x28, 0, 0xFFFFFFFF);
  set32(0x2C, 0, 0xFFFFFFFF);
  set32(0x30, 0, 0xFFFFFFFF);  // I/O base and limit, upper 16 bits
  set16(0x3E, 0, 0x0FFF);      // bridge control
}

void PciBridge::attach(PciFunction *function) {
  unsigned key = static_cast<unsigned>(function->device()) << 3 | function->function();
  if (children_.count(key) != 0) throw std::invalid_argument("two PCI functions at one address");
  children_[key] = function;
}

PciFunction *PciBridge::route(uint8_t bus, uint8_t device, uint8_t function) {
  if (secondaryBus() == 0 || bus < secondaryBus() || bus > subordinateBus()) return nullptr;
  if (bus == secondaryBus()) {
    auto it = children_.find(static_cast<unsigned>(device) << 3 | function);
    return it != children_.end() ? it->second : nullptr;
  }
  for (const auto &[key, child] : children_) {
    (void)key;
    if (PciFunction *routed = child->route(bus, device, function)) return routed;
  }
  return nullptr;
}

uint32_t PciBridge::ioBase() const {
  return static_cast<uint32_t>(peek16(0x30)) << 16 | static_cast<uint32_t>(peek8(0x1C) & 0xF0) << 8;
}

uint32_t PciBridge::ioLimit() const {
  return static_cast<uint32_t>(peek16(0x32)) << 16 | static_cast<uint32_t>(peek8(0x1D) & 0xF0) << 8 | 0xFFF;
}

uint64_t PciBridge::prefetchableBase() const {
  return static_cast<uint64_t>(peek32(0x28)) << 32 | static_cast<uint64_t>(peek16(0x24) & 0xFFF0) << 16;
}

uint64_t PciBridge::prefetchableLimit() const {
  return static_cast<uint64_t>(peek32(0x2C)) << 32 | static_cast<uint64_t>(peek16(0x26) & 0xFFF0) << 16 | 0xFFFFF;
}

}  // namespace hearth
