// What the units of HearthPlatform share: the fw_cfg access and the RAM detection.
#pragma once

#include <Base.h>
#include <Library/CmosMemoryLib.h>
#include <Library/FwCfgLib.h>

// One system-memory resource descriptor HOB per RAM range: base memory, RAM above 1 MiB, RAM above 4 GiB.
VOID PublishMemory(UINT64 LowMemory, UINT64 HighMemory);
