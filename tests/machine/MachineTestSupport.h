// Small helpers for driving the emulated machine's buses from tests the way firmware would.
#pragma once

#include <cstdint>

#include "machine/Machine.h"

namespace hearth::test {

// Reaches configuration registers on bus 0 by latching an address at 0xCF8 and then using the data
// port. The address names a whole dword and the register's low bits pick the port within it: a
// byte at 0x9E uses 0xCFE. Each call replaces the latched address.
inline uint32_t configAddress(uint8_t device, uint8_t function, uint8_t reg) {
  return 0x80000000u | (static_cast<uint32_t>(device) << 11) | (static_cast<uint32_t>(function) << 8) | (reg & 0xFCu);
}

inline uint32_t configRead(Machine &machine, uint8_t device, uint8_t function, uint8_t reg, unsigned width) {
  machine.ioWrite(0xCF8, 4, configAddress(device, function, reg));
  return machine.ioRead(static_cast<uint16_t>(0xCFC + (reg & (width == 4 ? 0 : width == 2 ? 2 : 3))), width);
}

inline void configWrite(Machine &machine, uint8_t device, uint8_t function, uint8_t reg, unsigned width,
                        uint32_t value) {
  machine.ioWrite(0xCF8, 4, configAddress(device, function, reg));
  machine.ioWrite(static_cast<uint16_t>(0xCFC + (reg & (width == 4 ? 0 : width == 2 ? 2 : 3))), width, value);
}

}  // namespace hearth::test
