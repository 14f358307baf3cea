// The byte routines the foundations share: the PEI and DXE cores, the HII core, the browser core and the platform's
// firmware entries around them. They keep off the modules' BaseMemoryLib, whose checks halt through the debug
// console: a foundation runs the modules, and a fault in the library the modules carry must not become one of the
// foundation's. Inline, so that every core and image has them without a library of its own.
#pragma once

#include "../Base.h"

// Forward copies and fills move whole machine words through the string instructions: byte loops over megabytes (a
// kernel's initrd, a frame buffer) cost tenths of a second under an emulator. AddressSanitizer does not see inside
// inline assembly, so under it, and off x86, the loops do all of it.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__SANITIZE_ADDRESS__)
#define FOUNDATION_STRING_MOVES 1
#else
#define FOUNDATION_STRING_MOVES 0
#endif

// Copies Length bytes; the ranges may overlap. A destination below its source may be copied forward, word by word.
static inline VOID FoundationCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To > From && To < From + Length) {
    while (Length-- > 0) {
      To[Length] = From[Length];
    }
    return;
  }
#if FOUNDATION_STRING_MOVES
  UINTN Words = Length / sizeof(UINTN);
#if defined(__x86_64__)
  __asm__ __volatile__("cld; rep movsq" : "+D"(To), "+S"(From), "+c"(Words) : : "memory");
#else
  __asm__ __volatile__("cld; rep movsl" : "+D"(To), "+S"(From), "+c"(Words) : : "memory");
#endif
  Length %= sizeof(UINTN);
#endif
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

static inline VOID FoundationFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *To = (UINT8 *)Buffer;
#if FOUNDATION_STRING_MOVES
  UINTN Words = Length / sizeof(UINTN);
  UINTN Pattern = (UINTN)Value * (UINTN)(~(UINTN)0 / 0xFF);
#if defined(__x86_64__)
  __asm__ __volatile__("cld; rep stosq" : "+D"(To), "+c"(Words) : "a"(Pattern) : "memory");
#else
  __asm__ __volatile__("cld; rep stosl" : "+D"(To), "+c"(Words) : "a"(Pattern) : "memory");
#endif
  Length %= sizeof(UINTN);
#endif
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
}

static inline BOOLEAN FoundationSame(const VOID *First, const VOID *Second, UINTN Length) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

static inline BOOLEAN FoundationGuidEqual(const EFI_GUID *First, const EFI_GUID *Second) {
  return FoundationSame(First, Second, sizeof(EFI_GUID));
}

// The character at Index of a UCS-2 text, read as its two bytes: a caller's text (a name inside a packed record or
// a module's string table) need not be 2-byte aligned.
static inline CHAR16 FoundationCharAt(const CHAR16 *Text, UINTN Index) {
  const UINT8 *Bytes = (const UINT8 *)Text + Index * sizeof(CHAR16);
  return (CHAR16)(Bytes[0] | (Bytes[1] << 8));
}

// Characters before the NUL; 0 for no text at all.
static inline UINTN FoundationTextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text != NULL && FoundationCharAt(Text, Length) != 0) {
    Length++;
  }
  return Length;
}

// TRUE when the text's NUL lies within its first Bytes bytes, with *Length the characters before it; nothing past
// them is read.
static inline BOOLEAN FoundationTextWithin(const CHAR16 *Text, UINTN Bytes, UINTN *Length) {
  UINTN Room = Bytes / sizeof(CHAR16);
  UINTN At = 0;
  while (At < Room && FoundationCharAt(Text, At) != 0) {
    At++;
  }
  *Length = At;
  return At < Room;
}

static inline UINTN FoundationAsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text != NULL && Text[Length] != 0) {
    Length++;
  }
  return Length;
}
