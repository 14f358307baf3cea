// QEMU's fw_cfg device on x86 through its traditional I/O interface: a 16-bit selector port and an 8-bit data port
// that steps through the selected item. The registers are QEMU's; the device itself is not described here.
#pragma once

#include "../Base.h"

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
// A setting that switches something on: TRUE when the file holds "1" (a line end or NUL may follow).
BOOLEAN FwCfgFlagSet(const CHAR8 *Name);
