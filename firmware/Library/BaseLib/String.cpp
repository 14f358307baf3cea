// Length, size and bounded comparison of NUL-terminated ASCII strings.
//
// Build option (compile definition a module passes to its image):
//   ASCII_LENGTH_NULL_ASSERT  AsciiLength asserts a non-NULL string before reading it (SetupPanel copy)
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINTN AsciiLength(const CHAR8 *String) {
#ifdef ASCII_LENGTH_NULL_ASSERT
  ASSERT_TEXT(String != nullptr, "String != ((void *) 0)");
#endif
  UINTN Length = 0;
  // Checked at every character so that a string missing its terminator is caught at the bound, not at a fault.
  for (; String[Length] != '\0'; Length++) {
    ASSERT_TEXT(Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength,
                "Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength");
  }
  return Length;
}

UINTN AsciiStrSize(const CHAR8 *String) { return AsciiLength(String) + 1; }

INTN AsciiCompareN(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  if (Length == 0) {
    return 0;
  }
  ASSERT_TEXT(AsciiStrSize(FirstString) != 0, "AsciiStrSize (FirstString)");
  ASSERT_TEXT(AsciiStrSize(SecondString) != 0, "AsciiStrSize (SecondString)");
  ASSERT_TEXT(Length <= _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength,
              "Length <= _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength");

  const UINT8 *First = reinterpret_cast<const UINT8 *>(FirstString);
  const UINT8 *Second = reinterpret_cast<const UINT8 *>(SecondString);
  while (*First != '\0' && *Second != '\0' && *First == *Second && Length > 1) {
    First++;
    Second++;
    Length--;
  }
  return static_cast<INTN>(*First) - static_cast<INTN>(*Second);
}
