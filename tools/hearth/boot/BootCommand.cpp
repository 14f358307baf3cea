// `hearth boot`: options into a request, PEI in the IA32 runner, DXE here, the state kept around both.
#include "BootCommand.h"

#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>

#include "BootSettings.h"
#include "PeiProcess.h"
#include "common/Text.h"
#include "hearth/cli/CommandLine.h"
#include "hearth/format/HexText.h"
#include "hearth/format/MachineNames.h"
#include "hearth/format/ReportEncoding.h"
#include "hearth/report/MemoryPicture.h"
#include "hearth/report/ReportJson.h"
#include "hearth/report/Summary.h"
#include "hearth/report/Trace.h"
#include "imagetools/PlatformModules.h"

namespace hearth::cli {

namespace {

// The variable the setup form stores its choice in, with its 8-byte record of width and height.
std::optional<std::string> platformConfigText(const VariableStore &variables) {
  for (const Variable &v : variables.all()) {
    if (v.name == u"PlatformConfig") return cli::platformConfigText(v.data);
  }
  return std::nullopt;
}

std::string sevOptionName(SevState state) {
  switch (state) {
    case SevState::NoHypervisor:
      return "bare-metal";
    case SevState::Hypervisor:
      return "none";
    case SevState::Sev:
      return "sev";
    case SevState::SevEs:
      return "sev-es";
  }
  return "none";
}

}  // namespace

void addTsegOption(CLI::App &app, std::optional<uint16_t> &megabytes) {
  app.add_option("--tseg-mbytes", megabytes,
                 "q35: the extended TSEG size in MiB, QEMU's mch.extended-tseg-mbytes (default 16; 0 for none, as "
                 "machine types before it have)")
      ->check(CLI::Range(0, 4095));
}

uint16_t tsegMegabytes(const MachineOptions &options) {
  if (options.tsegMbytes && options.machine == "pc")
    throw std::invalid_argument("--tseg-mbytes is the Q35's: an i440FX machine has no TSEG");
  return options.tsegMbytes.value_or(MachineConfig{}.tsegMegabytes);
}

std::optional<std::vector<std::string>> peiModulesOption(const std::string &text) {
  if (text.empty()) return std::nullopt;
  if (text == "none") return std::vector<std::string>{};
  std::vector<std::string> modules = splitList(text);
  // The modules the platform's table puts between the platform module and the report module.
  const std::vector<std::string> known = platform::machineModules();
  for (const std::string &module : modules) {
    if (std::find(known.begin(), known.end(), module) == known.end()) {
      std::string names;
      for (const std::string &name : known) names += name + ", ";
      throw std::invalid_argument("unknown PEI module '" + module + "' (" + names + "or none)");
    }
  }
  return modules;
}

// As QEMU's -m reads a size: a number, with a fraction if need be, and a unit K, M, G or T in either case (M
// when none; "GiB" and "MiB" too), in whole MiB, since both worlds give the machine whole MiB.
uint64_t parseMemory(const std::string &text, uint64_t minimumBytes) {
  constexpr uint64_t kMiB = 1ULL << 20, kMaximum = 1ULL << 40;
  const std::string forms = "give a size from " + std::to_string(minimumBytes / kMiB) +
                            "M to 1T: a number and a unit K, M (the default), G or T, e.g. 4g, 3.5G or 2048M";
  size_t at = 0;
  uint64_t whole = 0, fraction = 0, fractionScale = 1;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    whole = std::min(whole * 10 + static_cast<uint64_t>(text[at] - '0'), kMaximum + 1);  // saturates: too large
  }
  bool digits = at > 0;
  if (at < text.size() && text[at] == '.') {
    // Six places are more than a whole MiB of a terabyte needs.
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && fractionScale < 1'000'000;
         ++at) {
      fraction = fraction * 10 + static_cast<uint64_t>(text[at] - '0');
      fractionScale *= 10;
      digits = true;
    }
  }
  std::string unit = text.substr(at);
  for (char &c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit.size() > 1 && (unit.substr(1) == "B" || unit.substr(1) == "IB")) unit.resize(1);
  const std::map<std::string, uint64_t> scales = {
      {"", kMiB}, {"K", 1ULL << 10}, {"M", kMiB}, {"G", 1ULL << 30}, {"T", kMaximum}};
  auto scale = scales.find(unit);
  if (!digits || scale == scales.end())
    throw std::invalid_argument("--memory '" + text + "' is not a memory size; " + forms);
  if (whole > kMaximum / scale->second)
    throw std::invalid_argument("--memory '" + text + "' is more than 1T; " + forms);
  uint64_t bytes = whole * scale->second + fraction * scale->second / fractionScale;
  if (fraction * scale->second % fractionScale != 0 || bytes % kMiB != 0) {
    throw std::invalid_argument("--memory '" + text + "' is not a whole number of MiB; " + forms);
  }
  if (bytes < minimumBytes || bytes > kMaximum) {
    throw std::invalid_argument("--memory '" + text + "' is out of range; " + forms);
  }
  return bytes;
}

