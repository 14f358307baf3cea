// Shared set-up of the SmramGate tests: a Q35 bench with the CMOS and token 11 of each case.
#pragma once

#include <Guid/SmramReservedPageHob.h>
#include <Ppi/MmAccess.h>

#include "ModuleBench.h"

namespace hearth::test {

// Gives the SmramGate tests one way to describe a machine, build its bench before the module runs,
// and find the HOBs the run left.
constexpr unsigned kTokenTsegMegabytes = 11;
inline const EFI_GUID kMmAccessGuid = EFI_PEI_MM_ACCESS_PPI_GUID;
inline const EFI_GUID kReservedPageHobGuid = SMRAM_RESERVED_PAGE_HOB_GUID;

struct SmramCase {
  MachineType type = MachineType::Q35;
  // The default 0x7F00 units of 64 KiB above 16 MiB make 2 GiB of low RAM.
  uint8_t cmos34 = 0x00, cmos35 = 0x7F;
  uint16_t tsegMegabytes = 8;
};

inline std::unique_ptr<ModuleBench> smramBench(const SmramCase &c) {
  MachineConfig config;
  config.type = c.type;
  auto bench = std::make_unique<ModuleBench>(config);
  bench->board().cmos().setByte(0x34, c.cmos34);
  bench->board().cmos().setByte(0x35, c.cmos35);
  bench->tokens().define16(kTokenTsegMegabytes, c.tsegMegabytes);
  return bench;
}

inline std::vector<HobEntry> guidHobs(PeiFoundation &pei, const EFI_GUID &name) {
  std::vector<HobEntry> found;
  for (const HobEntry &hob : pei.hobs()) {
    // HOBs without a name are skipped before the comparison; the rest keep their list order.
    if (hob.name && *hob.name == guidOf(name)) found.push_back(hob);
  }
  return found;
}

}  // namespace hearth::test
