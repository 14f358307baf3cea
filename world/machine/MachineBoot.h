// A PEI boot of a whole emulated machine: the Hearth platform's database, the modules the machine's
// configuration names and its boot mode, run under the PEI foundation stand-in; one call with a result.
#pragma once

#include <Ppi/PcdAccess.h>

#include <memory>
#include <optional>
#include <vector>

#include "machine/EmulatedMachine.h"
#include "pei/PeiBoot.h"

namespace hearth {

struct MachineBootResult {
  PeiBootResult pei;
  uint64_t virtualPicoseconds = 0;  // the machine's time spent in the boot
  bool completed() const { return pei.completed(); }
  const ModuleRun *step(const std::string &name) const;
};

class MachineBoot {
 public:
  // base: the database image and settings of the boot; its module list and boot mode come from the machine.
  MachineBoot(EmulatedMachine &board, PeiBootConfig base);
  explicit MachineBoot(EmulatedMachine &board);
  ~MachineBoot();

  MachineBootResult run();

  // What later phases see: the foundation with its PPIs and HOBs, and TokenVault's interface (valid while this
  // object lives, since the foundation that serves it does).
  PeiBoot &pei() { return *boot_; }
  const PCD_ACCESS_PPI *tokens();

 private:
  EmulatedMachine &board_;
  std::unique_ptr<PeiBoot> boot_;
};

// The whole boot of a machine with the Hearth platform description, as the hearth boot command runs it.
MachineBootResult bootMachine(EmulatedMachine &board);

PeiBootConfig peiBootConfigFor(const MachineConfig &config, PeiBootConfig base);

}  // namespace hearth
