// `hearth boot` and what `hearth setup` shares with it: the options, the two phases and the combined report.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BootRequest.h"
#include "DxePhase.h"
#include "hearth/cli/MachineOptions.h"
#include "state/StateDirectory.h"

namespace hearth::cli {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;   // bad options, unreadable files, a damaged state
constexpr int kExitHalted = 2;  // a module stopped on a failed assertion

// The machine, and what only the host world takes: the boot mode, SEV and the platform database.
struct BootOptions : MachineOptions {
  std::string bootMode = "full";
  std::string sev = "none";
  std::string platformFile;
  std::string pcdImageFile;
  bool unchecked = false;  // boot a --pcd-image that the inspector finds unsound
};

void addBootOptions(CLI::App &app, BootOptions &options);

// What `hearth boot` shows besides the console and the summary, and where its configuration comes from.
struct BootViews {
  bool trace = false;
  std::string traceModules, traceKinds, traceRange;  // any of them asks for the trace too
  uint64_t traceLimit = TraceFilter::kDefaultLimit;
  bool map = false;
  std::string from;  // a report of `hearth boot --json` whose configuration the boot takes
};
void addBootViewOptions(CLI::App &app, BootViews &views);

// The options as a report carries them ("configuration"), and back; a report's configuration is a whole one.
Json bootOptionsJson(const BootOptions &options);
BootOptions bootOptionsFromJson(const Json &configuration);
// The configuration of a report file; throws naming the file and what is wrong with it.
BootOptions bootOptionsFromReport(const std::string &path);

// Builds the request; throws std::invalid_argument naming the bad option.
BootRequest makeRequest(const BootOptions &options);
// Throws as makeRequest does for any bad option, graphics included: a run checks them before it takes the state.
void checkBootOptions(const BootOptions &options);

// A boot in progress: the PEI report, and the DXE phase when PEI completed.
struct Boot {
  BootRequest request;
  GopOption gop;
  Json pei;
  std::unique_ptr<DxePhase> dxe;
  bool completed() const;
  std::optional<std::string> haltText() const;  // "Module halted: ASSERT unit(line): expression"
};

// Runs PEI in the IA32 runner on the store (flash unit 1, a state's VARS.fd), then DXE here over the same unit,
// which the boot writes as the firmware does; the caller saves its image to the state afterwards.
std::unique_ptr<Boot> runBoot(const BootOptions &options, FlashVariableStore &variables,
                              const std::optional<TraceFilter> &trace = std::nullopt);

Json bootReport(Boot &boot, const VariableStore &variables, const BootOptions &options);

int runBootCommand(const BootOptions &options, bool json, const BootViews &views = {});

// --memory as QEMU's -m takes it (4g, 3.5G, 2048M; MiB when no unit), from minimumBytes to 1 TiB in whole MiB;
// throws std::invalid_argument giving the accepted range and forms.
uint64_t parseMemory(const std::string &text, uint64_t minimumBytes);
// --tseg-mbytes, the Q35's extended TSEG size as QEMU's mch.extended-tseg-mbytes sets it, for both commands; and
// the size a machine of the options has (throws std::invalid_argument for one given to an i440FX machine).
void addTsegOption(CLI::App &app, std::optional<uint16_t> &megabytes);
uint16_t tsegMegabytes(const MachineOptions &options);
// --modules: absent (empty text) for the machine type's own list, empty for "none", else the listed modules.
std::optional<std::vector<std::string>> peiModulesOption(const std::string &text);

}  // namespace hearth::cli
