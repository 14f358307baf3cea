// `hearth qemu`: options into a flash image and a QEMU command line, the run, and the report of what it showed.
#include "QemuCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "BootCommand.h"
#include "QemuRun.h"
#include "BootSettings.h"
#include "ReportJson.h"
#include "ReportReader.h"
#include "flash/FlashImage.h"
#include "machine/MachineConfig.h"
#include "machine/MemoryMap.h"
#include "state/StateDirectory.h"

#ifndef HEARTH_FIRMWARE_BUILD_DEFAULT
// Used only when the build does not define the macro. It is a relative path, so it resolves
// against the working directory the tool is started in.
#define HEARTH_FIRMWARE_BUILD_DEFAULT "build/firmware"
#endif
#ifndef HEARTH_SOURCE_DIR
#define HEARTH_SOURCE_DIR "."
#endif

namespace hearth::cli {

namespace {

// QEMU's exit status after the firmware wrote v to the power-off device: (v << 1) | 1.
constexpr int kExitPeiDone = (memory_map::kDebugExitPeiDone << 1) | 1;
// The low bit is set in these statuses, so none of them can be 0, the status QEMU gives when
// -no-reboot ends it at a reset.
constexpr int kExitFoundationFailed = (memory_map::kDebugExitFoundationFailed << 1) | 1;
constexpr int kExitDxeDone = (memory_map::kDebugExitDxeDone << 1) | 1;

// Falls back to the machine type's default list when the option parser returns no list.
// runQemuBoot uses the result both to build the flash image and to fill the report's peiModules.
std::vector<std::string> moduleList(const QemuOptions &o, MachineType type) {
  return peiModulesOption(o.modules).value_or(defaultPeiModules(type));
}

// Drops every carriage return, not only those before a line feed. The log parsers below match
// whole lines, and a '\r' left at the end would make their patterns fail.
std::string withoutCarriageReturns(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// The stages as the foundation's log tells them (PeiCoreEntry.cpp describes its lines).
Json stagesFromLog(const std::string &log, Json &memory) {
  // The patterns are static, so they are compiled once per process. They go through regex_match,
  // so a line with any extra text is skipped instead of half read, and they accept upper-case hex
  // digits only.
  static const std::regex ram(
      R"(^SEC: RAM below 4 GiB 0x([0-9A-F]+), above 4 GiB 0x([0-9A-F]+):0x([0-9A-F]+) \((.*)\)$)");
  static const std::regex sec(
      R"(^SEC: PEI core at 0x([0-9A-F]+), entry 0x([0-9A-F]+), deepest stack 0x([0-9A-F]+) bytes$)");
  static const std::regex ready(R"(^PeiCore: PeiCore ready, deepest stack 0x([0-9A-F]+) bytes$)");
  static const std::regex loaded(R"(^PeiCore: (\S+) at 0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\), entry 0x([0-9A-F]+)$)");
  static const std::regex starts(R"(^PeiCore: (\S+) starts$)");
  static const std::regex returned(R"(^PeiCore: (\S+) returned (.+), deepest stack 0x([0-9A-F]+) bytes$)");
  static const std::regex refused(R"(^PeiCore: (\S+) does not load: (.+)$)");
  auto number = [](const std::ssub_match &match) { return std::stoull(match.str(), nullptr, 16); };
  Json stages = Json::array();
  std::stringstream lines(withoutCarriageReturns(log));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, ram)) {
      // The size above 4 GiB arrives as two 32-bit halves, high half first. For "0x1:0x80000000"
      // this gives 1 << 32 | 0x80000000 = 0x180000000, which is 6 GiB. Without this line in the
      // log, memory keeps the value the caller gave it.
      memory = {{"source", m[4].str()}, {"lowBytes", number(m[1])}, {"highBytes", number(m[2]) << 32 | number(m[3])}};
    } else if (std::regex_match(line, m, sec)) {
      // One log line yields two stages. SEC has finished by the time it is printed, so its entry
      // is complete, and its stack depth is the third number. PeiCore gets its own stack depth
      // later, from its ready line.
      stages.push_back({{"name", "SEC"},
                        {"result", "handed over"},
                        {"imageBase", memory_map::kSecBase},
                        {"stackBytes", number(m[3])}});
      stages.push_back(
          {{"name", "PeiCore"}, {"result", "loaded"}, {"imageBase", number(m[1])}, {"entry", number(m[2])}});
    } else if (std::regex_match(line, m, ready)) {
      // The ready line names no stage to look up, so it is applied to the newest entry. That is
      // PeiCore as long as no module line came between the SEC line and this one. With no entry
      // yet, the line is dropped.
      if (!stages.empty()) {
        stages.back()["result"] = "ready";
        stages.back()["stackBytes"] = number(m[1]);
      }
    } else if (std::regex_match(line, m, loaded)) {
      // "running" is provisional: a later "returned" line replaces it, and runQemuBoot turns one
      // that is still running at an assertion into "halted". If the boot times out, the entry
      // stays "running".
      stages.push_back({{"name", m[1].str()},
                        {"result", "running"},
                        {"imageBase", number(m[2])},
                        {"imageSize", number(m[3])},
                        {"entry", number(m[4])}});
    } else if (std::regex_match(line, m, starts)) {
      // This line carries no addresses, so the entry has no imageBase, imageSize or entry. Readers
      // of the stages must treat those keys as optional.
      stages.push_back({{"name", m[1].str()}, {"result", "running"}});
    } else if (std::regex_match(line, m, returned)) {
      // Searches from the newest entry back, so a return closes the latest stage of that name that
      // is still running. The index is unsigned: it is tested before it is decremented, so the
      // body sees size - 1 down to 0 and an empty list runs no pass.
      for (size_t i = stages.size(); i-- > 0;) {
        if (stages[i]["name"] == m[1].str() && stages[i]["result"] == "running") {
          // rfind with position 0 is a prefix test, so a status that begins with "Warning" counts
          // as returned, just as "Success" does. Any other text makes the stage "failed", and the
          // exact wording is kept in status.
          stages[i]["result"] = m[2].str() == "Success" || m[2].str().rfind("Warning", 0) == 0 ? "returned" : "failed";
          stages[i]["status"] = m[2].str();
          stages[i]["stackBytes"] = number(m[3]);
          break;
        }
      }
    } else if (std::regex_match(line, m, refused)) {
      // A module that does not load never runs, so it gets a finished entry with the reason as its
      // status. A later search for a running stage passes over it.
      stages.push_back({{"name", m[1].str()}, {"result", "not loaded"}, {"status", m[2].str()}});
    }
  }
  return stages;
}

