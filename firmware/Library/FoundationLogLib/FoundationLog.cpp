// The foundation log, written a byte at a time, and the power-off.
#include <Library/FoundationLogLib.h>
#include <Library/PlatformLib.h>
#include <Library/PrintLib.h>
#include <Platform/HearthMemoryMap.h>

// Formats each message into a fixed stack buffer before sending it to the log port; powering off
// writes a code to another port and then halts.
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

VOID FoundationPowerOff(UINT8 Code) {
  PlatformIoWrite8(HEARTH_DEBUG_EXIT_PORT, Code);
  for (;;) {
    // With maskable interrupts off, little but an NMI ends the halt, and the loop then halts
    // again.
    __asm__ __volatile__("cli; hlt");
  }
}