void addBootOptions(CLI::App &app, BootOptions &o) {
  app.add_option("--machine", o.machine, "machine type: q35 or pc (i440FX)")->check(CLI::IsMember({"q35", "pc"}));
  app.add_option("--memory", o.memory, "memory size, 128M to 1T, as QEMU's -m takes it: e.g. 4g, 3.5G or 2048M");
  app.add_option("--tpm", o.tpm,
                 "TPM: none (window reads zeros), floating (all ones), tis, fifo, crb, crb-idle-bypass, no-grant")
      ->check(CLI::IsMember({"none", "floating", "tis", "fifo", "crb", "crb-idle-bypass", "no-grant"}));
  app.add_option("--gop", o.gop,
                 std::string("graphics: ") + kGopAdapterHelp +
                     "; 'late' is 'std'; 'none'; or a model's modes WxH,... (before SetupPanel) or 'late:WxH,...' "
                     "(after)");
  app.add_option("--sku", o.sku, "SKU HearthPlatform selects (passed to it through fw_cfg)");
  app.add_option("--default-store", o.defaultStore, "default store HearthPlatform writes (passed to it through fw_cfg)")
      ->check(CLI::Range(0, 0xFFFF));
  addTsegOption(app, o.tsegMbytes);
  app.add_option("--boot-mode", o.bootMode,
                 "boot mode: full, minimal, no-changes, diagnostics, defaults, s4, s5, "
                 "manufacturing, s2, s3, flash-update, recovery, or a number");
  app.add_option("--sev", o.sev, "memory encryption: none, sev, sev-es, bare-metal")
      ->check(CLI::IsMember({"none", "sev", "sev-es", "bare-metal"}));
  app.add_flag("--no-debugcon", o.noDebugConsole, "machine without the debug console at port 0x402");
  auto *platform =
      app.add_option("--platform", o.platformFile, "platform description (TOML) to build the database from")
          ->check(readableFile());
  auto *image = app.add_option("--pcd-image", o.pcdImageFile, "ready database image (from hearth pcd build)")
                    ->check(readableFile())
                    ->excludes(platform);
  app.add_flag("--unchecked", o.unchecked,
               "boot a --pcd-image that hearth pcd show finds unsound (to test the module itself)")
      ->needs(image);
  app.add_option("--modules", o.modules, "PEI modules to dispatch after TokenVault, comma separated, or none")
      ->check(notEmpty("modules (--modules none dispatches none)"));
  addStateOptions(app, o.stateDir, o.noWait, "state directory (default $HEARTH_STATE or ~/.local/state/hearth)");
}

BootRequest makeRequest(const BootOptions &o) {
  BootRequest request;
  MachineConfig &m = request.machine;
  m.type = o.machine == "pc" ? MachineType::Pc : MachineType::Q35;
  // The memory map and TSEG above it need this much; on QEMU, SEC refuses less itself.
  m.memoryBytes = parseMemory(o.memory, memory_map::kMinimumLowMemory);
  m.tpm = tpmModelFromName(o.tpm, &m.tpmGrant);
  m.debugConsole = !o.noDebugConsole;
  m.sev = sevStateFromName(o.sev);
  m.bootMode = bootModeFromName(o.bootMode);
  m.peiModules = peiModulesOption(o.modules);
  m.tsegMegabytes = tsegMegabytes(o);
  if (!o.platformFile.empty()) requireReadableFile("--platform", o.platformFile);
  if (!o.pcdImageFile.empty()) requireReadableFile("--pcd-image", o.pcdImageFile);
  request.platformFile = o.platformFile.empty() ? "" : std::filesystem::absolute(o.platformFile).string();
  request.pcdImageFile = o.pcdImageFile.empty() ? "" : std::filesystem::absolute(o.pcdImageFile).string();
  request.sku = o.sku;
  request.defaultStore = o.defaultStore;
  return request;
}

