// Run-time binding of the configuration database: every access locates PCD_ACCESS_PPI afresh and calls it by slot.
#pragma once

#include "../Base.h"
#include "../Ppi/PcdAccess.h"

// The PPI as installed now; a missing PPI is a broken dispatch order and fails the status assertion.
const PCD_ACCESS_PPI *PcdAccessPpi(VOID);

UINT8 PcdReadUint8(UINTN TokenNumber);
UINT16 PcdReadUint16(UINTN TokenNumber);
UINT32 PcdReadUint32(UINTN TokenNumber);
UINT64 PcdReadUint64(UINTN TokenNumber);
VOID *PcdReadPointer(UINTN TokenNumber);
BOOLEAN PcdReadBoolean(UINTN TokenNumber);
UINTN PcdReadSize(UINTN TokenNumber);

EFI_STATUS PcdWriteUint8(UINTN TokenNumber, UINT8 Value);
EFI_STATUS PcdWriteUint16(UINTN TokenNumber, UINT16 Value);
EFI_STATUS PcdWriteUint32(UINTN TokenNumber, UINT32 Value);
EFI_STATUS PcdWriteUint64(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in/out: on EFI_INVALID_PARAMETER it holds the token's capacity.
EFI_STATUS PcdWritePointer(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
EFI_STATUS PcdWriteBoolean(UINTN TokenNumber, BOOLEAN Value);
