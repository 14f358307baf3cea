// Port and memory-mapped register access, one bus access of the stated width each, and port block transfers.
#pragma once

#include "../Base.h"

UINT8 PortRead8(UINT16 Port);
UINT16 PortRead16(UINT16 Port);
UINT32 PortRead32(UINT16 Port);
UINT8 PortWrite8(UINT16 Port, UINT8 Value);
UINT16 PortWrite16(UINT16 Port, UINT16 Value);
UINT32 PortWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioLoad8(UINTN Address);
UINT16 MmioLoad16(UINTN Address);
UINT32 MmioLoad32(UINTN Address);
UINT8 MmioStore8(UINTN Address, UINT8 Value);
UINT16 MmioStore16(UINTN Address, UINT16 Value);
UINT32 MmioStore32(UINTN Address, UINT32 Value);

// SEV without SEV-ES cannot do string I/O: the hypervisor would see encrypted memory.
BOOLEAN StringIoMustUnroll(VOID);

VOID PortReadFifo8(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PortReadFifo16(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PortReadFifo32(UINT16 Port, UINTN Count, VOID *Buffer);
VOID PortWriteFifo8(UINT16 Port, UINTN Count, const VOID *Buffer);
VOID PortWriteFifo16(UINT16 Port, UINTN Count, const VOID *Buffer);
VOID PortWriteFifo32(UINT16 Port, UINTN Count, const VOID *Buffer);
