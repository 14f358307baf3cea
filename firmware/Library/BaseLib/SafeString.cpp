// Bounded ASCII string operations that check their buffers before touching them.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

namespace {

// [Base1, Base1 + Size1) and [Base2, Base2 + Size2) share at least one byte.
BOOLEAN InternalSafeStringIsOverlap(const VOID *Base1, UINTN Size1, const VOID *Base2, UINTN Size2) {
  UINTN Start1 = reinterpret_cast<UINTN>(Base1);
  UINTN Start2 = reinterpret_cast<UINTN>(Base2);
  return (Start2 <= Start1 && Start1 < Start2 + Size2) || (Start1 <= Start2 && Start2 < Start1 + Size1);
}

BOOLEAN InternalSafeStringNoAsciiStrOverlap(CHAR8 *Destination, UINTN DestMax, CHAR8 *Source, UINTN SourceSize) {
  return !InternalSafeStringIsOverlap(Destination, DestMax, Source, SourceSize);
}

}  // namespace

UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

RETURN_STATUS AsciiAppendS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  // Each check reports first, so that a debug build stops at the caller's mistake; the status is what a
  // released halt continues with.
  if (Destination == nullptr) {
    ASSERT_TEXT(FALSE, "(Destination != ((void *) 0))");
    return EFI_INVALID_PARAMETER;
  }
  if (DestMax > _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength) {
    ASSERT_TEXT(FALSE, "(DestMax <= (_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength))");
    return EFI_INVALID_PARAMETER;
  }
  if (DestMax == 0) {
    ASSERT_TEXT(FALSE, "(DestMax != 0)");
    return EFI_INVALID_PARAMETER;
  }

  UINTN DestLen = AsciiStrnLenS(Destination, DestMax);
  UINTN CopyLen = DestMax - DestLen;
  if (CopyLen == 0) {
    ASSERT_TEXT(FALSE, "(CopyLen != 0)");
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN SourceLen = AsciiStrnLenS(Source, CopyLen);
  if (SourceLen >= CopyLen) {
    ASSERT_TEXT(FALSE, "(CopyLen > SourceLen)");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!InternalSafeStringNoAsciiStrOverlap(Destination, DestMax, const_cast<CHAR8 *>(Source), SourceLen + 1)) {
    ASSERT_TEXT(FALSE, "InternalSafeStringNoAsciiStrOverlap (Destination, DestMax, (CHAR8 *)Source, SourceLen + 1)");
    return EFI_ACCESS_DENIED;
  }

  CHAR8 *Tail = Destination + DestLen;
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    Tail[Index] = Source[Index];
  }
  Tail[SourceLen] = '\0';
  return EFI_SUCCESS;
}
