// Where the Hearth platform keeps things in physical memory and which I/O ports its own firmware uses: the one map
// that SEC's linker script, the assembly stages, the firmware, the host world and the tools all read.
//
// The flash image is pflash unit 0, which the machine maps so that it ends at 4 GiB; the host world places the
// same bytes at the same addresses, so every address a module sees or stores is the one it has on the machine.
// The values are plain macros because the linker script and the assembler read them too; C++ code gets them
// typed, under its own names, at the end.
#pragma once

// Hearth.fd: 4 MiB ending at 4 GiB; the VPD block (the flash's first block), the boot firmware volume (BFV)
// after it, and SEC with the reset vector running in place from the top 64 KiB.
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

// SEC's stack, right below the PEI memory, painted with HEARTH_STACK_PAINT before first use so that each stage's
// deepest use can be read back.
#define HEARTH_STACK_BASE 0x007F0000
#define HEARTH_STACK_SIZE 0x00010000
#define HEARTH_STACK_PAINT 0x5EC57AC5

// The PEI foundation's memory (HOB list, pool, IDT) in low RAM, clear of the legacy first megabyte and of TSEG on
// every memory size the machine takes.
#define HEARTH_PEI_MEMORY_BASE 0x00800000
#define HEARTH_PEI_MEMORY_SIZE 0x00100000

// The boot record (Platform/BootRecord.h): the RAM SEC found, where the PEI core put each image and each stage's
// deepest stack use, for the report module to read.
#define HEARTH_BOOT_RECORD_BASE 0x00900000
#define HEARTH_BOOT_RECORD_SIZE 0x00001000

// PE32 images (the PEI core first, then each PEIM in dispatch order) are copied and relocated into this area,
// each at the next HEARTH_IMAGE_ALIGNMENT boundary after the one before; never into the PEI memory, so pool and
// HOBs lie as in the host world.
#define HEARTH_IMAGE_BASE 0x01000000
#define HEARTH_IMAGE_AREA_SIZE 0x01000000
#define HEARTH_IMAGE_ALIGNMENT 0x00010000

// The DXE memory, above the image area: at the end of PEI the PEI core puts the DXE stack, the GDT and page tables
// and the DXE core's image here, records each with a memory allocation HOB, and leaves the rest to the DXE core
// for its pool and the DXE images.
#define HEARTH_DXE_MEMORY_BASE 0x02000000
#define HEARTH_DXE_MEMORY_SIZE 0x02000000

// Below this much RAM under 4 GiB the map above does not fit, with room above the DXE memory for the TSEG that
// SmramGate carves from the top of low RAM.
#define HEARTH_MINIMUM_LOW_MEMORY 0x08000000

// The display adapter's framebuffer where firmware assigns it when no earlier stage did: in the PCI hole above the
// highest low RAM either chipset keeps (3.5 GiB) and clear of the Q35's PCI Express window
// (0xB0000000-0xBFFFFFFF), a window sized for the largest video memory the platform gives the adapter (256 MiB),
// and its register window (BAR2) right after it.
#define HEARTH_STD_VGA_FRAMEBUFFER_BASE 0xE0000000
#define HEARTH_STD_VGA_FRAMEBUFFER_WINDOW 0x10000000
#define HEARTH_STD_VGA_REGISTERS_BASE (HEARTH_STD_VGA_FRAMEBUFFER_BASE + HEARTH_STD_VGA_FRAMEBUFFER_WINDOW)

// The Q35's PCI Express configuration window (the ECAM that PCIEXBAR places), 256 buses of 1 MiB.
#define HEARTH_PCI_EXPRESS_BASE 0xB0000000ULL
#define HEARTH_PCI_EXPRESS_SIZE 0x10000000ULL

// Where firmware assigns PCI resources: the part of QEMU's 32-bit PCI hole that lies above the highest low RAM and
// below the I/O APIC on either chipset and every memory size, starting with the standard VGA's window (the largest
// BAR of the machine's own devices goes first), and the I/O ports above the chipset's own blocks.
#define HEARTH_PCI_MMIO32_BASE HEARTH_STD_VGA_FRAMEBUFFER_BASE
#define HEARTH_PCI_MMIO32_LIMIT 0xFEC00000
#define HEARTH_PCI_IO_BASE 0xC000
#define HEARTH_PCI_IO_LIMIT 0x10000

