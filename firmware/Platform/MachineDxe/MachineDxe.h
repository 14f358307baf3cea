// HearthPlatformDxe: what an operating system needs from the platform on QEMU before anything reads ACPI, and the
// routines its entry point runs in order.
#pragma once

#include <Uefi/UefiSystemTable.h>

#include "MtrrPlan.h"
#include "PciResources.h"

#define PLATFORM_PAGE_SIZE 0x1000
#define PLATFORM_PAGES(Bytes) (((UINT64)(Bytes) + PLATFORM_PAGE_SIZE - 1) / PLATFORM_PAGE_SIZE)
// Tables a 32-bit field names, and the legacy zone's, lie below 4 GiB.
#define PLATFORM_BELOW_4G 0xFFFFFFFFull

// The system memory the HOB list describes, at most Max ranges; returns how many.
UINT32 PlatformSystemMemory(MTRR_RANGE *Ranges, UINT32 Max);
// On a Q35, maps its PCI Express configuration window where the memory map reserves it, so that QEMU describes it
// in an MCFG table and the OS reaches extended configuration space.
VOID PlatformMapPciExpress(VOID);
// Programs the boot processor's MTRRs: RAM write-back, everything else uncached (MtrrPlan.h).
VOID PlatformProgramMtrrs(VOID);
// Starts the TPM that TpmScout found (TPM2_Startup), so that the OS finds it initialised.
VOID PlatformStartTpm(VOID);
// Assigns the PCI resources of every bus below the host bridge; the map stays for the PCI functions' handles.
const PCI_RESOURCE_MAP *PlatformAssignPciResources(VOID);
// Runs QEMU's table-loader script and installs the RSDP it built; EFI_NOT_FOUND without one.
EFI_STATUS PlatformInstallAcpiTables(VOID);
// Copies QEMU's SMBIOS tables and installs their entry point; EFI_NOT_FOUND without them.
EFI_STATUS PlatformInstallSmbiosTables(VOID);
