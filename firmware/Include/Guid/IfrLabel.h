// The GUID of the IFR extension opcodes (labels among them) that mark where forms are updated at run time.
#pragma once

#include "../Base.h"

// 0F0B1735-87A0-4193-B266-538C38AF48CE
#define IFR_LABEL_EXTENSION_GUID                                                   \
  {                                                                                \
    0x0F0B1735, 0x87A0, 0x4193, { 0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE } \
  }
