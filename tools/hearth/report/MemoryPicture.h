// `hearth boot --map`: the physical memory map a boot leaves, drawn from its report as a labelled column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hearth/format/Json.h"

namespace hearth::cli {

struct MemoryRegion {
  uint64_t first = 0, end = 0;  // [first, end)
  std::string label;
};

// The regions from lowest to highest: RAM as the resource HOBs give it, the PEI memory, TSEG's regions with their
// states, the flash units and the MMIO windows; where two overlap the more particular one shows, and a stretch that
// nothing claims is left out.
std::vector<MemoryRegion> memoryRegions(const Json &report);

std::string formatMemoryPicture(const Json &report);

// "16 MiB", "64 KiB", "4 bytes".
std::string sizeText(uint64_t bytes);

}  // namespace hearth::cli