// "ASSERT unit(line): expression" into its parts.
Json assertionJson(const std::string &line) {
  std::string text = line.substr(7);
  size_t close = text.find("): ");
  // Looks backwards from the first "): ", so parentheses earlier in the unit or later in the
  // expression do not move the split.
  size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
  if (open == std::string::npos) return {{"unit", text}, {"line", 0}, {"expression", ""}};
  return {{"unit", text.substr(0, open)},
          {"line", std::stoull(text.substr(open + 1, close - open - 1))},
          {"expression", text.substr(close + 3)}};
}

// The PEI phase as `hearth boot --json` reports it: the modules' results from the stages, the machine's state from
// the report channel through the same reader the host world's reports go through. A halted machine writes no
// report, so its state is absent.
Json peiJson(const Json &report, const std::string &channel, const PeiBootConfig &config) {
  // Reads stages, completed and console from the report, so runQemuBoot must fill those in before
  // it calls this.
  Json modules = Json::array();
  for (const Json &stage : report["stages"]) {
    std::string name = stage["name"].get<std::string>();
    // SEC and the PEI core are stages of the run but not PEI modules, so the module list leaves
    // them out.
    if (name == "SEC" || name == "PeiCore") continue;
    Json module = {{"name", name}, {"result", stage["result"]}};
    for (const char *key : {"status", "assertion"}) {
      // Only keys the stage has are copied: a stage that is still running has no status, and only
      // a halted one has an assertion.
      if (stage.contains(key)) module[key] = stage[key];
    }
    modules.push_back(module);
  }
  Json pei = {{"completed", report["completed"]}, {"console", report["console"]}, {"modules", modules}};
  if (channel.empty()) return pei;
  Json state = peiStateJson(readReport(channel), config.databaseImage, config.vpdRegion);
  // The machine state is merged into the top level of the object, so a state key with the same
  // name as one set above replaces it.
  for (auto &[key, value] : state.items()) pei[key] = value;
  return pei;
}

