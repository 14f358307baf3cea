// Runs a PEI boot on an emulated machine and gathers its result.
#include "MachineBoot.h"

namespace hearth {

namespace {
// Gives the GUID macro an object whose address tokens() can pass on.
const EFI_GUID kPcdAccessGuid = PCD_ACCESS_PPI_GUID;
}

// Returns the first step with this name, or null. The pointer goes into this result's own step
// list, so it must not outlive the result.
const ModuleRun *MachineBootResult::step(const std::string &name) const {
  for (const ModuleRun &run : pei.steps) {
    if (run.name == name) return &run;
  }
  return nullptr;
}

// An explicit module list, even an empty one, turns platformModules off; only an absent list
// leaves it on.
PeiBootConfig peiBootConfigFor(const MachineConfig &config, PeiBootConfig base) {
  base.modules = config.dispatchedModules();
  base.platformModules = !config.peiModules.has_value();
  base.bootMode = config.bootMode;
  return base;
}

MachineBoot::MachineBoot(EmulatedMachine &board, PeiBootConfig base) : board_(board) {
  // Comes before PeiBoot is built, because the host binding of loaded images talks to the current
  // machine.
  board_.makeCurrent();
  boot_ = std::make_unique<PeiBoot>(board_.machine(), peiBootConfigFor(board_.config(), std::move(base)));
}

MachineBoot::MachineBoot(EmulatedMachine &board)
    : MachineBoot(board, platformBootConfig(hearthPlatformDescription())) {}

MachineBoot::~MachineBoot() = default;

MachineBootResult MachineBoot::run() {
  Machine &machine = board_.machine();
  // The board's texts and clock may already hold earlier output and time, so their positions are
  // noted first and only what this boot adds is returned.
  size_t consoleStart = board_.consoleText().size();
  size_t reportStart = board_.reportText().size();
  uint64_t start = machine.clock().nowPicoseconds();
  MachineBootResult result;
  result.pei.steps = boot_->run();
  result.virtualPicoseconds = machine.clock().nowPicoseconds() - start;
  result.pei.hobs = boot_->foundation().hobs();
  result.pei.hobList = boot_->foundation().hobListBytes();
  for (const auto &[guid, interface] : boot_->foundation().installedPpis()) result.pei.ppis.push_back(guid);
  result.pei.database = boot_->liveDatabase();
  result.pei.console = board_.consoleText().substr(consoleStart);
  result.pei.report = board_.reportText().substr(reportStart);
  return result;
}

const PCD_ACCESS_PPI *MachineBoot::tokens() {
  return static_cast<const PCD_ACCESS_PPI *>(boot_->foundation().locatePpi(guidBytes(&kPcdAccessGuid)));
}

// The temporary boot is destroyed after run() returns; callers that need pei() or tokens() must
// keep their own MachineBoot.
MachineBootResult bootMachine(EmulatedMachine &board) { return MachineBoot(board).run(); }

}  // namespace hearth
