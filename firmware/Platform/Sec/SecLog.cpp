// SEC's side of the foundation log (HEARTH_FOUNDATION_LOG_PORT): plain text, one byte per port write.
#include <Library/PlatformLib.h>

#include "Sec.h"

VOID SecLog(const CHAR8 *Text) {
  while (*Text != '\0') {
    PlatformIoWrite8(HEARTH_FOUNDATION_LOG_PORT, (UINT8)*Text++);
  }
}

VOID SecLogHex(UINT32 Value) {
  static const CHAR8 Digits[] = "0123456789ABCDEF";
  CHAR8 Text[11] = {'0', 'x'};
  for (UINTN Index = 0; Index < 8; Index++) {
    Text[2 + Index] = Digits[(Value >> (28 - 4 * Index)) & 0xF];
  }
  Text[10] = '\0';
  SecLog(Text);
}

VOID SecFail(const CHAR8 *Reason) {
  SecLog("SEC: ");
  SecLog(Reason);
  SecLog("\n");
  PlatformIoWrite8(HEARTH_DEBUG_EXIT_PORT, HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
  // A machine without the power-off device stops here.
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}