// What the PEI core's variable service answered, as its log lines tell it.
Json variableStoreFromLog(const std::string &log) {
  // The sequence and the record size are printed in hex without padding to a fixed width, hence
  // the open-ended digit groups and the base 16 conversions below.
  static const std::regex store(
      R"(^PeiCore: variable store (in flash|empty), sequence 0x([0-9A-F]+), 0x([0-9A-F]+) bytes of records$)");
  // The name group is greedy, so a variable name may itself hold commas or spaces. The last ",
  // 0x... bytes (...)" on the line ends it.
  static const std::regex variable(R"(^PeiCore: variable ([0-9A-Fa-f-]{36}) (.*), 0x([0-9A-F]+) bytes \((.+)\)$)");
  // Stays null when the log has no store line, which lets a reader tell "nothing was said about a
  // store" from a store with an empty variable list.
  Json result = nullptr;
  std::stringstream lines(withoutCarriageReturns(log));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, store)) {
      // Starts a fresh object, so if the log has more than one store line the last one counts,
      // with only the variable lines that follow it.
      result = {{"inFlash", m[1].str() == "in flash"},
                {"sequence", std::stoull(m[2].str(), nullptr, 16)},
                {"recordBytes", std::stoull(m[3].str(), nullptr, 16)},
                {"variables", Json::array()}};
    } else if (std::regex_match(line, m, variable) && !result.is_null()) {
      // Variable lines are attached to the store line before them. Those that come earlier are
      // ignored, because result is still null and has no list to extend.
      result["variables"].push_back({{"vendor", m[1].str()},
                                     {"name", m[2].str()},
                                     {"bytes", std::stoull(m[3].str(), nullptr, 16)},
                                     {"status", m[4].str()}});
    }
  }
  return result;
}

// The hand-off to DXE and what the DXE core found in it, as their log lines tell it (PeiCore/DxeHandOff.cpp and
// DxeCore/DxeCoreEntry.cpp describe them). `reached` once the DXE core has read the HOB list.
Json dxeFromLog(const std::string &log) {
  static const std::regex core(R"(^PeiCore: DXE core at 0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\), entry 0x([0-9A-F]+)$)");
  static const std::regex layout(
      R"(^PeiCore: DXE stack 0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\), processor tables 0x([0-9A-F]+) \(0x([0-9A-F]+) )"
      R"(bytes\), identity map to 0x([0-9A-F]+), free 0x([0-9A-F]+)-0x([0-9A-F]+)$)");
  static const std::regex afterPei(R"(^PeiCore: (.+), power off after PEI$)");
  static const std::regex handed(
      R"(^DxeCore: HOB list at 0x([0-9A-F]+), ([0-9]+) HOBs, memory 0x([0-9A-F]+)-0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\)$)");
  // Group 3 is the whole description. Group 4 is set only for "module <GUID>" and group 5 only for
  // a bare GUID, so which of them matched tells the kind. Group 6, the memory type, is decimal,
  // unlike the addresses.
  static const std::regex allocation(
      R"(^DxeCore: allocation 0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\) (stack|processor tables|module ([0-9A-F-]{36})|)"
      R"(([0-9A-F-]{36})), type ([0-9]+)$)");
  static const std::regex complete(R"(^DxeCore: DXE complete, power off$)");
  // Takes any DxeCore line with a second ": " in it. It is the loosest pattern, so it is tried
  // last and the specific ones get the first claim on a line.
  static const std::regex failed(R"(^DxeCore: (.+): (.+)$)");
  auto number = [](const std::ssub_match &match) { return std::stoull(match.str(), nullptr, 16); };
  // These keys exist even when the log never mentions DXE. The others, such as core, stack, memory
  // and failure, appear only once their line has been seen, so readers must check for them.
  Json dxe = {{"reached", false}, {"completed", false}, {"allocations", Json::array()}};
  std::stringstream lines(withoutCarriageReturns(log));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, core)) {
      dxe["core"] = {{"imageBase", number(m[1])}, {"imageSize", number(m[2])}, {"entry", number(m[3])}};
    } else if (std::regex_match(line, m, layout)) {
      dxe["stack"] = {{"base", number(m[1])}, {"bytes", number(m[2])}};
      dxe["processorTables"] = {{"base", number(m[3])}, {"bytes", number(m[4])}};
      // The free range at the end of the layout line must match too, but it is not stored.
      dxe["identityMapTop"] = number(m[5]);
    } else if (std::regex_match(line, m, afterPei)) {
      dxe["endedAfterPei"] = m[1].str();
    } else if (std::regex_match(line, m, handed)) {
      dxe["reached"] = true;
      dxe["hobList"] = number(m[1]);
      // The HOB count is printed in decimal, so it is not put through number(), which would read
      // "20" as 32.
      dxe["hobCount"] = std::stoull(m[2].str());
      dxe["memory"] = {{"base", number(m[3])}, {"end", number(m[4])}, {"bytes", number(m[5])}};
    } else if (std::regex_match(line, m, allocation)) {
      std::string what = m[3].str();
      Json entry = {{"base", number(m[1])}, {"bytes", number(m[2])}, {"memoryType", std::stoull(m[6].str())}};
      if (m[4].matched) {
        entry["kind"] = "module";
        entry["name"] = m[4].str();
      } else if (m[5].matched) {
        entry["kind"] = "other";
        entry["name"] = m[5].str();
      } else {
        // Neither GUID group matched, so the description is "stack" or "processor tables" and
        // serves as the kind itself. Such an entry has no name.
        entry["kind"] = what;
      }
      dxe["allocations"].push_back(entry);
    } else if (std::regex_match(line, m, complete)) {
      dxe["completed"] = true;
    } else if (std::regex_match(line, m, failed)) {
      // The greedy first group splits at the last ": ", but joining the halves again restores the
      // full text after "DxeCore: ". If there are several such lines, the last one is kept.
      dxe["failure"] = m[1].str() + ": " + m[2].str();
    }
  }
  return dxe;
}

