// The size of RAM as QEMU records it in the CMOS, for SEC and the platform module alike. Freestanding: every
// access goes straight through PlatformLib, and the library keeps no state, so SEC can carry it in flash.
#pragma once

#include "../Base.h"

// The top of RAM below 4 GiB as the count of 64 KiB units above 16 MiB gives it (0x34, 0x35), or 0 on a
// machine of 16 MiB or less, which has none to count.
UINT64 CmosMemoryAbove16M(VOID);
// The top of RAM below 4 GiB on any machine: as above, or for one of 16 MiB or less from the KiB above 1 MiB
// (0x30, 0x31).
UINT64 CmosLowMemory(VOID);
// RAM above 4 GiB, from its 64 KiB units (0x5B-0x5D, 24 bits).
UINT64 CmosHighMemory(VOID);
