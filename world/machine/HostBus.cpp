// The one symbol that loaded images import: the table through which their host binding reaches the machine.
#include <Library/HostMachineBus.h>

#include "Machine.h"

namespace {
using hearth::Machine;

// The machine, told which code calls: the return address lies in the image whose binding made the call.
Machine &calledFrom(const void *returnAddress) {
  // Throws std::logic_error when no machine is current. The noted address stays pending in the
  // machine until its next recorded access takes it, so one call here has to be followed by
  // exactly one access.
  Machine &machine = Machine::current();
  machine.noteCaller(returnAddress);
  return machine;
}

// __builtin_return_address(0) has to be evaluated in the table function itself: inside calledFrom
// it would give an address in this file's code instead of one in the calling image.
UINT32 IoRead(UINT16 Port, UINT8 Width) { return calledFrom(__builtin_return_address(0)).ioRead(Port, Width); }
VOID IoWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  calledFrom(__builtin_return_address(0)).ioWrite(Port, Width, Value);
}
VOID IoReadString(UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  calledFrom(__builtin_return_address(0)).ioReadString(Port, Width, Count, Buffer);
}
VOID IoWriteString(UINT16 Port, UINT8 Width, UINTN Count, const VOID *Buffer) {
  calledFrom(__builtin_return_address(0)).ioWriteString(Port, Width, Count, Buffer);
}
UINT32 MmioRead(UINT64 Address, UINT8 Width) {
  return calledFrom(__builtin_return_address(0)).mmioRead(Address, Width);
}
VOID MmioWrite(UINT64 Address, UINT8 Width, UINT32 Value) {
  calledFrom(__builtin_return_address(0)).mmioWrite(Address, Width, Value);
}
// Registers must have room for four UINT32, filled in the order EAX, EBX, ECX, EDX.
VOID Cpuid(UINT32 Leaf, UINT32 *Registers) {
  hearth::CpuidAnswer answer = calledFrom(__builtin_return_address(0)).cpuid(Leaf);
  Registers[0] = answer.eax;
  Registers[1] = answer.ebx;
  Registers[2] = answer.ecx;
  Registers[3] = answer.edx;
}
UINT64 ReadMsr(UINT32 Index) { return calledFrom(__builtin_return_address(0)).readMsr(Index); }
VOID WriteMsr(UINT32 Index, UINT64 Value) { calledFrom(__builtin_return_address(0)).writeMsr(Index, Value); }
BOOLEAN InterruptFlag(VOID) { return calledFrom(__builtin_return_address(0)).readInterruptFlag() ? TRUE : FALSE; }
VOID SetInterruptFlag(BOOLEAN Enabled) { calledFrom(__builtin_return_address(0)).setInterruptFlag(Enabled != FALSE); }
VOID Pause(VOID) { calledFrom(__builtin_return_address(0)).pause(); }
// IdtBase and Halt note no caller. Halt records no access, so an address noted for it would stay
// pending and be credited to the next access.
UINTN IdtBase(VOID) { return Machine::current().idtBase(); }
VOID Halt(const CHAR8 *File, UINT64 Line, const CHAR8 *Expression, volatile UINTN *Counter) {
  Machine::current().halt(File, Line, Expression, Counter);
}

// Filled by position, so the entries follow the field order of HOST_MACHINE_BUS and not the order
// of the functions above: WriteMsr comes last, well away from ReadMsr.
const HOST_MACHINE_BUS kBus = {HOST_MACHINE_BUS_VERSION,
                               IoRead,
                               IoWrite,
                               IoReadString,
                               IoWriteString,
                               MmioRead,
                               MmioWrite,
                               Cpuid,
                               ReadMsr,
                               InterruptFlag,
                               SetInterruptFlag,
                               Pause,
                               IdtBase,
                               Halt,
                               WriteMsr};
}  // namespace

// C linkage and default visibility keep the plain name findable for images, even in a build that
// hides symbols. The table is static, so the pointer is never null and can be fetched before any
// machine is current.
extern "C" __attribute__((visibility("default"))) const HOST_MACHINE_BUS *HostMachineBus(VOID) { return &kBus; }
