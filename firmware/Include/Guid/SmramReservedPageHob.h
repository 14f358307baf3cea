// The GUID HOB that publishes the page at the bottom of TSEG, kept out of the free SMRAM: one SMRAM descriptor.
#pragma once

#include "../Base.h"

// AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E
#define SMRAM_RESERVED_PAGE_HOB_GUID                                               \
  {                                                                                \
    0xAF9FFD67, 0xEC10, 0x488A, { 0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E } \
  }
