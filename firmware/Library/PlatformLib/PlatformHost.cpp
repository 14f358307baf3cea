// Host binding of the platform layer: every operation goes to the emulated machine, which records it.
#include "../../Include/Library/HostMachineBus.h"
#include "../../Include/Library/PlatformLib.h"

// Implements the platform operations on an emulated machine instead of real hardware. Each
// operation fetches the bus from HostMachineBus and calls one of its functions, so port, memory,
// MSR and interrupt state live behind the bus and not here. The width-specific functions differ
// only in the byte width they pass and in narrowing the result.
static const HOST_MACHINE_BUS *Bus(VOID) { return HostMachineBus(); }

UINT8 PlatformIoRead8(UINT16 Port) { return (UINT8)Bus()->IoRead(Port, 1); }

UINT16 PlatformIoRead16(UINT16 Port) { return (UINT16)Bus()->IoRead(Port, 2); }

UINT32 PlatformIoRead32(UINT16 Port) { return Bus()->IoRead(Port, 4); }

VOID PlatformIoWrite8(UINT16 Port, UINT8 Value) { Bus()->IoWrite(Port, 1, Value); }

VOID PlatformIoWrite16(UINT16 Port, UINT16 Value) { Bus()->IoWrite(Port, 2, Value); }

VOID PlatformIoWrite32(UINT16 Port, UINT32 Value) { Bus()->IoWrite(Port, 4, Value); }

// Count is a number of transfers, not bytes; the width goes to the bus as a separate argument, so
// 3 transfers of width 4 stand for 12 bytes.
VOID PlatformIoReadString8(UINT16 Port, UINTN Count, VOID *Buffer) { Bus()->IoReadString(Port, 1, Count, Buffer); }

VOID PlatformIoReadString16(UINT16 Port, UINTN Count, VOID *Buffer) { Bus()->IoReadString(Port, 2, Count, Buffer); }

VOID PlatformIoReadString32(UINT16 Port, UINTN Count, VOID *Buffer) { Bus()->IoReadString(Port, 4, Count, Buffer); }

VOID PlatformIoWriteString8(UINT16 Port, UINTN Count, const VOID *Buffer) {
  Bus()->IoWriteString(Port, 1, Count, Buffer);
}

VOID PlatformIoWriteString16(UINT16 Port, UINTN Count, const VOID *Buffer) {
  Bus()->IoWriteString(Port, 2, Count, Buffer);
}

VOID PlatformIoWriteString32(UINT16 Port, UINTN Count, const VOID *Buffer) {
  Bus()->IoWriteString(Port, 4, Count, Buffer);
}

UINT8 PlatformMmioRead8(UINTN Address) { return (UINT8)Bus()->MmioRead(Address, 1); }

UINT16 PlatformMmioRead16(UINTN Address) { return (UINT16)Bus()->MmioRead(Address, 2); }

UINT32 PlatformMmioRead32(UINTN Address) { return Bus()->MmioRead(Address, 4); }

VOID PlatformMmioWrite8(UINTN Address, UINT8 Value) { Bus()->MmioWrite(Address, 1, Value); }

VOID PlatformMmioWrite16(UINTN Address, UINT16 Value) { Bus()->MmioWrite(Address, 2, Value); }

VOID PlatformMmioWrite32(UINTN Address, UINT32 Value) { Bus()->MmioWrite(Address, 4, Value); }

VOID PlatformCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // The bus fills the array in the order EAX, EBX, ECX, EDX; a caller passes null for a register
  // it does not want.
  UINT32 Registers[4];
  Bus()->Cpuid(Leaf, Registers);
  if (Eax != nullptr) *Eax = Registers[0];
  if (Ebx != nullptr) *Ebx = Registers[1];
  if (Ecx != nullptr) *Ecx = Registers[2];
  if (Edx != nullptr) *Edx = Registers[3];
}

UINT64 PlatformReadMsr(UINT32 Index) { return Bus()->ReadMsr(Index); }

VOID PlatformWriteMsr(UINT32 Index, UINT64 Value) { Bus()->WriteMsr(Index, Value); }

// The emulated machine has no caches and no TLB: there is nothing to write back or flush.
VOID PlatformCachesDisable(PLATFORM_CACHE_STATE *Saved) {
  Saved->Cr0 = 0;
  Saved->Cr4 = 0;
}

VOID PlatformCachesRestore(const PLATFORM_CACHE_STATE *Saved) { (VOID) Saved; }

// Bit 1 of EFLAGS always reads as 1 on real processors.
UINTN PlatformReadEflags(VOID) { return (UINTN)0x2 | (Bus()->InterruptFlag() ? EFLAGS_IF : 0); }

// The flag is kept by the bus, which is where PlatformReadEflags reads it back.
VOID PlatformDisableInterrupts(VOID) { Bus()->SetInterruptFlag(FALSE); }

VOID PlatformEnableInterrupts(VOID) { Bus()->SetInterruptFlag(TRUE); }

VOID PlatformPause(VOID) { Bus()->Pause(); }

VOID PlatformReadIdtr(IA32_DESCRIPTOR *Idtr) {
  // An IDT limit is the offset of the last valid byte: 256 entries of 8 bytes take 2048 bytes, so
  // the limit is 0x7FF.
  Idtr->Limit = 0x7FF;
  // PeiServicesFromIdt reads the native word just below this base, so the emulated machine must
  // keep the services pointer there.
  Idtr->Base = Bus()->IdtBase();
}

VOID PlatformHaltLoop(const CHAR8 *File, UINT64 Line, const CHAR8 *Expression, volatile UINTN *Counter) {
  // The bus gets Counter as well as the place and the expression, so it can release the loop by
  // making the counter nonzero. If it returns with the counter still 0, the loop spins as on
  // firmware.
  Bus()->Halt(File, Line, Expression, Counter);
  while (*Counter == 0) {
  }
}
