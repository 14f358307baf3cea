// SmramGate's Q35 host bridge registers and the routines its start-up shares with the SMM access PPI.
#pragma once

#include <Base.h>
#include <Ppi/MmAccess.h>

// Host bridge, bus 0 device 0 function 0: configuration addresses are the bare register offsets.
#define HB_REG_DEVICE_ID 0x02
#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0
#define HB_REG_GRAPHICS_CONTROL 0x52
#define GRAPHICS_CONTROL_VGA_DISABLED 0x0002
#define HB_REG_SMRAM_CONTROL 0x9D
#define SMRAM_CONTROL_GLOBAL_ENABLE 0x08
#define SMRAM_CONTROL_LOCK 0x10
#define HB_REG_EXT_SMRAM_CONTROL 0x9E
#define EXT_SMRAM_TSEG_ENABLE 0x01
#define EXT_SMRAM_TSEG_SIZE_MASK 0x06
#define EXT_SMRAM_TSEG_SIZE_1MB 0x00
#define EXT_SMRAM_TSEG_SIZE_2MB 0x02
#define EXT_SMRAM_TSEG_SIZE_8MB 0x04
#define EXT_SMRAM_TSEG_SIZE_EXTENDED 0x06
#define EXT_SMRAM_PRESENT_BITS 0x38
#define HB_REG_GFX_STOLEN_BASE 0xA4
#define HB_REG_GTT_STOLEN_BASE 0xA8
#define HB_REG_TSEG_BASE 0xAC
#define TSEG_BASE_ADDRESS_MASK 0xFFF00000
#define HB_REG_LOW_USABLE_TOP 0xB0

#define SMRAM_RESERVED_PAGE_SIZE 0x1000
#define SMRAM_MAP_ENTRIES 2

extern EFI_PEI_MM_ACCESS_PPI SmramAccessPpi;
// The TSEG size in MiB for size code 11b, read from the configuration database once at start-up.
extern UINT16 SmramTsegMegabytes;

VOID ReadSmramStates(BOOLEAN *LockState, BOOLEAN *OpenState);
EFI_STATUS FillSmramMap(BOOLEAN LockState, BOOLEAN OpenState, EFI_SMRAM_DESCRIPTOR *SmramMap);
