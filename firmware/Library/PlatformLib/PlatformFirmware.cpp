// Firmware binding of the platform layer: each operation is the instruction itself.
#include "../../Include/Library/PlatformLib.h"

// Carries out port I/O, memory-mapped I/O and processor control directly on the hardware, with
// inline assembly or volatile accesses. The functions keep no state between calls. The operand
// constraints and clobbers are part of the contract with the compiler: they say which registers
// change and when memory must be up to date.
UINT8 PlatformIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 PlatformIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 PlatformIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID PlatformIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID PlatformIoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID PlatformIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID PlatformIoReadString8(UINT16 Port, UINTN Count, VOID *Buffer) {
  // The direction flag is cleared so that the buffer address counts upwards. RDI or EDI and the
  // count register are marked read and written because the instruction changes both; a Count of 0
  // transfers nothing.
  __asm__ __volatile__("cld; rep insb" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

VOID PlatformIoReadString16(UINT16 Port, UINTN Count, VOID *Buffer) {
  __asm__ __volatile__("cld; rep insw" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

VOID PlatformIoReadString32(UINT16 Port, UINTN Count, VOID *Buffer) {
  __asm__ __volatile__("cld; rep insl" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

VOID PlatformIoWriteString8(UINT16 Port, UINTN Count, const VOID *Buffer) {
  // The memory clobber makes the compiler finish earlier stores to Buffer before the instruction
  // reads it.
  __asm__ __volatile__("cld; rep outsb" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

VOID PlatformIoWriteString16(UINT16 Port, UINTN Count, const VOID *Buffer) {
  __asm__ __volatile__("cld; rep outsw" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

VOID PlatformIoWriteString32(UINT16 Port, UINTN Count, const VOID *Buffer) {
  __asm__ __volatile__("cld; rep outsl" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
}

// Volatile keeps the compiler from dropping or merging accesses, which matters where a read or
// write has an effect on a device.
UINT8 PlatformMmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }

UINT16 PlatformMmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }

UINT32 PlatformMmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }

VOID PlatformMmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }

VOID PlatformMmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }

VOID PlatformMmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

VOID PlatformCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // ECX is set to 0 so that leaves with subleaves answer for subleaf 0 rather than for whatever
  // the register held. CPUID overwrites all four registers, so all four are outputs even if the
  // caller wants fewer.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
}

UINT64 PlatformReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // High is widened before the shift, since shifting a 32-bit value by 32 is undefined: High 1 and
  // Low 0x10 give 0x100000010.
  return ((UINT64)High << 32) | Low;
}

UINTN PlatformReadEflags(VOID) {
  UINTN Eflags;
  __asm__ __volatile__("pushf; pop %0" : "=r"(Eflags));
  return Eflags;
}

// The memory clobber stops the compiler from moving memory accesses across the change of the
// interrupt flag.
VOID PlatformDisableInterrupts(VOID) { __asm__ __volatile__("cli" ::: "memory"); }

VOID PlatformEnableInterrupts(VOID) { __asm__ __volatile__("sti" ::: "memory"); }

VOID PlatformPause(VOID) { __asm__ __volatile__("pause"); }

VOID PlatformReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }

VOID PlatformHaltLoop(const CHAR8 *File, UINT64 Line, const CHAR8 *Expression, volatile UINTN *Counter) {
  (VOID) File;
  (VOID) Line;
  (VOID) Expression;
  // Counter is volatile, so it is read again on each pass and a change from outside, such as by a
  // debugger, ends the loop. A nonzero value on entry returns at once.
  while (*Counter == 0) {
  }
}
