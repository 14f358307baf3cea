// The configuration table under which a DXE foundation publishes the HOB list that PEI handed it.
#pragma once

#include "../Base.h"

// 7739F24C-93D7-11D4-9A3A-0090273FC14D
#define EFI_HOB_LIST_GUID                                                          \
  {                                                                                \
    0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
