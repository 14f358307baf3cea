// PCI configuration mechanism #1 on bus 0; every access runs with interrupts disabled and restores CONFIG_ADDRESS.
#pragma once

#include "../Base.h"

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC

// Register in bits 0-11, function 12-14, device 15-19, bus 20-27.
#define PciCfgAddress(Bus, Device, Function, Register) \
  ((((UINT32)(Bus)) << 20) | (((UINT32)(Device)) << 15) | (((UINT32)(Function)) << 12) | ((UINT32)(Register)))

UINT8 PciConfigRead8(UINT32 Address);
UINT16 PciConfigRead16(UINT32 Address);
UINT32 PciConfigRead32(UINT32 Address);
UINT8 PciConfigWrite8(UINT32 Address, UINT8 Value);
UINT16 PciConfigWrite16(UINT32 Address, UINT16 Value);
UINT32 PciConfigWrite32(UINT32 Address, UINT32 Value);
UINT8 PciConfigOr8(UINT32 Address, UINT8 OrData);
UINT8 PciConfigAnd8(UINT32 Address, UINT8 AndData);
UINT8 PciConfigAndOr8(UINT32 Address, UINT8 AndData, UINT8 OrData);
UINT32 PciConfigAndOr32(UINT32 Address, UINT32 AndData, UINT32 OrData);
