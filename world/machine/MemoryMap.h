// Where the platform's flash contents and the PEI foundation's memory sit in physical memory. The flash image
// is pflash unit 0, which the machine maps so that it ends at 4 GiB; the host world places the same bytes at
// the same addresses, so every address a module sees or stores is the one it has on the machine.
//
// The firmware that runs on the machine (SEC, the PEI core) reads the same map from
// firmware/Include/Platform/HearthMemoryMap.h; the checks at the end keep the two equal.
#pragma once

#include <Platform/HearthMemoryMap.h>

#include <cstdint>

namespace hearth::memory_map {

// Hearth.fd: 4 MiB ending at 4 GiB.
constexpr uint64_t kFlashBase = 0xFFC00000;
constexpr uint64_t kFlashSize = 0x00400000;
// The VPD region is the flash's first block; the boot firmware volume follows it.
constexpr uint64_t kVpdBase = kFlashBase;
constexpr uint64_t kVpdSize = 0x00010000;
constexpr uint64_t kBootVolumeBase = kVpdBase + kVpdSize;
constexpr uint64_t kBootVolumeSize = 0x00100000;
// SEC and the reset vector run in place from the flash's top 64 KiB.
constexpr uint64_t kSecBase = 0xFFFF0000;
constexpr uint64_t kSecSize = 0x00010000;
// The variable store, VARS.fd: pflash unit 1, which the machine maps right below unit 0.
constexpr uint64_t kVariableStoreSize = 0x00020000;
constexpr uint64_t kVariableStoreBase = kFlashBase - kVariableStoreSize;
// The PEI foundation's memory (HOB list, pool, IDT) in low RAM, clear of the legacy first megabyte and of TSEG on
// every memory size the machine takes.
constexpr uint64_t kPeiMemoryBase = 0x00800000;
constexpr uint64_t kPeiMemorySize = 0x00100000;
// SEC's stack, right below the PEI memory, painted with kStackPaint so that each stage's deepest use shows.
constexpr uint64_t kStackBase = 0x007F0000;
constexpr uint64_t kStackSize = 0x00010000;
constexpr uint32_t kStackPaint = 0x5EC57AC5;
// The boot record (firmware/Include/Platform/BootRecord.h): the RAM SEC found, where the PEI core put each image
// and each stage's deepest stack use, for the report module to read.
constexpr uint64_t kBootRecordBase = 0x00900000;
constexpr uint64_t kBootRecordSize = 0x00001000;
// PE32 images (the PEI core, then each PEIM in dispatch order) are copied and relocated here, each at the next
// kImageAlignment boundary; never into the PEI memory, so pool and HOBs lie as in the host world.
constexpr uint64_t kImageBase = 0x01000000;
constexpr uint64_t kImageAreaSize = 0x01000000;
constexpr uint64_t kImageAlignment = 0x00010000;
// The DXE memory, above the image area: the PEI core's DXE loading step puts the DXE stack, the GDT and the
// identity-mapping page tables and the DXE core's image here (a memory allocation HOB for each) and hands the rest
// to the DXE core for its pool and the DXE images.
constexpr uint64_t kDxeMemoryBase = 0x02000000;
constexpr uint64_t kDxeMemorySize = 0x02000000;
// The least RAM below 4 GiB the firmware boots with: the map above and, over it, the TSEG that SmramGate carves
// from the top of low RAM.
constexpr uint64_t kMinimumLowMemory = 0x08000000;

// Where firmware places the standard VGA's framebuffer when nothing did before it: in the PCI hole above the
// highest low RAM either chipset keeps (3.5 GiB) and clear of the Q35's PCI Express window
// (0xB0000000-0xBFFFFFFF). The window is sized for the largest video memory the platform gives the adapter.
constexpr uint64_t kStdVgaFramebufferBase = 0xE0000000;
constexpr uint64_t kStdVgaFramebufferWindow = 0x01000000;

// The platform firmware's I/O ports: the report channel (a second debug console), the foundation's own log (a
// third), and the power-off device, to which the DXE core writes kDebugExitDxeDone once DXE is over
// (kDebugExitPeiDone ends a boot that stops after PEI; kDebugExitFoundationFailed a foundation that cannot go on).
constexpr uint16_t kReportPort = 0x403;
constexpr uint16_t kFoundationLogPort = 0x404;
constexpr uint16_t kDebugExitPort = 0xF4;
constexpr uint8_t kDebugExitPeiDone = 0x10;
constexpr uint8_t kDebugExitFoundationFailed = 0x11;
constexpr uint8_t kDebugExitDxeDone = 0x12;

static_assert(kBootVolumeBase + kBootVolumeSize <= kSecBase);
static_assert(kSecBase + kSecSize == kFlashBase + kFlashSize);
static_assert(kStackBase + kStackSize <= kPeiMemoryBase && kPeiMemoryBase + kPeiMemorySize <= kBootRecordBase);
static_assert(kBootRecordBase + kBootRecordSize <= kImageBase);
static_assert(kImageBase + kImageAreaSize <= kDxeMemoryBase);
static_assert(kDxeMemoryBase + kDxeMemorySize <= kMinimumLowMemory);

static_assert(kFlashBase == HEARTH_FLASH_BASE && kFlashSize == HEARTH_FLASH_SIZE);
static_assert(kVpdBase == HEARTH_VPD_BASE && kVpdSize == HEARTH_VPD_SIZE);
static_assert(kBootVolumeBase == HEARTH_BOOT_VOLUME_BASE && kBootVolumeSize == HEARTH_BOOT_VOLUME_SIZE);
static_assert(kVariableStoreBase == HEARTH_VARIABLE_STORE_BASE && kVariableStoreSize == HEARTH_VARIABLE_STORE_SIZE);
static_assert(kSecBase == HEARTH_SEC_BASE && kSecSize == HEARTH_SEC_SIZE);
static_assert(kPeiMemoryBase == HEARTH_PEI_MEMORY_BASE && kPeiMemorySize == HEARTH_PEI_MEMORY_SIZE);
static_assert(kStackBase == HEARTH_STACK_BASE && kStackSize == HEARTH_STACK_SIZE && kStackPaint == HEARTH_STACK_PAINT);
static_assert(kBootRecordBase == HEARTH_BOOT_RECORD_BASE && kBootRecordSize == HEARTH_BOOT_RECORD_SIZE);
static_assert(kImageBase == HEARTH_IMAGE_BASE && kImageAreaSize == HEARTH_IMAGE_AREA_SIZE &&
              kImageAlignment == HEARTH_IMAGE_ALIGNMENT);
static_assert(kDxeMemoryBase == HEARTH_DXE_MEMORY_BASE && kDxeMemorySize == HEARTH_DXE_MEMORY_SIZE &&
              kMinimumLowMemory == HEARTH_MINIMUM_LOW_MEMORY);
static_assert(kStdVgaFramebufferBase == HEARTH_STD_VGA_FRAMEBUFFER_BASE &&
              kStdVgaFramebufferWindow == HEARTH_STD_VGA_FRAMEBUFFER_WINDOW);
static_assert(kStdVgaFramebufferBase % kStdVgaFramebufferWindow == 0);
static_assert(kReportPort == HEARTH_REPORT_PORT && kFoundationLogPort == HEARTH_FOUNDATION_LOG_PORT &&
              kDebugExitPort == HEARTH_DEBUG_EXIT_PORT && kDebugExitPeiDone == HEARTH_DEBUG_EXIT_PEI_DONE &&
              kDebugExitFoundationFailed == HEARTH_DEBUG_EXIT_FOUNDATION_FAILED &&
              kDebugExitDxeDone == HEARTH_DEBUG_EXIT_DXE_DONE);

}  // namespace hearth::memory_map
