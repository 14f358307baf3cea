// Where the Hearth platform keeps things in physical memory and which I/O ports its own firmware uses, for code
// that runs on the machine. world/machine/MemoryMap.h holds the same map for the world and the tools and checks
// that both agree.
#pragma once

// Hearth.fd: 4 MiB ending at 4 GiB; the VPD block, the boot firmware volume (BFV), and SEC in the top 64 KiB.
#define HEARTH_FLASH_BASE 0xFFC00000
#define HEARTH_FLASH_SIZE 0x00400000
#define HEARTH_VPD_BASE HEARTH_FLASH_BASE
#define HEARTH_VPD_SIZE 0x00010000
#define HEARTH_BOOT_VOLUME_BASE (HEARTH_VPD_BASE + HEARTH_VPD_SIZE)
#define HEARTH_BOOT_VOLUME_SIZE 0x00100000
#define HEARTH_SEC_BASE 0xFFFF0000
#define HEARTH_SEC_SIZE 0x00010000

// The variable store: pflash unit 1 (VARS.fd), which the machine maps right below unit 0; two 64 KiB banks.
#define HEARTH_VARIABLE_STORE_SIZE 0x00020000
#define HEARTH_VARIABLE_STORE_BASE (HEARTH_FLASH_BASE - HEARTH_VARIABLE_STORE_SIZE)

// SEC's stack, painted with HEARTH_STACK_PAINT before first use so the deepest use can be read back.
#define HEARTH_STACK_BASE 0x007F0000
#define HEARTH_STACK_SIZE 0x00010000
#define HEARTH_STACK_PAINT 0x5EC57AC5

// The PEI foundation's memory: HOB list, pool, IDT.
#define HEARTH_PEI_MEMORY_BASE 0x00800000
#define HEARTH_PEI_MEMORY_SIZE 0x00100000

// The boot record (Platform/BootRecord.h): what SEC and the PEI core found and measured, for the report module.
#define HEARTH_BOOT_RECORD_BASE 0x00900000
#define HEARTH_BOOT_RECORD_SIZE 0x00001000

// PE32 images (the PEI core first, then each PEIM in dispatch order) are copied and relocated into this area,
// each at the next HEARTH_IMAGE_ALIGNMENT boundary after the one before.
#define HEARTH_IMAGE_BASE 0x01000000
#define HEARTH_IMAGE_AREA_SIZE 0x01000000
#define HEARTH_IMAGE_ALIGNMENT 0x00010000

// The DXE memory, above the image area: at the end of PEI the PEI core puts the DXE stack, the GDT and page tables
// and the DXE core's image here, records each with a memory allocation HOB, and leaves the rest to the DXE core.
#define HEARTH_DXE_MEMORY_BASE 0x02000000
#define HEARTH_DXE_MEMORY_SIZE 0x02000000

// Below this much RAM under 4 GiB the map above does not fit, with room above the DXE memory for the TSEG that
// SmramGate carves from the top of low RAM.
#define HEARTH_MINIMUM_LOW_MEMORY 0x08000000

// The standard VGA's framebuffer where firmware assigns it when no earlier stage did: a window for up to 16 MiB
// of video memory in the PCI hole, above all low RAM and the PCI Express window.
#define HEARTH_STD_VGA_FRAMEBUFFER_BASE 0xE0000000
#define HEARTH_STD_VGA_FRAMEBUFFER_WINDOW 0x01000000

// Where firmware assigns PCI resources: the part of QEMU's 32-bit PCI hole that lies above the highest low RAM and
// below the I/O APIC on either chipset and every memory size, starting with the standard VGA's window (the largest
// BAR of the machine's own devices goes first), and the I/O ports above the chipset's own blocks.
#define HEARTH_PCI_MMIO32_BASE HEARTH_STD_VGA_FRAMEBUFFER_BASE
#define HEARTH_PCI_MMIO32_LIMIT 0xFEC00000
#define HEARTH_PCI_IO_BASE 0xC000
#define HEARTH_PCI_IO_LIMIT 0x10000

// Ports: the modules' debug console, the report channel, the foundation's own log, and the power-off device.
#define HEARTH_DEBUG_CONSOLE_PORT 0x402
#define HEARTH_REPORT_PORT 0x403
#define HEARTH_FOUNDATION_LOG_PORT 0x404
#define HEARTH_DEBUG_EXIT_PORT 0xF4
// Written to the power-off device once PEI is over, by a boot that ends there; QEMU exits with (value << 1) | 1 = 33.
#define HEARTH_DEBUG_EXIT_PEI_DONE 0x10
// Written when SEC, the PEI core or the DXE core cannot go on (the reason is on the foundation log); QEMU exits
// with 35.
#define HEARTH_DEBUG_EXIT_FOUNDATION_FAILED 0x11
// Written by the DXE core once DXE is over; QEMU exits with 37.
#define HEARTH_DEBUG_EXIT_DXE_DONE 0x12
