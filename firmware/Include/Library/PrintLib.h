// The one text formatter of the system: ASCII format strings into ASCII or UCS-2 buffers.
#pragma once

#include "../Base.h"

#define PRINT_OUTPUT_UCS2 0x40
#define PRINT_VALUE_BUFFER_CHARS 38

// Sizes count output characters, terminator included; results exclude the terminator.
UINTN PrintFormatCore(VOID *Buffer, UINTN BufferSize, UINTN Flags, const CHAR8 *Format, VA_LIST Marker);
UINTN PrintAscii(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN PrintValueText(CHAR8 *Buffer, const CHAR8 *FormatString, ...);
// BufferSize in bytes.
UINTN PrintUcs2(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