void checkBootOptions(const BootOptions &options) {
  (void)makeRequest(options);
  (void)parseGopOption(options.gop);
}

bool Boot::completed() const {
  return pei.value("completed", false) && dxe != nullptr && !dxe->halt() && !EFI_ERROR(dxe->status()) &&
         !dxe->displayHalt();
}

std::optional<std::string> Boot::haltText() const {
  for (const Json &module : pei["modules"]) {
    if (module["result"] == "faulted")
      return module["name"].get<std::string>() + " faulted: " + faultText(module["fault"]);
    if (module["result"] == "halted") {
      const Json &a = module["assertion"];
      auto shown = [](const Json &value) { return text::displayText(value.get<std::string>()); };
      return shown(module["name"]) + " halted: ASSERT " + shown(a["unit"]) + "(" +
             std::to_string(a["line"].get<uint64_t>()) + "): " + shown(a["expression"]);
    }
  }
  if (dxe != nullptr && dxe->halt()) {
    const AssertionReport &a = *dxe->halt();
    return "SetupPanel halted: ASSERT " + a.file + "(" + std::to_string(a.line) + "): " + a.expression;
  }
  if (dxe != nullptr && dxe->displayHalt()) {
    const AssertionReport &a = *dxe->displayHalt();
    return "BochsDisplayDxe halted: ASSERT " + a.file + "(" + std::to_string(a.line) + "): " + a.expression;
  }
  return std::nullopt;
}

std::unique_ptr<Boot> runBoot(const BootOptions &options, FlashVariableStore &variables,
                              const std::optional<TraceFilter> &trace) {
  auto boot = std::make_unique<Boot>();
  boot->request = makeRequest(options);
  if (!boot->request.pcdImageFile.empty() && !options.unchecked) {
    if (std::optional<std::string> reason = unsoundImage(bootConfigFor(boot->request))) {
      throw std::runtime_error(options.pcdImageFile + " is not a sound database image: " + *reason +
                               " (hearth pcd show lists them; --unchecked boots it all the same)");
    }
  }
  boot->request.trace = trace;
  boot->gop = parseGopOption(options.gop);
  boot->request.variableImage = variables.image();
  boot->pei = runPeiProcess(boot->request);
  // A halted PEI module hangs a real machine: DXE never starts.
  if (boot->pei.value("completed", false)) {
    boot->dxe = std::make_unique<DxePhase>(boot->request.machine, variables, boot->gop, unhex(boot->pei["hobList"]));
    std::vector<std::pair<uint8_t, uint32_t>> hostBridge;
    if (boot->pei.contains("chipset") && boot->pei["chipset"].contains("hostBridge")) {
      for (const auto &[offset, value] : boot->pei["chipset"]["hostBridge"].items())
        hostBridge.emplace_back(static_cast<uint8_t>(std::stoul(offset, nullptr, 16)), value.get<uint32_t>());
    }
    boot->dxe->continueHostBridge(hostBridge);
    // DXE's machine starts its clock afresh; its accesses are shown after PEI's, in the boot's time.
    if (trace) boot->dxe->traceAccesses(*trace, boot->pei["trace"]["endNanoseconds"].get<uint64_t>() * 1000);
    boot->dxe->run();
  }
  return boot;
}

Json bootReport(Boot &boot, const VariableStore &variables, const BootOptions &options) {
  const MachineConfig &m = boot.request.machine;
  Json machine = {{"type", machineTypeName(m.type)},
                  {"memoryBytes", hexString(m.memoryBytes)},
                  {"tpm", tpmOptionName(m.tpm, m.tpmGrant)},
                  {"debugConsole", m.debugConsole},
                  {"sev", sevOptionName(m.sev)},
                  {"bootMode", bootModeName(m.bootMode)},
                  {"peiModules", m.dispatchedModules()}};
  Json report = {{"formatVersion", kReportFormatVersion},
                 {"completed", boot.completed()},
                 {"configuration", bootOptionsJson(options)},
                 {"machine", machine}};
  std::optional<std::string> halt = boot.haltText();
  report["halt"] = halt ? Json(*halt) : Json(nullptr);
  report["console"] = boot.pei["console"].get<std::string>() + (boot.dxe ? boot.dxe->console() : std::string());
  report["pei"] = boot.pei;
  report["pei"].erase("console");
  report["dxe"] = boot.dxe ? boot.dxe->report() : Json(nullptr);
  report["variables"] = variablesToJson(variables);
  std::optional<std::string> config = platformConfigText(variables);
  report["platformConfig"] = config ? Json(*config) : Json(nullptr);
  if (boot.request.trace) {
    Json trace = report["pei"].contains("trace") ? report["pei"]["trace"]["records"] : Json::array();
    uint64_t dropped = report["pei"].contains("trace") ? report["pei"]["trace"]["dropped"].get<uint64_t>() : 0;
    report["pei"].erase("trace");
    if (boot.dxe && boot.dxe->trace()) {
      // DXE keeps what PEI's records left of the limit.
      for (Json &record : traceJson(boot.dxe->trace()->records(), "dxe")) {
        if (boot.request.trace->limit != 0 && trace.size() >= boot.request.trace->limit) {
          ++dropped;
        } else {
          trace.push_back(std::move(record));
        }
      }
      dropped += boot.dxe->trace()->dropped();
    }
    report["trace"] = trace;
    report["traceDropped"] = dropped;
  }
  return report;
}

