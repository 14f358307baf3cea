// The formatter engine: one pass over an ASCII format, writing ASCII or UCS-2 text into a bounded buffer.
//
// Each conversion goes through three steps: read the conversion specification into a PRINT_SPECIFICATION, convert the
// argument into a PRINT_ARGUMENT (numbers into the value buffer), and emit it with its padding. All output
// is written into room handed out by ClaimRoom, the one routine that knows the end limit.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Uefi/UefiSystemTable.h>

// '%t' reads the date and clock fields at their UEFI offsets.
static_assert(offsetof(EFI_TIME, Month) == 2 && offsetof(EFI_TIME, Day) == 3, "EFI_TIME date fields");
static_assert(offsetof(EFI_TIME, Hour) == 4 && offsetof(EFI_TIME, Minute) == 5, "EFI_TIME clock fields");

namespace {

// Flags of one conversion specification.
constexpr UINT32 LEFT_JUSTIFY = 0x001;
constexpr UINT32 PREFIX_PLUS = 0x002;
constexpr UINT32 PREFIX_BLANK = 0x004;
constexpr UINT32 COMMA_TYPE = 0x008;
constexpr UINT32 PREFIX_ZERO = 0x010;
constexpr UINT32 LONG_TYPE = 0x020;
constexpr UINT32 PRECISION = 0x040;
constexpr UINT32 PAD_TO_WIDTH = 0x080;

constexpr UINTN DEFAULT_PRECISION = 1;

const CHAR8 mHexDigits[] = "0123456789ABCDEF";

// The six non-error codes, then error codes 1 to 33.
const CHAR8 *const StatusNameTable[] = {
    "Success",                   //  0
    "Warning Unknown Glyph",     //  1
    "Warning Delete Failure",    //  2
    "Warning Write Failure",     //  3
    "Warning Buffer Too Small",  //  4
    "Warning Stale Data",        //  5
    "Load Error",                // error 1
    "Invalid Parameter",         // error 2
    "Unsupported",               // error 3
    "Bad Buffer Size",           // error 4
    "Buffer Too Small",          // error 5
    "Not Ready",                 // error 6
    "Device Error",              // error 7
    "Write Protected",           // error 8
    "Out of Resources",          // error 9
    "Volume Corrupt",            // error 10
    "Volume Full",               // error 11
    "No Media",                  // error 12
    "Media changed",             // error 13
    "Not Found",                 // error 14
    "Access Denied",             // error 15
    "No Response",               // error 16
    "No mapping",                // error 17
    "Time out",                  // error 18
    "Not started",               // error 19
    "Already started",           // error 20
    "Aborted",                   // error 21
    "ICMP Error",                // error 22
    "TFTP Error",                // error 23
    "Protocol Error",            // error 24
    "Incompatible Version",      // error 25
    "Security Violation",        // error 26
    "CRC Error",                 // error 27
    "End of Media",              // error 28
    "Reserved (29)",             // error 29
    "Reserved (30)",             // error 30
    "End of File",               // error 31
    "Invalid Language",          // error 32
    "Compromised Data",          // error 33
};
constexpr UINTN STATUS_WARNING_COUNT = 6;
static_assert(ARRAY_SIZE(StatusNameTable) == 39, "6 non-error and 33 error names");

// The output: where the next character goes, and the one place where only the terminator may go.
typedef struct {
  UINT8 *Position;
  UINT8 *EndLimit;
  UINTN CharShift;  // 0 for ASCII, 1 for UCS-2
} PRINT_OUTPUT;

typedef struct {
  UINT32 Flags;
  UINTN Width;
  UINTN Precision;
  UINT8 Conversion;
} PRINT_SPECIFICATION;

// The text of one argument. A number's digits are stored least significant first behind a 0 byte and read
// backwards from Text; any other text is read forwards, CharSize bytes a character.
typedef struct {
  const UINT8 *Text;
  UINTN CharSize;
  BOOLEAN Number;
  CHAR8 Prefix;
  UINTN Count;
  UINTN GroupCounter;
  CHAR16 Character[2];
} PRINT_ARGUMENT;

// Claims room for up to *Count characters at the current position, cutting *Count to what fits before the
// end limit, and moves past it. Writers fill the room from locals, so a byte store never forces the output
// record to be re-read.
inline UINT8 *ClaimRoom(PRINT_OUTPUT *Output, UINTN *Count) {
  UINTN Room = static_cast<UINTN>(Output->EndLimit - Output->Position) >> Output->CharShift;
  if (*Count > Room) {
    *Count = Room;
  }
  UINT8 *At = Output->Position;
  Output->Position = At + (*Count << Output->CharShift);
  return At;
}

// UCS-2 characters are stored a byte at a time, which keeps a buffer at an odd address (a released
// alignment assertion) well defined.
inline VOID StoreUcs2(UINT8 *At, UINT16 Character) {
  At[0] = static_cast<UINT8>(Character);
  At[1] = static_cast<UINT8>(Character >> 8);
}

// Most paddings are empty; the test stays at the call site so that they cost no call.
inline __attribute__((always_inline)) VOID FillCharacters(PRINT_OUTPUT *Output, UINT16 Character, UINTN Count) {
  if (Count == 0) {
    return;
  }
  UINT8 *At = ClaimRoom(Output, &Count);
  if (Output->CharShift == 0) {
    for (UINTN Index = 0; Index < Count; Index++) {
      At[Index] = static_cast<UINT8>(Character);
    }
  } else {
    for (UINTN Index = 0; Index < Count; Index++) {
      StoreUcs2(At + 2 * Index, Character);
    }
  }
}

inline VOID EmitCharacter(PRINT_OUTPUT *Output, UINT16 Character) { FillCharacters(Output, Character, 1); }

// Count characters of Text, each TextCharSize bytes, Step bytes apart (-1 reads digits backwards). In ASCII
// output a UCS-2 character keeps its low byte.
VOID CopyCharacters(PRINT_OUTPUT *Output, const UINT8 *Text, INTN Step, UINTN TextCharSize, UINTN Count) {
  UINT8 *At = ClaimRoom(Output, &Count);
  if (Output->CharShift == 0) {
    for (UINTN Index = 0; Index < Count; Index++, Text += Step) {
      At[Index] = Text[0];
    }
  } else if (TextCharSize == 1) {
    for (UINTN Index = 0; Index < Count; Index++, Text += Step) {
      StoreUcs2(At + 2 * Index, Text[0]);
    }
  } else {
    for (UINTN Index = 0; Index < Count; Index++, Text += Step) {
      At[2 * Index] = Text[0];
      At[2 * Index + 1] = Text[1];
    }
  }
}

// Format points at a '\r' or '\n'. Every line feed, and a carriage return followed by a line feed, leaves as
// "\r\n"; a lone carriage return stays alone. Returns the last format character consumed.
const CHAR8 *EmitLineEnd(PRINT_OUTPUT *Output, const CHAR8 *Format) {
  if (Format[0] == '\r') {
    EmitCharacter(Output, '\r');
    if (Format[1] == '\n') {
      EmitCharacter(Output, '\n');
      Format++;
    }
    return Format;
  }
  EmitCharacter(Output, '\r');
  EmitCharacter(Output, '\n');
  if (Format[1] == '\r') {
    Format++;
  }
  return Format;
}

// Format points just past the '%'. Arguments named by '*' are taken here, in format order, before the
// conversion's own. Returns the conversion character, or the last character before a NUL that cut the
// directive short.
const CHAR8 *ReadSpecification(const CHAR8 *Format, VA_LIST *Marker, PRINT_SPECIFICATION *Directive) {
  Directive->Flags = 0;
  Directive->Width = 0;
  Directive->Precision = DEFAULT_PRECISION;
  for (;; Format++) {
    UINTN Number;
    switch (*Format) {
      case ' ':
        Directive->Flags |= PREFIX_BLANK;
        continue;
      case '+':
        Directive->Flags |= PREFIX_PLUS;
        continue;
      case '-':
        Directive->Flags |= LEFT_JUSTIFY;
        continue;
      case ',':
        Directive->Flags |= COMMA_TYPE;
        continue;
      case 'L':
      case 'l':
        Directive->Flags |= LONG_TYPE;
        continue;
      case '.':
        Directive->Flags |= PRECISION;
        continue;
      case '*':
        Number = VA_ARG(*Marker, UINTN);
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // A leading zero before any '.' is the zero-padding flag and also the first digit of the width.
        if (*Format == '0' && (Directive->Flags & PRECISION) == 0) {
          Directive->Flags |= PREFIX_ZERO;
        }
        Number = 0;
        for (; *Format >= '0' && *Format <= '9'; Format++) {
          Number = Number * 10 + static_cast<UINTN>(*Format - '0');
        }
        Format--;
        break;
      case '\0':
        // Leaving the position before the NUL lets the main loop end after this conversion.
        Directive->Conversion = '\0';
        Directive->Precision = 0;
        return Format - 1;
      default:
        Directive->Conversion = static_cast<UINT8>(*Format);
        return Format;
    }
    if ((Directive->Flags & PRECISION) != 0) {
      Directive->Precision = Number;
    } else {
      Directive->Width = Number;
      Directive->Flags |= PAD_TO_WIDTH;
    }
  }
}

VOID SetText(PRINT_ARGUMENT *Argument, const VOID *Text, UINTN CharSize) {
  Argument->Text = static_cast<const UINT8 *>(Text);
  Argument->CharSize = CharSize;
}

// 'd', 'u', 'x', 'X' and 'p': the digits go into the value buffer, and the count and precision are adjusted
// so that the emitter needs no further knowledge of prefixes, grouping or zero padding.
VOID ConvertNumber(PRINT_SPECIFICATION *Directive, VA_LIST *Marker, CHAR8 *ValueBuffer, PRINT_ARGUMENT *Argument) {
  UINT8 Conversion = Directive->Conversion;
  if (Conversion == 'u') {
    Directive->Flags &= ~PREFIX_PLUS;
  }
  if (Conversion == 'p') {
    Directive->Flags &= ~(PREFIX_BLANK | PREFIX_PLUS | LONG_TYPE | PREFIX_ZERO);
    if (sizeof(UINTN) == 8) {
      Directive->Flags |= LONG_TYPE;
    }
    Conversion = 'X';
  }
  if (Conversion == 'X') {
    Directive->Flags |= PREFIX_ZERO;
  }

  BOOLEAN Long = (Directive->Flags & LONG_TYPE) != 0;
  INT64 Value;
  if (Directive->Conversion == 'p') {
    Value = static_cast<INT64>(reinterpret_cast<UINTN>(VA_ARG(*Marker, VOID *)));
  } else if (Long) {
    Value = static_cast<INT64>(VA_ARG(*Marker, UINT64));
  } else {
    Value = VA_ARG(*Marker, int);
  }

  Argument->Prefix = '\0';
  if ((Directive->Flags & PREFIX_PLUS) != 0) {
    Argument->Prefix = '+';
  } else if ((Directive->Flags & PREFIX_BLANK) != 0) {
    Argument->Prefix = ' ';
  }

  UINT32 Radix;
  UINT64 Magnitude;
  if (Conversion == 'x' || Conversion == 'X') {
    Radix = 16;
    Directive->Flags &= ~COMMA_TYPE;
    Magnitude = Long ? static_cast<UINT64>(Value) : static_cast<UINT32>(Value);
  } else {
    Radix = 10;
    if ((Directive->Flags & COMMA_TYPE) != 0) {
      Directive->Flags &= ~PREFIX_ZERO;
      Directive->Precision = 1;
    }
    if (Conversion == 'd' && Value < 0) {
      Argument->Prefix = '-';
      Magnitude = 0 - static_cast<UINT64>(Value);
    } else if (Conversion == 'u' && !Long) {
      Magnitude = static_cast<UINT32>(Value);
    } else {
      Magnitude = static_cast<UINT64>(Value);
    }
  }

  UINT8 *Digit = reinterpret_cast<UINT8 *>(ValueBuffer);
  *Digit = 0;
  BOOLEAN Zero = Magnitude == 0;
  do {
    UINT32 Remainder;
    Magnitude = Div64By32WithRemainder(Magnitude, Radix, &Remainder);
    *++Digit = static_cast<UINT8>(mHexDigits[Remainder]);
  } while (Magnitude != 0);

  UINTN Count = static_cast<UINTN>(Digit - reinterpret_cast<UINT8 *>(ValueBuffer));
  if (Zero && Directive->Precision == 0) {
    Count = 0;
  }
  if ((Directive->Flags & COMMA_TYPE) != 0) {
    Argument->GroupCounter = (3 - Count % 3) % 3;
    if (Count > 0) {
      Count += (Count - 1) / 3;
    }
  }
  if (Argument->Prefix != '\0') {
    Count++;
    Directive->Precision++;
  }
  if ((Directive->Flags & (PREFIX_ZERO | PAD_TO_WIDTH)) == (PREFIX_ZERO | PAD_TO_WIDTH) &&
      (Directive->Flags & (LEFT_JUSTIFY | PRECISION)) == 0) {
    Directive->Precision = Directive->Width;
  }

  Argument->Text = Digit;
  Argument->CharSize = 1;
  Argument->Number = TRUE;
  Argument->Count = Count;
}

// '%r': the status's name, or its whole value in hexadecimal when the table has none.
VOID ConvertStatus(EFI_STATUS Status, CHAR8 *ValueBuffer, PRINT_ARGUMENT *Argument) {
  UINTN Code = Status & ~MAX_BIT;
  UINTN Index = ARRAY_SIZE(StatusNameTable);
  if ((Status & MAX_BIT) == 0 && Code < STATUS_WARNING_COUNT) {
    Index = Code;
  } else if ((Status & MAX_BIT) != 0 && Code >= 1 && Code <= ARRAY_SIZE(StatusNameTable) - STATUS_WARNING_COUNT) {
    Index = STATUS_WARNING_COUNT - 1 + Code;
  }
  if (Index < ARRAY_SIZE(StatusNameTable)) {
    SetText(Argument, StatusNameTable[Index], 1);
    return;
  }
  PrintValueText(ValueBuffer, sizeof(UINTN) == 8 ? "%08LX" : "%08X", Status);
  SetText(Argument, ValueBuffer, 1);
}

VOID ConvertArgument(PRINT_SPECIFICATION *Directive, VA_LIST *Marker, CHAR8 *ValueBuffer, PRINT_ARGUMENT *Argument) {
  Argument->Number = FALSE;
  Argument->Prefix = '\0';
  Argument->GroupCounter = 0;
  Argument->Character[1] = 0;

  UINT8 Conversion = Directive->Conversion;
  switch (Conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      ConvertNumber(Directive, Marker, ValueBuffer, Argument);
      return;
    case 'c':
      Argument->Character[0] = static_cast<CHAR16>(VA_ARG(*Marker, UINTN) & 0xFFFF);
      SetText(Argument, Argument->Character, sizeof(CHAR16));
      return;
    default:
      break;
  }

  // The remaining conversions that take an argument print a string, unlimited unless a precision is given.
  if ((Directive->Flags & PRECISION) == 0) {
    Directive->Precision = 0;
  }
  switch (Conversion) {
    case 'a': {
      const CHAR8 *String = VA_ARG(*Marker, const CHAR8 *);
      SetText(Argument, String != nullptr ? String : "<null string>", 1);
      return;
    }
    case 's':
    case 'S': {
      const CHAR16 *String = VA_ARG(*Marker, const CHAR16 *);
      if (String != nullptr) {
        SetText(Argument, String, sizeof(CHAR16));
      } else {
        SetText(Argument, "<null string>", 1);
      }
      return;
    }
    case 'g': {
      const EFI_GUID *Guid = VA_ARG(*Marker, const EFI_GUID *);
      if (Guid == nullptr) {
        SetText(Argument, "<null guid>", 1);
        return;
      }
      // A GUID may sit at any address (inside a packed record, say): its fields are read as bytes, never through
      // the structure's members.
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
      const UINT8 *Data4 = Bytes + offsetof(EFI_GUID, Data4);
      PrintValueText(ValueBuffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                     LoadUnaligned32(Bytes + offsetof(EFI_GUID, Data1)),
                     LoadUnaligned16(Bytes + offsetof(EFI_GUID, Data2)),
                     LoadUnaligned16(Bytes + offsetof(EFI_GUID, Data3)), Data4[0], Data4[1], Data4[2], Data4[3],
                     Data4[4], Data4[5], Data4[6], Data4[7]);
      SetText(Argument, ValueBuffer, 1);
      return;
    }
    case 't': {
      const EFI_TIME *Time = VA_ARG(*Marker, const EFI_TIME *);
      if (Time == nullptr) {
        SetText(Argument, "<null time>", 1);
        return;
      }
      PrintValueText(ValueBuffer, "%02d/%02d/%04d  %02d:%02d", Time->Month, Time->Day, Time->Year, Time->Hour,
                     Time->Minute);
      SetText(Argument, ValueBuffer, 1);
      return;
    }
    case 'r':
      ConvertStatus(VA_ARG(*Marker, EFI_STATUS), ValueBuffer, Argument);
      return;
    default:
      // Any other character prints itself; a NUL that cut the directive short prints nothing but the
      // width padding already asked for.
      Argument->Character[0] = Conversion;
      SetText(Argument, Argument->Character, sizeof(CHAR16));
      return;
  }
}

VOID EmitArgument(PRINT_OUTPUT *Output, const PRINT_SPECIFICATION *Directive, PRINT_ARGUMENT *Argument) {
  UINTN Precision = Directive->Precision;
  UINTN Count = Argument->Count;
  if (!Argument->Number) {
    // Without a precision the text is unlimited; with one, nothing past it is read.
    UINTN Limit = (Directive->Flags & PRECISION) != 0 ? Precision : MAX_UINTN;
    const UINT8 *Text = Argument->Text;
    Count = 0;
    if (Argument->CharSize == 1) {
      while (Count < Limit && Text[Count] != 0) {
        Count++;
      }
    } else {
      while (Count < Limit && (Text[2 * Count] | Text[2 * Count + 1]) != 0) {
        Count++;
      }
    }
  }
  if (Precision < Count) {
    Precision = Count;
  }

  BOOLEAN Pad = (Directive->Flags & PAD_TO_WIDTH) != 0 && Directive->Width > Precision;
  if (Pad && (Directive->Flags & LEFT_JUSTIFY) == 0) {
    FillCharacters(Output, ' ', Directive->Width - Precision);
  }
  if (Argument->Number) {
    if (Argument->Prefix != '\0') {
      EmitCharacter(Output, static_cast<UINT8>(Argument->Prefix));
    }
    FillCharacters(Output, '0', Precision - Count);
  } else {
    FillCharacters(Output, ' ', Precision - Count);
  }

  // Count stops at the text's terminator and, for a number, at its last digit, so a run of Count characters
  // (less the prefix) is exactly the argument. Digits are read backwards from the most significant one.
  const UINT8 *Text = Argument->Text;
  UINTN First = Argument->Prefix != '\0' ? 1 : 0;
  if (!Argument->Number) {
    CopyCharacters(Output, Text, static_cast<INTN>(Argument->CharSize), Argument->CharSize, Count);
  } else if ((Directive->Flags & COMMA_TYPE) == 0) {
    CopyCharacters(Output, Text, -1, 1, Count - First);
  } else {
    UINTN GroupCounter = Argument->GroupCounter;
    for (UINTN Index = First; Index < Count && *Text != 0; Index++, Text--) {
      EmitCharacter(Output, *Text);
      if (++GroupCounter == 3) {
        GroupCounter = 0;
        Index++;
        if (Index + 1 < Count) {
          EmitCharacter(Output, ',');
        }
      }
    }
  }

  if (Pad && (Directive->Flags & LEFT_JUSTIFY) != 0) {
    FillCharacters(Output, ' ', Directive->Width - Precision);
  }
}

// Format points at the '%'. Returns the last format character the conversion consumed.
const CHAR8 *EmitConversion(PRINT_OUTPUT *Output, const CHAR8 *Format, VA_LIST *Marker) {
  PRINT_SPECIFICATION Directive;
  Format = ReadSpecification(Format + 1, Marker, &Directive);
  if (Directive.Conversion == '\r' || Directive.Conversion == '\n') {
    return EmitLineEnd(Output, Format);
  }
  CHAR8 ValueBuffer[PRINT_VALUE_BUFFER_CHARS];
  PRINT_ARGUMENT Argument;
  ConvertArgument(&Directive, Marker, ValueBuffer, &Argument);
  EmitArgument(Output, &Directive, &Argument);
  return Format;
}

}  // namespace