// Builds the fixed part of the command line. runQemu appends the debug console, report and log
// devices, because it creates the channels they write to.
std::vector<std::string> qemuCommandLine(const QemuOptions &o, const MachineConfig &machine,
                                         const std::filesystem::path &flash, const SoftwareTpm *tpm,
                                         const std::map<std::string, std::filesystem::path> &settings) {
  // A debugging session runs the 32-bit emulator: the same machines, and gdb then sees the 32-bit processor the
  // firmware runs on rather than the 64-bit one's registers.
  const char *chosen = std::getenv("HEARTH_QEMU");
  // HEARTH_QEMU wins even in a debugging session, and an empty value counts as unset. A bare name
  // is looked up in PATH when the process is spawned.
  std::string emulator = chosen != nullptr && *chosen != '\0' ? chosen
                         : o.gdb                              ? "qemu-system-i386"
                                                              : "qemu-system-x86_64";
  // QEMU gets the size in whole MiB: 2 GiB is 2147483648 >> 20 = 2048, passed as "2048M".
  std::vector<std::string> argv = {emulator, "-machine", machineTypeName(machine.type), "-m",
                                   std::to_string(machine.memoryBytes >> 20) + "M"};
  // Nothing runs but our flash: no default devices, display or network, and not the APIC's option ROM either.
  argv.insert(argv.end(), {"-nodefaults", "-no-user-config", "-display", "none", "-nic", "none", "-global",
                           "apic-common.vapic=off"});
  // A fault with no handler resets the machine; QEMU then ends instead.
  argv.push_back("-no-reboot");
  // The firmware flash is read-only, so the guest cannot alter the image. The variable store in
  // unit 1 carries no such flag, so what the firmware writes there lands in the file.
  argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,unit=0,file=" + flash.string() + ",readonly=on"});
  // The variable store: QEMU maps unit 1 right below unit 0, where the PEI core looks for it.
  if (!o.variables.empty())
    argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,unit=1,file=" + o.variables});
  // A guest write to this port ends QEMU with the status that the kExit constants above are
  // computed from. The port must stay the one the firmware writes to.
  argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  if (tpm != nullptr) {
    // The chardev joins QEMU to the socket swtpm already listens on, the tpmdev wraps it, and the
    // device is what the guest sees. The ids tpmsocket and tpm0 link the three.
    argv.insert(argv.end(), {"-chardev", "socket,id=tpmsocket,path=" + tpm->socket().string(), "-tpmdev",
                             "emulator,id=tpm0,chardev=tpmsocket", "-device",
                             std::string(o.tpm == "tis" ? "tpm-tis" : "tpm-crb") + ",tpmdev=tpm0"});
  }
  for (const auto &[name, file] : settings)
    argv.insert(argv.end(), {"-fw_cfg", "name=" + name + ",file=" + file.string()});
  // -S keeps the processor stopped before its first instruction until gdb continues it, so
  // breakpoints can be set in the earliest code.
  if (o.gdb) argv.insert(argv.end(), {"-gdb", "tcp::" + std::to_string(o.gdbPort), "-S"});
  return argv;
}

}  // namespace

