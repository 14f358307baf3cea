// PCI configuration space storage and the mechanism #1 address latch and data window.
#include "PciBus.h"

#include <stdexcept>

namespace hearth {

namespace {
// CONFIG_ADDRESS: bit 31 enable, 23:16 bus, 15:11 device, 10:8 function, 7:2 dword; 30:24 and 1:0 reserved (read 0).
constexpr uint32_t kConfigAddressWritable = 0x80FFFFFC;
constexpr uint32_t kConfigEnable = 0x80000000;

// Device in bits 7:3, function in bits 2:0: device 2, function 1 gives 17. Unique only while
// function is below 8.
unsigned key(uint8_t device, uint8_t function) { return (device << 3) | function; }
}  // namespace

// Builds the value little-endian through the virtual readByte, so overrides see each byte: 0x86
// then 0x80 gives 0x8086.
uint32_t PciFunction::configRead(uint8_t offset, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(readByte(static_cast<uint8_t>(offset + i))) << (8 * i);
  return value;
}

// The low byte goes to the lowest offset, and each passes through writeByte, where the write mask
// applies.
void PciFunction::configWrite(uint8_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i)
    writeByte(static_cast<uint8_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
  afterWrite(offset, width);
}

// The cast wraps the second offset, so 0xFF pairs with 0x00 and stays inside the 256-byte array.
uint16_t PciFunction::peek16(uint8_t offset) const {
  return static_cast<uint16_t>(config_[offset] | (config_[static_cast<uint8_t>(offset + 1)] << 8));
}

uint32_t PciFunction::peek32(uint8_t offset) const {
  return peek16(offset) | (static_cast<uint32_t>(peek16(static_cast<uint8_t>(offset + 2))) << 16);
}

// Changes stored bytes only; unlike set16, it leaves the write masks as they are.
void PciFunction::poke16(uint8_t offset, uint16_t value) {
  poke8(offset, static_cast<uint8_t>(value));
  poke8(static_cast<uint8_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

void PciFunction::poke32(uint8_t offset, uint32_t value) {
  poke16(offset, static_cast<uint16_t>(value));
  poke16(static_cast<uint8_t>(offset + 2), static_cast<uint16_t>(value >> 16));
}

// With the masks cleared too, every register is a read-only zero until a set call lays it down.
void PciFunction::clearSpace() {
  config_.fill(0);
  writable_.fill(0);
}

void PciFunction::setHeader(uint16_t vendorId, uint16_t deviceId, uint8_t revision, uint32_t classCode,
                            uint8_t headerType) {
  set16(0x00, vendorId, 0);
  set16(0x02, deviceId, 0);
  set8(0x08, revision, 0);
  // The 24-bit class code is split: 0x060100 puts 0x00 at 0x09, 0x01 at 0x0A and 0x06 at 0x0B.
  set8(0x09, static_cast<uint8_t>(classCode), 0);
  set16(0x0A, static_cast<uint16_t>(classCode >> 8), 0);
  set8(0x0E, headerType, 0);
}

// Stores the value whatever the mask says; the mask governs only later writes through writeByte.
void PciFunction::set8(uint8_t offset, uint8_t value, uint8_t writable) {
  config_[offset] = value;
  writable_[offset] = writable;
}

void PciFunction::set16(uint8_t offset, uint16_t value, uint16_t writable) {
  set8(offset, static_cast<uint8_t>(value), static_cast<uint8_t>(writable));
  set8(static_cast<uint8_t>(offset + 1), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(writable >> 8));
}

void PciFunction::set32(uint8_t offset, uint32_t value, uint32_t writable) {
  set16(offset, static_cast<uint16_t>(value), static_cast<uint16_t>(writable));
  set16(static_cast<uint8_t>(offset + 2), static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(writable >> 16));
}

// One claim covers the latch and the data window, 0xCF8 to 0xCFF. The machine must outlive this
// object, whose destructor releases the claim.
PciHost::PciHost(Machine &machine) : machine_(machine) { machine_.claimPorts(kAddressPort, kDataPort + 3, this); }

PciHost::~PciHost() { machine_.releaseDevice(this); }

// Keeps a plain pointer without owning it, so the function must outlive its use here. A duplicate
// address throws and leaves the first function attached.
void PciHost::attach(PciFunction *function) {
  unsigned k = key(function->device(), function->function());
  if (functions_.count(k) != 0) throw std::invalid_argument("two PCI functions at one address");
  functions_[k] = function;
}

PciFunction *PciHost::find(uint8_t device, uint8_t function) const {
  auto it = functions_.find(key(device, function));
  return it != functions_.end() ? it->second : nullptr;
}

// Decodes the latch anew for each data access: 0x80001104 selects bus 0, device 2, function 1.
// With the enable bit clear, nothing is selected.
PciFunction *PciHost::target() const {
  if ((configAddress_ & kConfigEnable) == 0) return nullptr;
  auto bus = static_cast<uint8_t>((configAddress_ >> 16) & 0xFF);
  auto device = static_cast<uint8_t>((configAddress_ >> 11) & 0x1F);
  auto function = static_cast<uint8_t>((configAddress_ >> 8) & 0x7);
  if (bus == 0) return find(device, function);
  // A cycle for another bus reaches a function only through a bridge whose bus numbers hold it; the machine's
  // own buses have none, so there nothing answers.
  for (const auto &[key, candidate] : functions_) {
    (void)key;
    // Candidates are asked in key order, and the first to return a function wins.
    if (PciFunction *routed = candidate->route(bus, device, function)) return routed;
  }
  return nullptr;
}

uint32_t PciHost::portRead(uint16_t port, unsigned width) {
  if (port < kDataPort) {
    // Byte and word cycles to 0xCF8-0xCFB are not configuration-address accesses: they go on to the ISA bus.
    if (port == kAddressPort && width == 4) return configAddress_;
    return machine_.unclaimedPortValue();
  }
  PciFunction *function = target();
  unsigned lane = port - kDataPort;
  // An access may not cross the dword: two bytes at 0xCFE fit (2 + 2 = 4), two at 0xCFF do not.
  if (function == nullptr || lane + width > 4) return machine_.unclaimedPortValue();
  // The latch gives the dword and the port gives the byte in it: register 0x04 read through 0xCFE
  // is offset 0x06.
  return function->configRead(static_cast<uint8_t>((configAddress_ & 0xFC) + lane), width);
}

void PciHost::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port < kDataPort) {
    // Reserved bits are dropped here, so writing 0xFFFFFFFF reads back as 0x80FFFFFC. Other widths
    // and ports leave the latch unchanged.
    if (port == kAddressPort && width == 4) configAddress_ = value & kConfigAddressWritable;
    return;
  }
  PciFunction *function = target();
  unsigned lane = port - kDataPort;
  // Writes that reach no function or cross the dword are dropped, so afterWrite does not run for
  // them.
  if (function == nullptr || lane + width > 4) return;
  function->configWrite(static_cast<uint8_t>((configAddress_ & 0xFC) + lane), width, value);
}

}  // namespace hearth
