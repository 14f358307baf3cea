// Debug console output with its presence cache, and the assertion report and halt.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>
#include <Library/PrintLib.h>

// Zero at load, set once on the first query and never cleared: each image probes the port once.
static BOOLEAN mDebugPortProbed;
static BOOLEAN mDebugPortPresent;

BOOLEAN DebugPortPresent(VOID) {
  if (mDebugPortProbed) {
    return mDebugPortPresent;
  }
  UINT8 Value = PortRead8(DEBUG_CONSOLE_PORT);
  mDebugPortProbed = TRUE;
  mDebugPortPresent = (BOOLEAN)(Value == DEBUG_CONSOLE_PRESENT_VALUE);
  return mDebugPortPresent;
}

// The modules are debug builds: every level is printed.
BOOLEAN DebugOutputEnabled(VOID) { return TRUE; }

VOID DebugPortPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  (VOID) ErrorLevel;
  if (!DebugPortPresent()) {
    return;
  }
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_CHARS];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintFormatCore(Buffer, sizeof(Buffer), 0, Format, Marker);
  VA_END(Marker);
  PortWriteFifo8(DEBUG_CONSOLE_PORT, Length, Buffer);
}

VOID DebugPortAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_CHARS];
  // The report is formatted even without a console, so that a debugger finds it in the buffer.
  UINTN Length = PrintAscii(Buffer, sizeof(Buffer), "ASSERT %a(%Lu): %a\n", FileName, (UINT64)LineNumber, Description);
  if (DebugPortPresent()) {
    PortWriteFifo8(DEBUG_CONSOLE_PORT, Length, Buffer);
  }
  // Nothing in the system clears the halt; a debugger may, and then the caller continues.
  volatile UINTN Halted = 0;
  PlatformHaltLoop(FileName, LineNumber, Description, &Halted);
}
