// Runs the PEI phase for the hearth command: the settings go in through fw_cfg, the state comes back through the
// report channel and its reader, as it would from QEMU.
#include "PeiReport.h"

#include "BootSettings.h"
#include "ReportWriter.h"
#include "hearth/report/ReportJson.h"
#include "hearth/report/ReportReader.h"
#include "hearth/report/Trace.h"
#include "machine/EmulatedMachine.h"
#include "machine/MachineBoot.h"
#include "pei/FaultReport.h"

namespace hearth::cli {

namespace {

Json moduleJson(const ModuleRun &run) {
  Json json = {{"name", run.name}};
  if (run.halt) {
    json["result"] = "halted";
    json["assertion"] = {{"unit", run.halt->file}, {"line", run.halt->line}, {"expression", run.halt->expression}};
  } else {
    json["result"] = EFI_ERROR(run.status) ? "failed" : "returned";
    json["status"] = statusText(run.status);
  }
  return json;
}

// A halted module hangs the machine before the end of PEI, so the report module never writes. Here the host is
// the debugger at the halt: it runs the report module's own writer on the stopped machine.
std::string reportAfterHalt(EmulatedMachine &board, MachineBoot &boot) {
  DebugConsole *channel = board.reportConsole();
  channel->clear();
  try {
    HearthReportWrite(boot.pei().foundation().services());
  } catch (const ModuleHalted &) {
    // A service the writer called halted as well; what the channel holds is refused below.
  }
  return channel->text();
}

}  // namespace

Json runPeiPhase(const BootRequest &request) {
  PeiBootConfig config = bootConfigFor(request);
  const std::vector<uint8_t> image = config.databaseImage;
  const std::vector<uint8_t> vpd = config.vpdRegion;
  // The settings reach HearthPlatform as the files `hearth qemu` hands QEMU, not through the boot configuration.
  MachineConfig machine = request.machine;
  for (auto &[name, data] : bootSettingsFiles(request)) machine.fwCfgFiles.push_back({name, data});
  machine.reportConsole = true;
  config.sku.reset();
  config.defaultStore.reset();

  EmulatedMachine board(machine);
  board.makeCurrent();
  // A report needs the machine's state, not the record of every access: 25000 TPM polls with their timer
  // reads would make that record millions of entries long.
  board.machine().setRecording(false);
  std::optional<AccessTrace> trace;
  if (request.trace) {
    trace.emplace(board, *request.trace);
    board.machine().setObserver([&trace](const Access &access) { trace->observe(access); });
  }
  MachineBoot boot(board, std::move(config));
  fault::watchConsole(board.console() != nullptr ? &board.console()->text() : nullptr);
  MachineBootResult result = boot.run();
  fault::watchConsole(nullptr);
  board.machine().setObserver(nullptr);
  const PeiBootResult &pei = result.pei;

  Json modules = Json::array();
  for (const ModuleRun &run : pei.steps) modules.push_back(moduleJson(run));
  // A boot whose report module could not wait for the end of PEI, or whose end of PEI failed, completes without a
  // report: its state is read as after a halt, by the report module's writer on the stopped machine.
  bool reported = result.completed() && !pei.report.empty();
  std::string channel = reported ? pei.report : reportAfterHalt(board, boot);
  PeiReportData state;
  try {
    state = readReport(channel);
  } catch (const ReportError &error) {
    // After a halt the machine may be past reading; a report the module wrote itself always reads.
    if (reported) throw std::runtime_error(std::string("the report channel: ") + error.what());
  }

  Json report = {{"completed", pei.completed()}, {"console", pei.console}, {"modules", modules}};
  Json machineState = peiStateJson(state, image, vpd);
  for (auto &[key, value] : machineState.items()) report[key] = value;
  report["virtualNanoseconds"] = result.virtualPicoseconds / 1000;
  // The machine's clock at the end, which DXE's accesses are counted on from: the foundation read the variable store
  // before the boot's own time began.
  if (trace) {
    report["trace"] = {{"records", traceJson(trace->records(), "pei")},
                       {"dropped", trace->dropped()},
                       {"endNanoseconds", board.machine().clock().nowPicoseconds() / 1000}};
  }
  return report;
}

}  // namespace hearth::cli
