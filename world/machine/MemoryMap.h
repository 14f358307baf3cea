// Where the platform's flash contents and the PEI foundation's memory sit in physical memory. The flash image
// is pflash unit 0, which the machine maps so that it ends at 4 GiB; the host world places the same bytes at
// the same addresses, so every address a module sees or stores is the one it has on the machine.
#pragma once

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
// The PEI foundation's memory (HOB list, pool, IDT) in low RAM, clear of the legacy first megabyte and of TSEG on
// every memory size the machine takes.
constexpr uint64_t kPeiMemoryBase = 0x00800000;
constexpr uint64_t kPeiMemorySize = 0x00100000;

static_assert(kBootVolumeBase + kBootVolumeSize <= kFlashBase + kFlashSize);

}  // namespace hearth::memory_map
