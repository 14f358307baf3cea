// The Hearth machine's memory map as both DXE bindings describe it to the DXE core (PlatformMemory.cpp), and the
// part only the firmware has, QEMU's own table (E820Memory.cpp).
#pragma once

#include <Foundation/DxeCore.h>
#include <Platform/HearthMemoryMap.h>
// The TPM's register window: five localities of 4 KiB.
#define HEARTH_TPM_WINDOW_BASE 0xFED40000ULL
#define HEARTH_TPM_WINDOW_SIZE 0x00005000ULL

// Describes the machine from the HOB list PEI left: TSEG (from SmramGate's reserved-page HOB, up to the end of the
// RAM that holds it) reserved, the memory the PEI phase still holds (SEC's stack, the PEI memory, the boot record,
// the PEI images) as boot-services memory, what the HOBs say (DxeCoreAddHobMemory; RAM managed when Managed), then
// the flash (runtime MMIO: the variable store is written through it), the TPM window and, on the Q35, the PCI
// Express window.
EFI_STATUS DxeCoreDescribeMachine(DXE_CORE_INSTANCE *Core, const VOID *HobList, BOOLEAN Managed,
                                  BOOLEAN PciExpressWindow);

// Adds what QEMU's fw_cfg file etc/e820 says beyond the HOBs (RAM above what they describe, reserved ranges),
// leaving the legacy window between 640 KiB and 1 MiB out. EFI_NOT_FOUND without the file.
EFI_STATUS DxeCoreAddE820Memory(DXE_CORE_INSTANCE *Core);
