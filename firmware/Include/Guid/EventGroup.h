// The event groups of the boot services (and PI's end of DXE): CreateEventEx joins one, and signalling any
// member signals them all.
#pragma once

#include "../Base.h"

// 27ABF055-B1B8-4C26-8048-748F37BAA2DF: ExitBootServices signals it.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES                                         \
  {                                                                                \
    0x27ABF055, 0xB1B8, 0x4C26, { 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF } \
  }
// 13FA7698-C831-49C7-87EA-8F43FCC25196: SetVirtualAddressMap signals it.
#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE                                     \
  {                                                                                \
    0x13FA7698, 0xC831, 0x49C7, { 0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96 } \
  }
// 78BEE926-692F-48FD-9EDB-01422EF0D7AB: the memory map changed.
#define EFI_EVENT_GROUP_MEMORY_MAP_CHANGE                                          \
  {                                                                                \
    0x78BEE926, 0x692F, 0x48FD, { 0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB } \
  }
// 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B: the boot manager is about to start a boot option.
#define EFI_EVENT_GROUP_READY_TO_BOOT                                              \
  {                                                                                \
    0x7CE88FB3, 0x4BD7, 0x4679, { 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B } \
  }
// 02CE967A-DD7E-4FFC-9EE7-810CF0470880: PI's end of DXE, before anything from outside the flash runs.
#define EFI_END_OF_DXE_EVENT_GROUP_GUID                                            \
  {                                                                                \
    0x02CE967A, 0xDD7E, 0x4FFC, { 0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80 } \
  }
