// The Q35 (MCH and ICH9) and i440FX (PIIX4) configuration registers that the platform's own code and the tools
// read or program. SmramGate and TpmScout name the registers they drive in their own headers, and the emulated
// machine keeps its own reading of the datasheets, so that each is a check on this one.
#pragma once

// Every host bridge: bus 0, device 0, function 0.
#define HOST_BRIDGE_REG_DEVICE_ID 0x02
#define I440FX_HOST_BRIDGE_DEVICE_ID 0x1237
#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0

// Q35 host bridge (MCH), bus 0, device 0, function 0: QEMU's extended TSEG size (written with the query value, it
// reads back the size in MiB, or the query value where there is none), graphics control and the SMRAM and TSEG
// controls.
#define Q35_REG_EXT_TSEG_MBYTES 0x50
#define Q35_EXT_TSEG_MBYTES_QUERY 0xFFFF
#define Q35_REG_GGC 0x52
#define Q35_REG_SMRAM 0x9D
#define Q35_SMRAM_D_OPEN 0x40
#define Q35_SMRAM_D_CLS 0x20
#define Q35_SMRAM_D_LCK 0x10
#define Q35_SMRAM_G_SMRAME 0x08
#define Q35_REG_ESMRAMC 0x9E
#define Q35_ESMRAMC_T_EN 0x01
#define Q35_REG_GBSM 0xA4
#define Q35_REG_BGSM 0xA8
#define Q35_REG_TSEGMB 0xAC
#define Q35_REG_TOLUD 0xB0

// ICH9 LPC bridge, bus 0, device 31, function 0: the ACPI power-management I/O block.
#define ICH9_LPC_DEVICE 31
#define ICH9_LPC_FUNCTION 0
#define ICH9_LPC_REG_PMBASE 0x40
#define ICH9_PMBASE_ADDRESS_MASK 0x0000FF80
#define ICH9_LPC_REG_ACPI_CNTL 0x44
#define ICH9_ACPI_CNTL_ACPI_EN 0x80

// PIIX4 power-management function, bus 0, device 1, function 3.
#define PIIX4_PM_DEVICE 1
#define PIIX4_PM_FUNCTION 3
#define PIIX4_PM_REG_PMBA 0x40
#define PIIX4_PMBA_ADDRESS_MASK 0x0000FFC0
#define PIIX4_PM_REG_PMREGMISC 0x80
#define PIIX4_PMREGMISC_PMIOSE 0x01

// Bit 0 of either power-management base register reads 1: the base is in I/O space.
#define PM_BASE_IO_SPACE 0x00000001
