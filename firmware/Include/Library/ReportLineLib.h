// Building and sending the lines of the report channel (Platform/HearthReport.h gives the format): words, numbers in
// upper-case hexadecimal without leading zeros, GUIDs, and byte strings as "data" lines.
#pragma once

#include "../Base.h"

// The longest line of either report is a descriptor or a form line: the keyword and four 16-digit numbers, or a
// short prompt and value.
#define REPORT_LINE_CHARS 128

typedef struct {
  CHAR8 Text[REPORT_LINE_CHARS];
  UINTN Length;
} REPORT_LINE;

// TRUE when the report channel answers; a module writes nothing when it does not.
BOOLEAN ReportChannelPresent(VOID);

VOID ReportLineAppend(REPORT_LINE *Line, CHAR8 Character);
// Words after the first are separated by one space.
VOID ReportLineSeparate(REPORT_LINE *Line);
VOID ReportLineWord(REPORT_LINE *Line, const CHAR8 *Word);
// Exactly Digits hexadecimal digits, no separator.
VOID ReportLineDigits(REPORT_LINE *Line, UINT64 Value, UINTN Digits);
VOID ReportLineNumber(REPORT_LINE *Line, UINT64 Value);
VOID ReportLineGuid(REPORT_LINE *Line, const EFI_GUID *Guid);
// Ends the line with its line feed and writes it to the channel.
VOID ReportLineSend(REPORT_LINE *Line);
// Ends the header begun in Line with the length, then sends the bytes as full data lines and a last, shorter one.
VOID ReportLineSendBytes(REPORT_LINE *Line, const UINT8 *Bytes, UINTN Length);
