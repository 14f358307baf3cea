// The report channel's lines, written to the channel's port one whole line at a time.
#include <Library/IoLib.h>
#include <Library/ReportLineLib.h>
#include <Platform/HearthReport.h>

static const CHAR8 mHexDigits[] = "0123456789ABCDEF";

BOOLEAN ReportChannelPresent(VOID) { return PortRead8(HEARTH_REPORT_PORT) == HEARTH_REPORT_PRESENT_VALUE; }

VOID ReportLineAppend(REPORT_LINE *Line, CHAR8 Character) {
  // The last place is the line feed's. No line of the format comes near the limit; one that did would be cut
  // short, which the reader refuses, rather than overrun the buffer.
  if (Line->Length + 1 < REPORT_LINE_CHARS) {
    Line->Text[Line->Length++] = Character;
  }
}

VOID ReportLineSeparate(REPORT_LINE *Line) {
  if (Line->Length != 0) {
    ReportLineAppend(Line, ' ');
  }
}

VOID ReportLineWord(REPORT_LINE *Line, const CHAR8 *Word) {
  ReportLineSeparate(Line);
  while (*Word != '\0') {
    ReportLineAppend(Line, *Word++);
  }
}

VOID ReportLineDigits(REPORT_LINE *Line, UINT64 Value, UINTN Digits) {
  while (Digits-- > 0) {
    ReportLineAppend(Line, mHexDigits[(Value >> (4 * Digits)) & 0xF]);
  }
}

VOID ReportLineNumber(REPORT_LINE *Line, UINT64 Value) {
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  ReportLineSeparate(Line);
  ReportLineDigits(Line, Value, Digits);
}

VOID ReportLineGuid(REPORT_LINE *Line, const EFI_GUID *Guid) {
  ReportLineSeparate(Line);
  ReportLineDigits(Line, Guid->Data1, 8);
  ReportLineAppend(Line, '-');
  ReportLineDigits(Line, Guid->Data2, 4);
  ReportLineAppend(Line, '-');
  ReportLineDigits(Line, Guid->Data3, 4);
  ReportLineAppend(Line, '-');
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      ReportLineAppend(Line, '-');
    }
    ReportLineDigits(Line, Guid->Data4[Index], 2);
  }
}

VOID ReportLineSend(REPORT_LINE *Line) {
  Line->Text[Line->Length++] = '\n';
  PortWriteFifo8(HEARTH_REPORT_PORT, Line->Length, Line->Text);
  Line->Length = 0;
}

VOID ReportLineSendBytes(REPORT_LINE *Line, const UINT8 *Bytes, UINTN Length) {
  ReportLineNumber(Line, Length);
  ReportLineSend(Line);
  for (UINTN Offset = 0; Offset < Length; Offset += HEARTH_REPORT_DATA_BYTES) {
    ReportLineWord(Line, "data");
    ReportLineSeparate(Line);
    for (UINTN Index = Offset; Index < Length && Index < Offset + HEARTH_REPORT_DATA_BYTES; Index++) {
      ReportLineDigits(Line, Bytes[Index], 2);
    }
    ReportLineSend(Line);
  }
}
