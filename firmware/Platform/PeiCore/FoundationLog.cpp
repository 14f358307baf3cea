// The PEI core's side of the foundation log (HEARTH_FOUNDATION_LOG_PORT): lines formatted by the firmware's own
// formatter, so statuses read as the modules print them.
#include <Library/PlatformLib.h>
#include <Library/PrintLib.h>

#include "PeiCoreFirmware.h"

#define FOUNDATION_LOG_LINE_CHARS 160

VOID FoundationLog(const CHAR8 *Format, ...) {
  CHAR8 Line[FOUNDATION_LOG_LINE_CHARS];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintFormatCore(Line, sizeof(Line), 0, Format, Marker);
  VA_END(Marker);
  for (UINTN Index = 0; Index < Length; Index++) {
    PlatformIoWrite8(HEARTH_FOUNDATION_LOG_PORT, (UINT8)Line[Index]);
  }
}

VOID FoundationFail(const CHAR8 *Reason, EFI_STATUS Status) {
  FoundationLog("PeiCore: %a: %r\n", Reason, Status);
  PlatformIoWrite8(HEARTH_DEBUG_EXIT_PORT, HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}
