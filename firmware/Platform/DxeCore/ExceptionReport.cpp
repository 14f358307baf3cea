// The line a processor exception in DXE leaves on the logs: what the processor says and where in which image.
#include <Library/PrintLib.h>

#include "Exceptions.h"

#define PAGE_FAULT_VECTOR 14

// The position is the vector number, so a reserved vector keeps its place: dropping the entry at
// 15 would report vector 16 as an alignment check. The size matches the 32 gates of the IDT.
static const CHAR8 *const mExceptionNames[32] = {"#DE divide error",
                                                 "#DB debug",
                                                 "NMI",
                                                 "#BP breakpoint",
                                                 "#OF overflow",
                                                 "#BR bound range",
                                                 "#UD invalid opcode",
                                                 "#NM no math coprocessor",
                                                 "#DF double fault",
                                                 "coprocessor overrun",
                                                 "#TS invalid TSS",
                                                 "#NP segment not present",
                                                 "#SS stack fault",
                                                 "#GP general protection",
                                                 "#PF page fault",
                                                 "reserved",
                                                 "#MF x87 error",
                                                 "#AC alignment check",
                                                 "#MC machine check",
                                                 "#XM SIMD error",
                                                 "#VE virtualization",
                                                 "#CP control protection",
                                                 "reserved",
                                                 "reserved",
                                                 "reserved",
                                                 "reserved",
                                                 "reserved",
                                                 "reserved",
                                                 "#HV hypervisor injection",
                                                 "#VC VMM communication",
                                                 "#SX security",
                                                 "reserved"};

// Builds the line piece by piece in the caller's buffer. Length is both the next write position
// and what is taken off Size, so each piece must add only the characters it stored; a larger count
// would make Size - Length wrap.
UINTN DxeCoreFormatException(CHAR8 *Line, UINTN Size, const DXE_CORE_EXCEPTION_FRAME *Frame, UINT64 Cr2,
                             const DXE_CORE_CODE_OWNER *Owner) {
  // Vector is unsigned, so this one comparison bounds the index: 31 reads the last entry, 32 gives
  // "unknown".
  const CHAR8 *Name = Frame->Vector < 32 ? mExceptionNames[Frame->Vector] : "unknown";
  UINTN Length =
      PrintAscii(Line, Size, "DxeCore: exception %lu (%a) at RIP 0x%016lx ", Frame->Vector, Name, Frame->Rip);
  // DxeCoreExceptionReport passes an Owner even when no image matched, so the null Name decides,
  // and Base is not used then.
  if (Owner != nullptr && Owner->Name != nullptr) {
    // The offset is relative to the load address: RIP 0x801234 in an image based at 0x800000
    // prints +0x1234.
    Length += PrintAscii(Line + Length, Size - Length, "in %a+0x%lx", Owner->Name, Frame->Rip - Owner->Base);
  } else {
    Length += PrintAscii(Line + Length, Size - Length, "outside any image");
  }
  Length += PrintAscii(Line + Length, Size - Length, ", error code 0x%lx", Frame->ErrorCode);
  // The processor sets CR2 on a page fault; for another vector it would show a stale address.
  if (Frame->Vector == PAGE_FAULT_VECTOR) {
    Length += PrintAscii(Line + Length, Size - Length, ", CR2 0x%016lx", Cr2);
  }
  // Added last, so a line already cut to Size - 1 characters ends without it.
  Length += PrintAscii(Line + Length, Size - Length, "\n");
  return Length;
}
