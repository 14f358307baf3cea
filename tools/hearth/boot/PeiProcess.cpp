// The PEI phase runs in a 32-bit process, as PEI runs on an IA32 processor; this side feeds it and reads back.
#include "PeiProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "BootSettings.h"
#include "hearth/format/ReportEncoding.h"
#include "hearth/process/ChildProcess.h"
#include "hearth/report/ReportJson.h"

#ifndef HEARTH_PEI_RUNNER_DEFAULT
#define HEARTH_PEI_RUNNER_DEFAULT "hearth-pei"
#endif

namespace hearth::cli {

namespace {

// A module's fault ended the runner: the modules that returned before it, the one that faulted, and of the
// machine's state only what the host knows without a report (the image's own tokens).
Json faultedPei(const Json &line, const BootRequest &request) {
  Json modules = Json::array();
  for (const Json &run : line.value("modules", Json::array())) {
    uint64_t status = run["status"].get<uint64_t>();
    modules.push_back({{"name", run["name"]},
                       {"result", (status & 0x80000000u) != 0 ? "failed" : "returned"},
                       {"status", statusText(status, true)}});
  }
  Json fault = line.at("fault");
  std::string module = fault.value("module", "");
  fault.erase("module");
  modules.push_back({{"name", module.empty() ? "(no module)" : module}, {"result", "faulted"}, {"fault", fault}});
  PeiBootConfig config = bootConfigFor(request);
  Json report = {{"completed", false}, {"console", ""}, {"modules", modules}};
  Json state = peiStateJson(PeiReportData{}, config.databaseImage, config.vpdRegion);
  for (auto &[key, value] : state.items()) report[key] = value;
  report["virtualNanoseconds"] = 0;
  return report;
}

}  // namespace

std::filesystem::path peiRunnerPath() {
  if (const char *path = std::getenv("HEARTH_PEI_RUNNER"); path != nullptr && *path != '\0') return path;
  return HEARTH_PEI_RUNNER_DEFAULT;
}

Json runPeiProcess(const BootRequest &request) {
  std::filesystem::path runner = peiRunnerPath();
  if (access(runner.c_str(), X_OK) != 0) {
    throw std::runtime_error("the PEI runner " + runner.string() + " is not built (scripts/build.sh builds it)");
  }
  // The runner reads the whole request before it writes anything; its own complaints go to our stderr.
  ProcessRun run = runProcess(
      {runner.string()}, RunSetup{.input = dumpReport(toJson(request)), .captureErrors = false, .searchPath = false});
  const std::string &output = run.out;
  int status = run.waitStatus;

  // A fault's line, then the console as it stood, if the runner got as far as writing it (reading the console
  // may fault again, which ends the runner by the signal).
  size_t end = output.find('\n');
  Json line = output.rfind("{\"fault\":", 0) == 0 && end != std::string::npos
                  ? Json::parse(output.substr(0, end), nullptr, false)
                  : Json();
  if (line.is_object() && line.contains("fault")) {
    Json report = faultedPei(line, request);
    Json console = Json::parse(output.substr(end + 1), nullptr, false);
    if (console.is_object() && console.contains("console")) report["console"] = decodeReport(console)["console"];
    return report;
  }
  Json report = decodeReport(Json::parse(output, nullptr, false));
  if (report.is_discarded() || !report.is_object()) {
    std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                strsignal(WTERMSIG(status)) + ")"
                                          : "ended with exit status " + std::to_string(WEXITSTATUS(status));
    throw std::runtime_error("the PEI runner " + how + " without a report");
  }
  if (report.contains("error")) throw std::runtime_error(report["error"].get<std::string>());
  return report;
}

}  // namespace hearth::cli