// An empty HEARTH_FIRMWARE_BUILD is treated like an unset one, so clearing the variable brings
// back the built-in default.
std::filesystem::path firmwareBuildDir() {
  if (const char *dir = std::getenv("HEARTH_FIRMWARE_BUILD"); dir != nullptr && *dir != '\0') return dir;
  return HEARTH_FIRMWARE_BUILD_DEFAULT;
}

// CLI11 stores into the fields of o while it parses, and the timeout callback holds a reference to
// o. The options object must therefore outlive the parse.
void addQemuOptions(CLI::App &app, QemuOptions &o) {
  app.add_option("--machine", o.machine, "machine type: q35 or pc (i440FX)")->check(CLI::IsMember({"q35", "pc"}));
  app.add_option("--memory", o.memory, "memory size, e.g. 2G or 512M");
  app.add_option("--tpm", o.tpm, "TPM: none, tis or crb (swtpm behind QEMU's TPM device)")
      ->check(CLI::IsMember({"none", "tis", "crb"}));
  app.add_option("--sku", o.sku, "SKU the platform module selects");
  app.add_option("--default-store", o.defaultStore, "default store the platform module writes");
  app.add_flag("--no-debugcon", o.noDebugConsole, "machine without the debug console at port 0x402");
  app.add_option("--modules", o.modules,
                 "PEI modules between the platform and report modules, comma separated, or none");
  // The callback records that the user gave a value, which the number alone cannot show: an
  // explicit 30 equals the default. runQemuBoot needs the difference for gdb sessions.
  app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for the boot to end (default 30)")
      ->check(CLI::PositiveNumber)
      ->each([&o](const std::string &) { o.timeoutGiven = true; });
  // The option is kept in a variable so that --state can exclude it: both name the image for flash
  // unit 1, and only one can be mapped there.
  CLI::Option *vars = app.add_option("--vars", o.variables, "a variable store image (VARS.fd) for flash unit 1")
                          ->check(CLI::ExistingFile);
  app.add_option("--state", o.state,
                 "state directory whose VARS.fd (made from its variables at first use) is flash unit 1")
      ->excludes(vars);
  app.add_flag("--gdb", o.gdb, "start QEMU halted at the reset vector with its gdb stub, and write a gdb script");
  app.add_option("--gdb-port", o.gdbPort, "TCP port of the gdb stub (default 1234)");
}

