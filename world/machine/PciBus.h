// PCI configuration mechanism #1 on bus 0: the CONFIG_ADDRESS latch, the data window and the functions behind it.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "Machine.h"

namespace hearth {

// One PCI function's configuration space: 256 bytes, a mask of the bits software may change, and the
// datasheet's reset values. Derived devices add side effects (locks, decode enables) in writeByte/afterWrite.
class PciFunction {
 public:
  PciFunction(uint8_t device, uint8_t function) : device_(device), function_(function) {}
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  uint8_t device() const { return device_; }
  uint8_t function() const { return function_; }

  // Restores every register and write mask to the datasheet's reset state.
  virtual void Reset() = 0;

  // A configuration cycle of 1, 2 or 4 bytes at offset (within one dword), as the data window delivers it.
  uint32_t configRead(uint8_t offset, unsigned width);
  void configWrite(uint8_t offset, unsigned width, uint32_t value);

  // Direct access to the stored bytes, bypassing the write masks: for setting up a state that firmware did not
  // make (a device locked by an earlier boot stage, a quirky register) and for inspecting the result.
  uint8_t peek8(uint8_t offset) const { return config_[offset]; }
  uint16_t peek16(uint8_t offset) const;
  uint32_t peek32(uint8_t offset) const;
  void poke8(uint8_t offset, uint8_t value) { config_[offset] = value; }
  void poke16(uint8_t offset, uint16_t value);
  void poke32(uint8_t offset, uint32_t value);
  // Which bits of one register take writes, until the next Reset(): a device without some feature (a lock that
  // never latches, say) is the datasheet's device with those bits read-only.
  void setWriteMask8(uint8_t offset, uint8_t writable) { writable_[offset] = writable; }

  // The function a type 1 configuration cycle for another bus reaches through this one, if it is a bridge whose
  // bus range holds that bus; nullptr otherwise.
  virtual PciFunction *route(uint8_t bus, uint8_t device, uint8_t function) {
    (void)bus;
    (void)device;
    (void)function;
    return nullptr;
  }

 protected:
  // Default write of one byte: only the writable bits change.
  virtual void writeByte(uint8_t offset, uint8_t value) {
    config_[offset] = static_cast<uint8_t>((config_[offset] & ~writable_[offset]) | (value & writable_[offset]));
  }
  // Runs once per configuration write, after all of its bytes landed.
  virtual void afterWrite(uint8_t offset, unsigned width) {
    (void)offset;
    (void)width;
  }
  // Any register read with a side effect or computed value can override this.
  virtual uint8_t readByte(uint8_t offset) { return config_[offset]; }

  // Helpers for Reset(): clear everything, then lay down the type 0 header and the device's registers.
  void clearSpace();
  void setHeader(uint16_t vendorId, uint16_t deviceId, uint8_t revision, uint32_t classCode, uint8_t headerType);
  void set8(uint8_t offset, uint8_t value, uint8_t writable);
  void set16(uint8_t offset, uint16_t value, uint16_t writable);
  void set32(uint8_t offset, uint32_t value, uint32_t writable);

  std::array<uint8_t, 256> config_{};
  std::array<uint8_t, 256> writable_{};

 private:
  uint8_t device_;
  uint8_t function_;
};

// The host bridge's configuration mechanism: CONFIG_ADDRESS at 0xCF8 (dword accesses only), CONFIG_DATA at
// 0xCFC-0xCFF with byte lanes. Absent functions and non-configuration cycles read all ones.
class PciHost : public PortDevice {
 public:
  static constexpr uint16_t kAddressPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;

  explicit PciHost(Machine &machine);
  ~PciHost() override;

  void attach(PciFunction *function);
  PciFunction *find(uint8_t device, uint8_t function) const;
  uint32_t configAddress() const { return configAddress_; }
  void Reset() { configAddress_ = 0; }

  uint32_t portRead(uint16_t port, unsigned width) override;
  void portWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  PciFunction *target() const;

  Machine &machine_;
  uint32_t configAddress_ = 0;
  std::map<unsigned, PciFunction *> functions_;
};

}  // namespace hearth
