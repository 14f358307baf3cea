// Debug-console messages and the assertion family; every assertion is evaluated and fatal.
#pragma once

#include "../Base.h"

// Routes messages and failed checks to two functions, DebugPortPrint and DebugPortAssert, through
// macros that add the condition, file and line. Messages depend on DebugOutputEnabled, but the
// assertion conditions are tested and reported whether or not output is enabled.
#define DEBUG_LEVEL_ERROR 0x80000000
#define DEBUG_LEVEL_INFO 0x00000040
#define DEBUG_LEVEL_VERBOSE 0x00400000

#define DEBUG_CONSOLE_PORT 0x402
// Reading QEMU's debug console port returns this value, which tells the device from an undriven
// bus that reads 0xFF.
#define DEBUG_CONSOLE_PRESENT_VALUE 0xE9
#define DEBUG_MESSAGE_BUFFER_CHARS 512

BOOLEAN DebugPortPresent(VOID);
BOOLEAN DebugOutputEnabled(VOID);
VOID DebugPortPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);
VOID DebugPortAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

#define DEBUG(Expression)        \
  do {                           \
    if (DebugOutputEnabled()) {  \
      DebugPortPrint Expression; \
    }                            \
  } while (FALSE)

// For checks whose reported text is spelled differently from the C++ that evaluates it.
#define ASSERT_TEXT(Expression, Text)            \
  do {                                           \
    if (!(Expression)) {                         \
      DebugPortAssert(__FILE__, __LINE__, Text); \
    }                                            \
  } while (FALSE)

#define ASSERT(Expression) ASSERT_TEXT(Expression, #Expression)

#define ASSERT_EFI_ERROR(StatusParameter)                                                         \
  do {                                                                                            \
    if (EFI_ERROR(StatusParameter)) {                                                             \
      if (DebugOutputEnabled()) {                                                                 \
        DebugPortPrint(DEBUG_LEVEL_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter); \
      }                                                                                           \
      DebugPortAssert(__FILE__, __LINE__, "!EFI_ERROR (" #StatusParameter ")");                   \
    }                                                                                             \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                                         \
  do {                                                                                               \
    if (RETURN_ERROR(StatusParameter)) {                                                             \
      if (DebugOutputEnabled()) {                                                                    \
        DebugPortPrint(DEBUG_LEVEL_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter); \
      }                                                                                              \
      DebugPortAssert(__FILE__, __LINE__, "!RETURN_ERROR (" #StatusParameter ")");                   \
    }                                                                                                \
  } while (FALSE)