Json runQemuBoot(const QemuOptions &o) {
  MachineConfig machine;
  machine.type = o.machine == "pc" ? MachineType::Pc : MachineType::Q35;
  machine.memoryBytes = parseMemory(o.memory);
  machine.debugConsole = !o.noDebugConsole;
  std::vector<std::string> modules = moduleList(o, machine.type);

  std::filesystem::path firmware = firmwareBuildDir();
  std::filesystem::path images = firmware / "images";
  // Checked before the flash image is built, so that a tree without a firmware build gives an
  // error that names the cause.
  if (!std::filesystem::is_regular_file(images / "SecCore.bin")) {
    throw std::runtime_error("no firmware build in " + firmware.string() + " (scripts/build.sh builds it)");
  }
  flash::FlashImage image =
      flash::buildFlashImage(flash::flashInputs(std::filesystem::path(HEARTH_SOURCE_DIR) / "platform" / "Hearth.toml",
                                                images / "flash", images / "SecCore.bin", modules));

  // The state stays locked until QEMU is done with its VARS.fd.
  std::unique_ptr<StateDirectory> state;
  // The caller's options are const, so the store path from the state directory goes into a copy.
  // The command line must be built from this copy, or --state would have no effect.
  QemuOptions withStore = o;
  if (!o.state.empty()) {
    state = std::make_unique<StateDirectory>(o.state);
    withStore.variables = state->flashStore().string();
  }
  // QEMU places unit 1 by its size, directly below unit 0. A file of another size would start at
  // another address than the one the firmware expects, so it is refused here.
  if (!withStore.variables.empty() &&
      std::filesystem::file_size(withStore.variables) != memory_map::kVariableStoreSize) {
    throw std::runtime_error(withStore.variables + " is not a variable store image of " +
                             std::to_string(memory_map::kVariableStoreSize) + " bytes");
  }

  // Holds the run's flash image, settings, FIFOs and logs. It is declared before the TPM, so if
  // something throws, swtpm is stopped before its directory is removed.
  TemporaryDirectory dir("hearth-qemu-");
  std::filesystem::path flashFile = dir.path() / "Hearth.fd";
  // The stream is a temporary that closes at the end of the statement, so the image is fully on
  // disk before QEMU opens it.
  std::ofstream(flashFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  BootRequest request;
  request.machine = machine;
  request.sku = o.sku;
  request.defaultStore = o.defaultStore;
  std::map<std::string, std::filesystem::path> settings;
  size_t index = 0;
  for (const auto &[name, bytes] : bootSettingsFiles(request)) {
    // Files are numbered rather than named after their setting, so a setting name may hold
    // characters such as '/' that a file name cannot. The map keeps the link from name to file.
    std::filesystem::path file = dir.path() / ("setting-" + std::to_string(index++));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    settings[name] = file;
  }
  std::unique_ptr<SoftwareTpm> tpm;
  if (o.tpm != "none") tpm = std::make_unique<SoftwareTpm>(dir.path() / "tpm");

  QemuLaunch launch;
  launch.argv = qemuCommandLine(withStore, machine, flashFile, tpm.get(), settings);
  launch.dir = dir.path();
  launch.debugConsole = machine.debugConsole;
  // A debugging session may pause for as long as the user likes, so it has no time limit unless
  // --timeout was given explicitly.
  if (!o.gdb || o.timeoutGiven) launch.timeoutSeconds = o.timeoutSeconds;
  if (o.gdb) {
    std::filesystem::path script = dir.path() / "Hearth.gdb";
    std::ofstream(script) << flash::gdbScript(image, images / "SecCore.elf", images, HEARTH_SOURCE_DIR,
                                              "localhost:" + std::to_string(o.gdbPort));
    std::cerr << "hearth: QEMU waits at the reset vector for gdb on localhost:" << o.gdbPort
              << "; in another terminal:\n"
              << "  gdb -x " << script.string() << "\n";
  }
  QemuOutcome outcome = runQemu(launch);
  // QEMU has ended by now, so swtpm is no longer needed and can be stopped before the report is
  // put together.
  tpm.reset();

  Json memory = nullptr;
  // Must come before the switch, which edits the stages when the run halted.
  Json stages = stagesFromLog(outcome.log, memory);
  std::string result;
  Json halt = nullptr;
  switch (outcome.end) {
    case QemuOutcome::End::Halted: {
      result = "halted";
      // The stage that started and never returned is the one halted in its loop.
      std::string halted = "?";
      // If no stage is marked running, the name stays "?" and the message reads "? halted: ASSERT
      // ...", so the assertion is still reported.
      for (Json &stage : stages) {
        if (stage["result"] == "running") {
          stage["result"] = "halted";
          stage["assertion"] = assertionJson(outcome.haltLine);
          halted = stage["name"].get<std::string>();
          break;
        }
      }
      halt = halted + " halted: " + outcome.haltLine;
      break;
    }
    case QemuOutcome::End::TimedOut:
      result = "timed out";
      break;
    // Status 0 means the machine reset, since -no-reboot turns a reset into a normal exit. A
    // status that matches nothing here is reported as a failure of QEMU itself.
    case QemuOutcome::End::ExitedItself:
      // A boot without DXE to enter (see PeiCore/DxeHandOff.cpp) completes after PEI.
      result = outcome.exitStatus == kExitDxeDone || outcome.exitStatus == kExitPeiDone ? "completed"
               : outcome.exitStatus == kExitFoundationFailed                            ? "foundation failed"
               : outcome.exitStatus == 0                                                ? "reset"
                                                                                        : "QEMU failed";
      break;
  }
  Json moduleNames = Json::array();
  for (const std::string &module : modules) moduleNames.push_back(module);
  Json report = {{"completed", result == "completed"},
                 {"result", result},
                 {"halt", halt},
                 {"machine",
                  {{"type", machineTypeName(machine.type)},
                   {"memoryBytes", machine.memoryBytes},
                   {"tpm", o.tpm},
                   {"debugConsole", machine.debugConsole},
                   {"peiModules", moduleNames}}},
                 {"console", outcome.console},
                 {"stages", stages},
                 {"memory", memory},
                 {"flash",
                  {{"bytes", image.bytes.size()},
                   {"vpdUsed", image.vpdUsed},
                   {"vpdSize", memory_map::kVpdSize},
                   {"bootVolumeUsed", image.bootVolumeUsed},
                   {"bootVolumeSize", memory_map::kBootVolumeSize},
                   {"secUsed", image.secUsed},
                   {"secSize", memory_map::kSecSize}}},
                 {"variableStore", variableStoreFromLog(outcome.log)},
                 {"dxe", dxeFromLog(outcome.log)},
                 {"report", outcome.report},
                 {"foundationLog", withoutCarriageReturns(outcome.log)},
                 {"qemu",
                  {{"exitStatus", outcome.exitStatus},
                   {"wallSeconds", outcome.wallSeconds},
                   {"output", outcome.qemuOutput},
                   {"commandLine", launch.argv}}}};
  // Where the flash tool expects each image to run (the gdb script's offsets), to set against where it ran.
  Json placed = Json::array();
  for (const flash::PlacedImage &p : image.images) {
    placed.push_back({{"name", p.name}, {"imageBase", p.base}, {"imageSize", p.size}, {"entry", p.entry}});
  }
  report["flash"]["images"] = placed;
  Json missing = Json::array();
  for (const std::string &name : image.missingModules) missing.push_back(name);
  report["flash"]["missingModules"] = missing;
  bool platformModule = std::any_of(image.images.begin(), image.images.end(),
                                    [](const flash::PlacedImage &p) { return p.name == flash::kPlatformModule; });
  report["flash"]["platformModule"] = platformModule;
  report["settings"] = Json::array();
  for (const auto &[name, file] : settings) report["settings"].push_back(name);
  // The optionals are tested for presence, not value, so --sku 0 counts as a request. It is
  // reported as ignored when the flash holds no platform module to act on it.
  report["settingsIgnored"] = (o.sku || o.defaultStore) && !platformModule;
  // Comes last because peiJson reads the finished report. The same request that produced the
  // settings files also gives the configuration its state is read against.
  report["pei"] = peiJson(report, outcome.report, bootConfigFor(request));
  return report;
}

// The report goes to standard output whatever the result, and the reason for a bad end goes to
// standard error, so JSON output stays parseable.
int runQemuCommand(const QemuOptions &options, bool json) {
  Json report = runQemuBoot(options);
  if (json) {
    std::cout << report.dump(2) << "\n";
  } else {
    std::string console = withoutCarriageReturns(report["console"].get<std::string>());
    // Adds a line end only if the console text lacks one, then a blank line, so the summary always
    // starts on its own line.
    std::cout << console << (console.empty() || console.back() == '\n' ? "" : "\n") << "\n"
              << formatQemuSummary(report);
  }
  std::string result = report["result"].get<std::string>();
  if (result == "completed") return kExitOk;
  if (result == "halted") {
    std::cerr << "hearth: " << report["halt"].get<std::string>() << "\n";
    return kExitHalted;
  }
  std::string log = report["foundationLog"].get<std::string>();
  // Starts the search before the final character, so a closing line feed is not taken for the
  // start of the last line. For "a\nb\n" the search begins at index 2 and finds index 1, which
  // leaves "b\n", and the next step trims it to "b".
  size_t last = log.size() > 1 ? log.find_last_of('\n', log.size() - 2) : std::string::npos;
  std::string lastLine = log.substr(last == std::string::npos ? 0 : last + 1);
  if (!lastLine.empty() && lastLine.back() == '\n') lastLine.pop_back();
  std::string reason = result == "timed out"
                           ? "timed out after " + std::to_string(static_cast<int>(options.timeoutSeconds)) + " s"
                       : result == "foundation failed" ? "stopped in the foundation: " + lastLine
                       : result == "reset"             ? "ended in a reset of the machine (a fault with no handler)"
                                                       : "failed: " + report["qemu"]["output"].get<std::string>();
  std::cerr << "hearth: the QEMU boot " << reason << "\n";
  return kExitError;
}

}  // namespace hearth::cli
