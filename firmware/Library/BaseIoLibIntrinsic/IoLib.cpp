// Single port and memory-mapped register accesses: exactly one bus access of the stated width each.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>

UINT8 PortRead8(UINT16 Port) { return PlatformIoRead8(Port); }

UINT16 PortRead16(UINT16 Port) { return PlatformIoRead16(Port); }

UINT32 PortRead32(UINT16 Port) {
  ASSERT((Port & 3) == 0);
  return PlatformIoRead32(Port);
}

UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  PlatformIoWrite8(Port, Value);
  return Value;
}

UINT16 PortWrite16(UINT16 Port, UINT16 Value) {
  PlatformIoWrite16(Port, Value);
  return Value;
}

UINT32 PortWrite32(UINT16 Port, UINT32 Value) {
  PlatformIoWrite32(Port, Value);
  return Value;
}

UINT8 MmioLoad8(UINTN Address) { return PlatformMmioRead8(Address); }

UINT32 MmioLoad32(UINTN Address) {
  // Checked before the access: a misaligned load would reach the device as two.
  ASSERT((Address & 3) == 0);
  return PlatformMmioRead32(Address);
}

UINT8 MmioStore8(UINTN Address, UINT8 Value) {
  PlatformMmioWrite8(Address, Value);
  return Value;
}

UINT32 MmioStore32(UINTN Address, UINT32 Value) {
  PlatformMmioWrite32(Address, Value);
  return Value;
}

UINT16 MmioLoad16(UINTN Address) {
  ASSERT((Address & 1) == 0);
  return PlatformMmioRead16(Address);
}

UINT16 MmioStore16(UINTN Address, UINT16 Value) {
  PlatformMmioWrite16(Address, Value);
  return Value;
}
