// Port block transfers, unrolled into single accesses where the memory-encryption state forbids string I/O.
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>

#define CPUID_VERSION_INFO 0x00000001
#define CPUID_VERSION_INFO_ECX_HYPERVISOR 0x80000000
#define CPUID_EXTENDED_FUNCTION 0x80000000
#define CPUID_MEMORY_ENCRYPTION_INFO 0x8000001F
#define CPUID_MEMORY_ENCRYPTION_INFO_EAX_SEV 0x00000002
#define MSR_SEV_STATUS 0xC0010131
#define MSR_SEV_STATUS_SEV_ENABLED 0x1
#define MSR_SEV_STATUS_SEV_ES_ENABLED 0x2

// With SEV but not SEV-ES the hypervisor emulates string I/O from guest memory it can only see encrypted;
// with SEV-ES the #VC handler does it, so string I/O is fine again. Asked afresh on every transfer.
BOOLEAN StringIoMustUnroll(VOID) {
  UINT32 Eax;
  UINT32 Ecx;
  PlatformCpuid(CPUID_VERSION_INFO, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & CPUID_VERSION_INFO_ECX_HYPERVISOR) == 0) {
    return FALSE;
  }
  PlatformCpuid(CPUID_EXTENDED_FUNCTION, &Eax, nullptr, nullptr, nullptr);
  if (Eax < CPUID_MEMORY_ENCRYPTION_INFO) {
    return FALSE;
  }
  PlatformCpuid(CPUID_MEMORY_ENCRYPTION_INFO, &Eax, nullptr, nullptr, nullptr);
  if ((Eax & CPUID_MEMORY_ENCRYPTION_INFO_EAX_SEV) == 0) {
    return FALSE;
  }
  UINT64 SevStatus = PlatformReadMsr(MSR_SEV_STATUS);
  return (BOOLEAN)((SevStatus & (MSR_SEV_STATUS_SEV_ENABLED | MSR_SEV_STATUS_SEV_ES_ENABLED)) ==
                   MSR_SEV_STATUS_SEV_ENABLED);
}

VOID PortReadFifo8(UINT16 Port, UINTN Count, VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoReadString8(Port, Count, Buffer);
    return;
  }
  UINT8 *Item = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The port number stays fixed while the buffer index advances.
    Item[Index] = PlatformIoRead8(Port);
  }
}

VOID PortReadFifo16(UINT16 Port, UINTN Count, VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoReadString16(Port, Count, Buffer);
    return;
  }
  // Count is in items, not bytes: a Count of 3 fills 6 bytes here.
  UINT16 *Item = (UINT16 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    Item[Index] = PlatformIoRead16(Port);
  }
}

VOID PortReadFifo32(UINT16 Port, UINTN Count, VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoReadString32(Port, Count, Buffer);
    return;
  }
  UINT32 *Item = (UINT32 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    Item[Index] = PlatformIoRead32(Port);
  }
}

VOID PortWriteFifo8(UINT16 Port, UINTN Count, const VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoWriteString8(Port, Count, Buffer);
    return;
  }
  const UINT8 *Item = (const UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    PlatformIoWrite8(Port, Item[Index]);
  }
}

VOID PortWriteFifo16(UINT16 Port, UINTN Count, const VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoWriteString16(Port, Count, Buffer);
    return;
  }
  const UINT16 *Item = (const UINT16 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    PlatformIoWrite16(Port, Item[Index]);
  }
}

VOID PortWriteFifo32(UINT16 Port, UINTN Count, const VOID *Buffer) {
  if (!StringIoMustUnroll()) {
    PlatformIoWriteString32(Port, Count, Buffer);
    return;
  }
  const UINT32 *Item = (const UINT32 *)Buffer;
  // A Count of zero leaves the port untouched.
  for (UINTN Index = 0; Index < Count; Index++) {
    PlatformIoWrite32(Port, Item[Index]);
  }
}
