// The DXE core's processor-exception report: the frame its entries build (ExceptionEntry.S), the line it writes
// (ExceptionReport.cpp) and the tables that route vectors 0-31 there (Exceptions.cpp).
#pragma once

#include <Base.h>

// As ExceptionEntry.S leaves it, from the vector up to what the processor pushed.
typedef struct {
  UINT64 Vector;
  UINT64 ErrorCode;  // 0 for a vector without one
  UINT64 Rip;
  UINT64 Cs;
  UINT64 Rflags;
  UINT64 Rsp;
  UINT64 Ss;
} DXE_CORE_EXCEPTION_FRAME;
static_assert(sizeof(DXE_CORE_EXCEPTION_FRAME) == 56, "the frame is seven quadwords");

// The image whose code faulted: its name and base, or Name NULL when none holds the address.
typedef struct {
  const CHAR8 *Name;
  UINT64 Base;
} DXE_CORE_CODE_OWNER;

// "DxeCore: exception <n> (<mnemonic> <name>) at RIP 0x<rip> in <image>+0x<offset>, error code 0x<code>" (for a
// page fault also ", CR2 0x<address>"), with a line end; "in <image>+..." reads "outside any image" when no image
// holds RIP. Returns the characters written (the line is cut to Size - 1 and ends with NUL).
UINTN DxeCoreFormatException(CHAR8 *Line, UINTN Size, const DXE_CORE_EXCEPTION_FRAME *Frame, UINT64 Cr2,
                             const DXE_CORE_CODE_OWNER *Owner);

// Loads the core's own GDT (the hand-off's segments and a TSS whose IST1 is the exception stack) and an IDT whose
// vectors 0-31 report on the foundation log and the debug console, then power the machine off with
// HEARTH_DEBUG_EXIT_FOUNDATION_FAILED. CoreImage names the DXE core's own image, which the core's image list
// does not hold.
VOID DxeCoreInstallExceptionHandlers(const DXE_CORE_CODE_OWNER *CoreImage, UINT64 CoreImageSize);

// Raises the exception a boot setting asks for (HEARTH_SETTING_DXE_FAULT): 6 by an undefined opcode, 14 by a write
// to the DXE stack's guard page. Any other vector is ignored.
VOID DxeCoreRaiseException(UINT64 Vector);
