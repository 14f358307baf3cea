// The DXE-phase configuration database: the same slot table as PCD_ACCESS_PPI, with native (64-bit) arguments.
#pragma once

#include "../Ppi/PcdAccess.h"

// 11B34006-D85B-4D0A-A290-D5A571310EF7
#define PCD_ACCESS_PROTOCOL_GUID                                                   \
  {                                                                                \
    0x11B34006, 0xD85B, 0x4D0A, { 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 } \
  }

// Callers bind by slot, so the protocol is the PPI's table itself; UINTN is what changes width.
typedef PCD_ACCESS_PPI PCD_ACCESS_PROTOCOL;
