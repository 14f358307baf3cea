// What the units of HearthPlatform share: the fw_cfg access, the RAM detection, and the fw_cfg registers as QEMU
// documents its device.
#pragma once

#include <Base.h>

// QEMU's fw_cfg on x86: a 16-bit selector port and an 8-bit data port that steps through the selected item.
#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_SIGNATURE 0x0000
#define FW_CFG_FILE_DIR 0x0019
#define FW_CFG_FILE_NAME_SIZE 56

typedef struct {
  UINT32 Size;
  UINT16 Select;
} FW_CFG_FILE;

// The signature item reads "QEMU"; anything else (a floating bus reads all ones) means no device.
BOOLEAN FwCfgPresent(VOID);
// Looks the name up in the file directory; selects nothing afterwards.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, FW_CFG_FILE *File);
VOID FwCfgSelect(UINT16 Selector);
// Reads on from the current position of the selected item.
VOID FwCfgRead(VOID *Buffer, UINTN Size);

// RAM below 4 GiB and above it, in bytes, as QEMU records it in the CMOS.
UINT64 CmosLowMemory(VOID);
UINT64 CmosHighMemory(VOID);
// One system-memory resource descriptor HOB per RAM range: base memory, RAM above 1 MiB, RAM above 4 GiB.
VOID PublishMemory(UINT64 LowMemory, UINT64 HighMemory);