UINTN PrintFormatCore(VOID *Buffer, UINTN BufferSize, UINTN Flags, const CHAR8 *Format, VA_LIST Marker) {
  if (BufferSize != 0) {
    if (Buffer == nullptr) {
      ASSERT_TEXT(FALSE, "(Buffer != ((void *) 0))");
      return 0;
    }
    if (Format == nullptr) {
      ASSERT_TEXT(FALSE, "(Format != ((void *) 0))");
      return 0;
    }
  }
  BOOLEAN FormatTooLong = AsciiStrnLenS(Format, _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength + 1) >
                          _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength;
  ASSERT_TEXT(!FormatTooLong,
              "(AsciiStrnLenS (Format, (_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength) + 1) <= "
              "(_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength))");
  if (BufferSize == 0 || FormatTooLong) {
    return 0;
  }

  UINT8 *Start = static_cast<UINT8 *>(Buffer);
  UINTN CharShift = (Flags & PRINT_OUTPUT_UCS2) != 0 ? 1 : 0;
  PRINT_OUTPUT Output = {Start, Start + ((BufferSize - 1) << CharShift), CharShift};

  VA_LIST Arguments;
  VA_COPY(Arguments, Marker);
  for (; *Format != '\0' && Output.Position < Output.EndLimit; Format++) {
    switch (*Format) {
      case '\r':
      case '\n':
        Format = EmitLineEnd(&Output, Format);
        break;
      case '%':
        Format = EmitConversion(&Output, Format, &Arguments);
        break;
      default: {
        // A run of ordinary characters leaves in one copy; it stops where the loop would look again.
        const CHAR8 *Last = Format;
        while (Last[1] != '\0' && Last[1] != '%' && Last[1] != '\r' && Last[1] != '\n') {
          Last++;
        }
        CopyCharacters(&Output, reinterpret_cast<const UINT8 *>(Format), 1, 1, static_cast<UINTN>(Last - Format) + 1);
        Format = Last;
        break;
      }
    }
  }
  VA_END(Arguments);

  // The terminator alone may go at the end limit, which the fill routine never passes.
  Output.Position[0] = 0;
  if (CharShift != 0) {
    Output.Position[1] = 0;
  }
  return static_cast<UINTN>(Output.Position - Start) >> CharShift;
}

UINTN PrintValueText(CHAR8 *Buffer, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = PrintFormatCore(Buffer, PRINT_VALUE_BUFFER_CHARS, 0, FormatString, Marker);
  VA_END(Marker);
  return Length;
}