void addBootViewOptions(CLI::App &app, BootViews &v) {
  app.add_flag("--trace", v.trace, "show every access each module made to the machine, in order");
  app.add_option("--trace-module", v.traceModules, "trace only these modules, comma separated (implies --trace)");
  app.add_option("--trace-kind", v.traceKinds,
                 "trace only these kinds: port, mmio, pci, cpuid, msr, flag (implies --trace)");
  app.add_option("--trace-range", v.traceRange,
                 "trace only addresses FIRST-LAST (ports, physical addresses, PCI registers, CPUID leaves, MSRs; "
                 "implies --trace)");
  app.add_option("--trace-limit", v.traceLimit,
                 "keep at most N accesses in the trace (default 200000, 0 for all; implies --trace)");
  app.add_flag("--map", v.map, "draw the physical memory map the boot leaves");
  CLI::Option *from = app.add_option("--from", v.from, "boot the configuration of a report of hearth boot --json");
  // The report's configuration is a whole one: the machine's options cannot be mixed into it.
  for (const char *name : {"--machine", "--memory", "--tpm", "--gop", "--sku", "--default-store", "--tseg-mbytes",
                           "--boot-mode", "--sev", "--no-debugcon", "--platform", "--pcd-image", "--modules"}) {
    if (CLI::Option *option = app.get_option_no_throw(name)) from->excludes(option);
  }
}

int runBootCommand(const BootOptions &given, bool json, const BootViews &views) {
  BootOptions options = given;
  if (!views.from.empty()) {
    options = bootOptionsFromReport(views.from);
    options.stateDir = given.stateDir;
    options.noWait = given.noWait;
  }
  std::optional<TraceFilter> trace;
  bool limited = views.traceLimit != TraceFilter::kDefaultLimit;
  if (views.trace || limited || !views.traceModules.empty() || !views.traceKinds.empty() || !views.traceRange.empty()) {
    trace = parseTraceFilter(views.traceModules, views.traceKinds, views.traceRange, views.traceLimit);
  }
  checkBootOptions(options);
  StateDirectory state(StateDirectory::chosen(options.stateDir), lockPolicy(options.noWait));
  FlashVariableStore variables(state.loadImage());
  // What the firmware's reader finds in VARS.fd as the boot starts, as the PEI and DXE cores log it on QEMU.
  std::vector<std::string> findings = variables.findings();
  std::unique_ptr<Boot> boot = runBoot(options, variables, trace);
  state.save(variables.image());
  Json report = bootReport(*boot, variables.variables(), options);
  if (!findings.empty()) report["variableStoreFindings"] = findings;
  if (json) {
    std::cout << dumpReport(report, 2) << "\n";
  } else if (trace) {
    // The trace replaces the console: the console's own bytes are in it, as writes to its port.
    std::cout << formatTrace(report["trace"], report["traceDropped"].get<uint64_t>());
    if (views.map) std::cout << "\n" << formatMemoryPicture(report);
  } else if (views.map) {
    std::cout << formatMemoryPicture(report);
  } else {
    std::string console = report["console"].get<std::string>();
    std::string text;
    for (char c : console) {
      if (c != '\r') text.push_back(c);  // the console speaks CR LF; a terminal wants LF
    }
    std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n") << "\n" << formatSummary(report);
  }
  if (std::optional<std::string> halt = boot->haltText()) {
    std::cerr << "hearth: " << *halt << "\n";
    return kExitHalted;
  }
  return boot->completed() ? kExitOk : kExitError;
}

}  // namespace hearth::cli
