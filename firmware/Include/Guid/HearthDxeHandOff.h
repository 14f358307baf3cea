// What the PEI core's DXE loading step leaves in the DXE memory (HEARTH_DXE_MEMORY_BASE) beside the stack and the
// DXE core's image, each recorded with a memory allocation HOB: the processor tables the DXE core starts under.
#pragma once

#include "../Base.h"

// The memory allocation HOB of the GDT and the identity-mapping page tables (CR3 points into it). They stay in use
// until the DXE foundation loads tables of its own.
// 28F06B1E-312A-4196-B4B8-5D53FBB4B11D
#define HEARTH_PROCESSOR_TABLES_ALLOCATION_GUID                                    \
  {                                                                                \
    0x28F06B1E, 0x312A, 0x4196, { 0xB4, 0xB8, 0x5D, 0x53, 0xFB, 0xB4, 0xB1, 0x1D } \
  }