// Ports: the modules' debug console, the report channel (a second debug console), the foundation's own log (a
// third), and the power-off device.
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

#if defined(__cplusplus) && !defined(__ASSEMBLER__)
#include "../Freestanding.h"

// The same map typed, in the naming of the host world and the tools, which do their address arithmetic in 64 bits.
namespace hearth::memory_map {

constexpr uint64_t kFlashBase = HEARTH_FLASH_BASE;
constexpr uint64_t kFlashSize = HEARTH_FLASH_SIZE;
constexpr uint64_t kVpdBase = HEARTH_VPD_BASE;
constexpr uint64_t kVpdSize = HEARTH_VPD_SIZE;
constexpr uint64_t kBootVolumeBase = HEARTH_BOOT_VOLUME_BASE;
constexpr uint64_t kBootVolumeSize = HEARTH_BOOT_VOLUME_SIZE;
constexpr uint64_t kSecBase = HEARTH_SEC_BASE;
constexpr uint64_t kSecSize = HEARTH_SEC_SIZE;
constexpr uint64_t kVariableStoreSize = HEARTH_VARIABLE_STORE_SIZE;
constexpr uint64_t kVariableStoreBase = HEARTH_VARIABLE_STORE_BASE;
constexpr uint64_t kStackBase = HEARTH_STACK_BASE;
constexpr uint64_t kStackSize = HEARTH_STACK_SIZE;
constexpr uint32_t kStackPaint = HEARTH_STACK_PAINT;
constexpr uint64_t kPeiMemoryBase = HEARTH_PEI_MEMORY_BASE;
constexpr uint64_t kPeiMemorySize = HEARTH_PEI_MEMORY_SIZE;
constexpr uint64_t kBootRecordBase = HEARTH_BOOT_RECORD_BASE;
constexpr uint64_t kBootRecordSize = HEARTH_BOOT_RECORD_SIZE;
constexpr uint64_t kImageBase = HEARTH_IMAGE_BASE;
constexpr uint64_t kImageAreaSize = HEARTH_IMAGE_AREA_SIZE;
constexpr uint64_t kImageAlignment = HEARTH_IMAGE_ALIGNMENT;
constexpr uint64_t kDxeMemoryBase = HEARTH_DXE_MEMORY_BASE;
constexpr uint64_t kDxeMemorySize = HEARTH_DXE_MEMORY_SIZE;
constexpr uint64_t kMinimumLowMemory = HEARTH_MINIMUM_LOW_MEMORY;
constexpr uint64_t kStdVgaFramebufferBase = HEARTH_STD_VGA_FRAMEBUFFER_BASE;
constexpr uint64_t kStdVgaFramebufferWindow = HEARTH_STD_VGA_FRAMEBUFFER_WINDOW;
constexpr uint16_t kDebugConsolePort = HEARTH_DEBUG_CONSOLE_PORT;
constexpr uint16_t kReportPort = HEARTH_REPORT_PORT;
constexpr uint16_t kFoundationLogPort = HEARTH_FOUNDATION_LOG_PORT;
constexpr uint16_t kDebugExitPort = HEARTH_DEBUG_EXIT_PORT;
constexpr uint8_t kDebugExitPeiDone = HEARTH_DEBUG_EXIT_PEI_DONE;
constexpr uint8_t kDebugExitFoundationFailed = HEARTH_DEBUG_EXIT_FOUNDATION_FAILED;
constexpr uint8_t kDebugExitDxeDone = HEARTH_DEBUG_EXIT_DXE_DONE;

// The regions follow one another without overlap, and the framebuffer window is aligned to its size.
static_assert(kBootVolumeBase + kBootVolumeSize <= kSecBase);
static_assert(kSecBase + kSecSize == kFlashBase + kFlashSize);
static_assert(kStackBase + kStackSize <= kPeiMemoryBase && kPeiMemoryBase + kPeiMemorySize <= kBootRecordBase);
static_assert(kBootRecordBase + kBootRecordSize <= kImageBase);
static_assert(kImageBase + kImageAreaSize <= kDxeMemoryBase);
static_assert(kDxeMemoryBase + kDxeMemorySize <= kMinimumLowMemory);
static_assert(kStdVgaFramebufferBase % kStdVgaFramebufferWindow == 0);

}  // namespace hearth::memory_map
#endif
