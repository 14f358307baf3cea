// PCI functions described by their BARs, for machines beyond the chipset's own: an endpoint that answers BAR sizing
// as QEMU's PCI core does, and a PCI-PCI bridge (QEMU's pci-bridge) that forwards configuration cycles to the
// functions behind it by the bus numbers firmware gave it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "PciBus.h"

namespace hearth {

struct PciBar {
  enum class Kind { Io, Memory32, Memory64 };
  Kind kind = Kind::Memory32;
  uint64_t size = 0;  // a power of two: at least 4 bytes of I/O, 16 of memory
  bool prefetchable = false;
  // An I/O decoder of 16 address bits: the upper half reads zero (QEMU's BARs take all 32).
  bool io16 = false;
};

class PciEndpoint : public PciFunction {
 public:
  PciEndpoint(uint8_t device, uint8_t function, uint32_t classCode, std::vector<PciBar> bars,
              bool multiFunction = false);

  void Reset() override;
  // Where BAR index (0-5) points now: the address bits, both dwords of a 64-bit BAR.
  uint64_t barAddress(unsigned index) const;
  uint16_t command() const { return peek16(0x04); }

 private:
  uint32_t classCode_;
  std::vector<PciBar> bars_;
  bool multiFunction_;
};

class PciBridge : public PciFunction {
 public:
  PciBridge(uint8_t device, uint8_t function) : PciFunction(device, function) { Reset(); }

  void Reset() override;
  // A function on the bridge's secondary bus, at its own device and function numbers.
  void attach(PciFunction *function);
  PciFunction *route(uint8_t bus, uint8_t device, uint8_t function) override;

  uint8_t secondaryBus() const { return peek8(0x19); }
  uint8_t subordinateBus() const { return peek8(0x1A); }
  uint16_t command() const { return peek16(0x04); }
  // The windows as decoded, [base, limit]; a base above the limit is a closed window.
  uint32_t ioBase() const;
  uint32_t ioLimit() const;
  uint32_t memoryBase() const { return static_cast<uint32_t>(peek16(0x20) & 0xFFF0) << 16; }
  uint32_t memoryLimit() const { return static_cast<uint32_t>(peek16(0x22) & 0xFFF0) << 16 | 0xFFFFF; }
  uint64_t prefetchableBase() const;
  uint64_t prefetchableLimit() const;

 private:
  std::map<unsigned, PciFunction *> children_;
};

}  // namespace hearth
