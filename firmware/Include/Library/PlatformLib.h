// The machine operations that firmware code may use; every port, register, CPUID, MSR and halt goes through here.
//
// The firmware binding is inline assembly. The host binding hands each operation to the emulated machine
// (see HostMachineBus.h), which records it.
#pragma once

#include "../Base.h"

#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINTN Base;
} IA32_DESCRIPTOR;
#pragma pack(pop)

#define EFLAGS_IF ((UINTN)0x200)

UINT8 PlatformIoRead8(UINT16 Port);
UINT16 PlatformIoRead16(UINT16 Port);
UINT32 PlatformIoRead32(UINT16 Port);
VOID PlatformIoWrite8(UINT16 Port, UINT8 Value);
VOID PlatformIoWrite16(UINT16 Port, UINT16 Value);
VOID PlatformIoWrite32(UINT16 Port, UINT32 Value);

// One repeated string instruction over Count items, ascending addresses.
VOID PlatformIoReadString8(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PlatformIoReadString16(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PlatformIoReadString32(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PlatformIoWriteString8(UINT16 Port, UINTN Count, const VOID *Buffer);
VOID PlatformIoWriteString16(UINT16 Port, UINTN Count, const VOID *Buffer);
VOID PlatformIoWriteString32(UINT16 Port, UINTN Count, const VOID *Buffer);

UINT8 PlatformMmioRead8(UINTN Address);
UINT16 PlatformMmioRead16(UINTN Address);
UINT32 PlatformMmioRead32(UINTN Address);
VOID PlatformMmioWrite8(UINTN Address, UINT8 Value);
VOID PlatformMmioWrite16(UINTN Address, UINT16 Value);
VOID PlatformMmioWrite32(UINTN Address, UINT32 Value);

VOID PlatformCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT64 PlatformReadMsr(UINT32 Index);
VOID PlatformWriteMsr(UINT32 Index, UINT64 Value);

// What PlatformCachesDisable changed, for PlatformCachesRestore to put back.
typedef struct {
  UINTN Cr0;
  UINTN Cr4;
} PLATFORM_CACHE_STATE;

// Around a change of the memory types (the MTRRs): caches off (CR0.CD) and written back, the TLB flushed with its
// global entries; then written back and flushed again and CR0/CR4 as they were.
VOID PlatformCachesDisable(PLATFORM_CACHE_STATE *Saved);
VOID PlatformCachesRestore(const PLATFORM_CACHE_STATE *Saved);

UINTN PlatformReadEflags(VOID);
VOID PlatformDisableInterrupts(VOID);
VOID PlatformEnableInterrupts(VOID);
VOID PlatformPause(VOID);

// The PEI foundation keeps its services pointer in the word below the IDT base.
VOID PlatformReadIdtr(IA32_DESCRIPTOR *Idtr);

// The halt of a failed assertion: spins while *Counter stays 0. Only a debugger (or, on the host,
// the test that releases the halt) changes it, and then the caller continues.
VOID PlatformHaltLoop(const CHAR8 *File, UINT64 Line, const CHAR8 *Expression, volatile UINTN *Counter);
