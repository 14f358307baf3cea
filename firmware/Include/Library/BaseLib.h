// Unaligned access, bounded ASCII strings, 64-bit arithmetic for IA32, and the interrupt flag.
#pragma once

#include "../Base.h"

// Declares small helpers that work on buffers, strings and numbers the caller supplies, plus a
// pair of interrupt calls that belong together.
UINT16 LoadUnaligned16(const VOID *Buffer);
UINT32 LoadUnaligned32(const VOID *Buffer);
UINT64 LoadUnaligned64(const VOID *Buffer);
UINT64 StoreUnaligned64(VOID *Buffer, UINT64 Value);

UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
UINTN AsciiLength(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
INTN AsciiCompareN(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
RETURN_STATUS AsciiAppendS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);

UINT64 Div64By32WithRemainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 Div64By32(UINT64 Dividend, UINT32 Divisor);
UINT64 Mul64By32(UINT64 Multiplicand, UINT32 Multiplier);

// Keep the result and pass it to RestoreInterruptState, so that a nested section does not turn
// interrupts on inside an outer one.
BOOLEAN DisableInterruptsSavingState(VOID);
BOOLEAN RestoreInterruptState(BOOLEAN InterruptState);
