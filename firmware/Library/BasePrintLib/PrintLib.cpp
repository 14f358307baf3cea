// The formatter's front ends: variadic ASCII and UCS-2 printing into a caller's buffer.
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

UINTN PrintAscii(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  // BufferSize counts the terminator, while the returned length does not: a size of 8 holds at
  // most seven characters.
  UINTN Length = PrintFormatCore(StartOfBuffer, BufferSize, 0, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

UINTN PrintUcs2(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  ASSERT_TEXT((reinterpret_cast<UINTN>(StartOfBuffer) & 0x01) == 0, "(((UINTN) (StartOfBuffer)) & 0x01) == 0");
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  // BufferSize is in bytes but the core counts characters, so 9 bytes become 4: three characters
  // and the terminator.
  UINTN Length = PrintFormatCore(StartOfBuffer, BufferSize / sizeof(CHAR16), PRINT_OUTPUT_UCS2, FormatString, Marker);
  VA_END(Marker);
  return Length;
}
