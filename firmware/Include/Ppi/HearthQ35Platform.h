// The platform's word that the host bridge is a Q35 one (device ID 0x29C0 at 00:00.0): an interface-less PPI that
// HearthPlatform installs, and that the dependency expressions of the Q35-only modules (SmramGate) ask for.
#pragma once

#include "../Base.h"

// F337B148-1429-4200-B3E8-77A771905A35
#define HEARTH_Q35_PLATFORM_PPI_GUID                                               \
  {                                                                                \
    0xF337B148, 0x1429, 0x4200, { 0xB3, 0xE8, 0x77, 0xA7, 0x71, 0x90, 0x5A, 0x35 } \
  }
