// The report of a QEMU run: the stages and the variable store from the foundation's log, a halt from the console,
// the PEI state from the report channel, and how the run ended.
#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "QemuCommand.h"
#include "hearth/boot/BootSettings.h"
#include "hearth/format/HexText.h"
#include "hearth/format/ReportEncoding.h"
#include "hearth/report/ReportJson.h"
#include "hearth/report/ReportReader.h"

namespace hearth::cli {

// The log patterns must match a whole line, and a carriage return left at its end would make them
// miss. Every '\r' goes, not just those before a newline.
std::string withoutCarriageReturns(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

namespace {

// QEMU's debug-exit device ends the process with (value << 1) | 1, so a guest that writes 3 gives
// status 7. Such a status is always odd and cannot be confused with QEMU's own 0.
constexpr int kExitPeiDone = (memory_map::kDebugExitPeiDone << 1) | 1;
constexpr int kExitFoundationFailed = (memory_map::kDebugExitFoundationFailed << 1) | 1;
constexpr int kExitDxeDone = (memory_map::kDebugExitDxeDone << 1) | 1;
// What the report keeps of COM1: the first bytes, enough for every screen of a setup session.
constexpr size_t kSerialReportBytes = 256 * 1024;

// The stages as the foundation's log tells them (PeiCoreEntry.cpp describes its lines).
Json stagesFromLog(const std::string &log, Json &memory) {
  // The patterns are static so that they are compiled once. They mirror the firmware's log wording
  // exactly: a line worded otherwise is passed over without an error, and its stage or field is
  // then absent from the report.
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
      // The upper size is logged in two 32-bit halves: 0x1:0x80000000 becomes 0x180000000.
      // `memory` is left as the caller set it when this line never came.
      memory = {{"source", m[4].str()},
                {"lowBytes", hexString(number(m[1]))},
                {"highBytes", hexString(number(m[2]) << 32 | number(m[3]))}};
    } else if (std::regex_match(line, m, sec)) {
      // One line yields two stages, as SEC reports its own stack and the PEI core's address
      // together. PeiCore stays "loaded" until its ready line comes.
      stages.push_back({{"name", "SEC"},
                        {"result", "handed over"},
                        {"imageBase", hexString(memory_map::kSecBase)},
                        {"stackBytes", number(m[3])}});
      stages.push_back({{"name", "PeiCore"},
                        {"result", "loaded"},
                        {"imageBase", hexString(number(m[1]))},
                        {"entry", hexString(number(m[2]))}});
    } else if (std::regex_match(line, m, ready)) {
      // Relies on PeiCore being the newest stage, so the ready line has to precede the modules'
      // lines. The check covers a log in which SEC's line is absent.
      if (!stages.empty()) {
        stages.back()["result"] = "ready";
        stages.back()["stackBytes"] = number(m[1]);
      }
    } else if (std::regex_match(line, m, loaded)) {
      // "running" is provisional: the module's return line replaces it, and a stage that still has
      // it when the machine halts is taken as the halted one.
      stages.push_back({{"name", m[1].str()},
                        {"result", "running"},
                        {"imageBase", hexString(number(m[2]))},
                        {"imageSize", hexString(number(m[3]))},
                        {"entry", hexString(number(m[4]))}});
    } else if (std::regex_match(line, m, starts)) {
      // This line gives no address, so the stage has no image fields, unlike one made from a load
      // line.
      stages.push_back({{"name", m[1].str()}, {"result", "running"}});
    } else if (std::regex_match(line, m, returned)) {
      // Searched from the newest stage back, so when a name occurs twice the latest run still open
      // gets the result. `i-- > 0` lets the unsigned index stop after 0 without wrapping.
      for (size_t i = stages.size(); i-- > 0;) {
        if (stages[i]["name"] == m[1].str() && stages[i]["result"] == "running") {
          // rfind with position 0 is a starts-with test: "Success" and any status that begins with
          // "Warning" count as returned, everything else as failed.
          stages[i]["result"] = m[2].str() == "Success" || m[2].str().rfind("Warning", 0) == 0 ? "returned" : "failed";
          stages[i]["status"] = m[2].str();
          stages[i]["stackBytes"] = number(m[3]);
          break;
        }
      }
    } else if (std::regex_match(line, m, refused)) {
      stages.push_back({{"name", m[1].str()}, {"result", "not loaded"}, {"status", m[2].str()}});
    }
  }
  return stages;
}

// "ASSERT unit(line): expression" into its parts.
Json assertionJson(const std::string &line) {
  std::string text = line.substr(7);
  size_t close = text.find("): ");
  // The last '(' before the close is the line number's, so a unit with parentheses of its own
  // stays whole.
  size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
  // A line of another shape is kept in full as the unit, so its text still reaches the report.
  if (open == std::string::npos) return {{"unit", text}, {"line", 0}, {"expression", ""}};
  return {{"unit", text.substr(0, open)},
          {"line", std::stoull(text.substr(open + 1, close - open - 1))},
          {"expression", text.substr(close + 3)}};
}

// The PEI phase as `hearth boot --json` reports it: the modules' results from the stages, the machine's state from
// the report channel through the same reader the host world's reports go through. A halted machine writes no
// report, so its state is absent.
Json peiJson(const Json &report, const std::string &channel, const PeiBootConfig &config) {
  // Reads "stages", "completed" and "console" out of the report, so the caller must have filled
  // them in, with any halt already marked on its stage.
  Json modules = Json::array();
  for (const Json &stage : report["stages"]) {
    std::string name = stage["name"].get<std::string>();
    if (name == "SEC" || name == "PeiCore") continue;
    Json module = {{"name", name}, {"result", stage["result"]}};
    // Neither key is on every stage: a status comes with a return or a refused load, an assertion
    // with a halt.
    for (const char *key : {"status", "assertion"}) {
      if (stage.contains(key)) module[key] = stage[key];
    }
    modules.push_back(module);
  }
  Json pei = {{"completed", report["completed"]}, {"console", report["console"]}, {"modules", modules}};
  if (channel.empty()) return pei;
  Json state = peiStateJson(readChannel(channel).pei, config.databaseImage, config.vpdRegion);
  // The state's fields are merged in beside the ones above; for a name both have, the state's
  // value wins.
  for (auto &[key, value] : state.items()) pei[key] = value;
  return pei;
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
  // The kind is one of four alternatives, and the groups tell which: 4 is set for "module" with a
  // GUID, 5 for a bare GUID, and neither for the stack or the processor tables.
  static const std::regex allocation(
      R"(^DxeCore: allocation 0x([0-9A-F]+) \(0x([0-9A-F]+) bytes\) (stack|processor tables|module ([0-9A-F-]{36})|)"
      R"(([0-9A-F-]{36})), type ([0-9]+)$)");
  static const std::regex complete(R"(^DxeCore: DXE complete, power off$)");
  // The loosest of the patterns, which is why the loop tries it last, after the lines with a
  // meaning of their own.
  static const std::regex failed(R"(^DxeCore: (.+): (.+)$)");
  auto number = [](const std::ssub_match &match) { return hexString(std::stoull(match.str(), nullptr, 16)); };
  // Set before any line is read, so a run that ended before DXE still reports "reached" and
  // "completed" as false and an empty list. The other fields exist only if their line came.
  Json dxe = {{"reached", false}, {"completed", false}, {"allocations", Json::array()}};
  std::stringstream lines(withoutCarriageReturns(log));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, core)) {
      dxe["core"] = {{"imageBase", number(m[1])}, {"imageSize", number(m[2])}, {"entry", number(m[3])}};
    } else if (std::regex_match(line, m, layout)) {
      dxe["stack"] = {{"base", number(m[1])}, {"bytes", number(m[2])}};
      dxe["processorTables"] = {{"base", number(m[3])}, {"bytes", number(m[4])}};
      dxe["identityMapTop"] = number(m[5]);
    } else if (std::regex_match(line, m, afterPei)) {
      // Keeps the text before ", power off after PEI", which is the reason the PEI core gave for
      // not going on.
      dxe["endedAfterPei"] = m[1].str();
    } else if (std::regex_match(line, m, handed)) {
      dxe["reached"] = true;
      dxe["hobList"] = number(m[1]);
      dxe["hobCount"] = std::stoull(m[2].str());
      dxe["memory"] = {{"base", number(m[3])}, {"end", number(m[4])}, {"bytes", number(m[5])}};
    } else if (std::regex_match(line, m, allocation)) {
      std::string what = m[3].str();
      Json entry = {{"base", number(m[1])}, {"bytes", number(m[2])}, {"memoryType", std::stoull(m[6].str())}};
      // Group 3 holds the whole alternative, "module" and GUID included, so the name is taken from
      // the inner group and `what` serves only the two fixed kinds.
      if (m[4].matched) {
        entry["kind"] = "module";
        entry["name"] = m[4].str();
      } else if (m[5].matched) {
        entry["kind"] = "other";
        entry["name"] = m[5].str();
      } else {
        entry["kind"] = what;
      }
      dxe["allocations"].push_back(entry);
    } else if (std::regex_match(line, m, complete)) {
      dxe["completed"] = true;
    } else if (std::regex_match(line, m, failed)) {
      // The greedy first group splits at the last ": ", and joining the parts restores the full
      // message. A later failure line replaces an earlier one.
      dxe["failure"] = m[1].str() + ": " + m[2].str();
    }
  }
  return dxe;
}

// What the PEI core's variable service answered, as its log lines tell it.
Json variableStoreFromLog(const std::string &log) {
  static const std::regex store(
      R"(^PeiCore: variable store (in flash|empty), sequence 0x([0-9A-F]+), 0x([0-9A-F]+) bytes of records$)");
  // The name may be empty or contain commas, because the match settles on the last ", 0x… bytes
  // (…)": "Boot, A, 0x10 bytes (Success)" after the GUID gives the name "Boot, A" and 16 bytes.
  static const std::regex variable(R"(^PeiCore: variable ([0-9A-Fa-f-]{36}) (.*), 0x([0-9A-F]+) bytes \((.+)\)$)");
  // The colon after "store" separates findings from the summary line, which has a space there.
  static const std::regex finding(R"(^PeiCore: variable store: (.*)$)");
  // Stays null until the store's summary line is seen. Findings and variables logged before it are
  // dropped, as there is no object yet to hold them.
  Json result = nullptr;
  std::stringstream lines(withoutCarriageReturns(log));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, store)) {
      result = {{"inFlash", m[1].str() == "in flash"},
                {"sequence", std::stoull(m[2].str(), nullptr, 16)},
                {"recordBytes", std::stoull(m[3].str(), nullptr, 16)},
                {"variables", Json::array()}};
    } else if (std::regex_match(line, m, finding) && !result.is_null()) {
      // What the reader found damaged or interrupted (only present when there is something).
      result["findings"].push_back(m[1].str());
    } else if (std::regex_match(line, m, variable) && !result.is_null()) {
      // The status is kept as logged, so a variable whose read failed is listed too, with that
      // status.
      result["variables"].push_back({{"vendor", m[1].str()},
                                     {"name", m[2].str()},
                                     {"bytes", std::stoull(m[3].str(), nullptr, 16)},
                                     {"status", m[4].str()}});
    }
  }
  return result;
}

// A run that rebooted holds every boot's lines in its channels; the stages and the state are the last boot's. A
// boot's log begins with SEC's lines, its report with the report's first line.
std::string lastBootsLog(const std::string &log) {
  // Stays 0 when the log has no SEC line, and the whole log is then returned.
  size_t start = 0;
  bool previousSec = false;
  for (size_t at = 0; at < log.size();) {
    bool sec = log.compare(at, 5, "SEC: ") == 0;
    // Only the first of a run of SEC lines starts a boot. For lines SEC, SEC, PeiCore, SEC,
    // PeiCore the result begins at the fourth; without `previousSec` a boot with two SEC lines
    // would lose its first, which may be the RAM line.
    if (sec && !previousSec) start = at;
    previousSec = sec;
    size_t end = log.find('\n', at);
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return log.substr(start);
}

std::string lastBootsReport(const std::string &report) {
  size_t start = report.rfind("HEARTH-REPORT ");
  // The marker counts only at the start of a line, so one quoted inside other text is passed over
  // by searching further back. Testing for 0 first keeps `start - 1` from wrapping; with no marker
  // left, the channel is returned whole.
  while (start != std::string::npos && start != 0 && report[start - 1] != '\n')
    start = report.rfind("HEARTH-REPORT ", start - 1);
  return start == std::string::npos ? report : report.substr(start);
}

}  // namespace

// Builds the report in an order that matters: the stages are parsed first, a halt is then marked
// on its stage, and the PEI part is derived from the finished fields. The DXE part takes the log's
// fields first and the channel's over them.
Json qemuReport(const QemuMachine &qemu, const QemuOutcome &outcome) {
  const QemuOptions &o = qemu.options;
  const MachineConfig &machine = qemu.machine;
  const flash::FlashImage &image = qemu.image;
  const std::vector<std::string> &modules = qemu.modules;
  const QemuLaunch &launch = qemu.launch;
  // Cut to the last boot only after a reset. "foundationLog", "console" and "serial" further down
  // still carry every boot, so their lines need not all belong to the stages reported.
  const std::string log = outcome.resets == 0 ? outcome.log : lastBootsLog(outcome.log);
  const std::string channel = outcome.resets == 0 ? outcome.report : lastBootsReport(outcome.report);
  Json memory = nullptr;
  Json stages = stagesFromLog(log, memory);
  std::string result;
  Json halt = nullptr;
  switch (outcome.end) {
    case QemuOutcome::End::Halted: {
      result = "halted";
      // The stage that started and never returned is the one halted in its loop.
      std::string halted = "?";
      // SEC and PeiCore never have the result "running" here, so only a module can be picked. When
      // none is running, the halt text keeps the "?" and no stage is changed.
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
    case QemuOutcome::End::Ended:
      // The run was ended from outside while the firmware held. "completed" stays false for it, as
      // that is true only for the two debug-exit codes of a finished PEI or DXE phase.
      result = "held";
      break;
    case QemuOutcome::End::TimedOut:
      result = "timed out";
      break;
    case QemuOutcome::End::ResetLoop:
      result = "reset loop";
      break;
    // The order of the tests matters for status 0: "guest-shutdown" is looked for first, and any
    // other reason with status 0 is reported as a reset. Statuses not named here count as a
    // failure of QEMU.
    case QemuOutcome::End::ExitedItself:
      // The boot's last phase powers off: PEI's while nothing follows it, else DXE's.
      result = outcome.exitStatus == kExitPeiDone || outcome.exitStatus == kExitDxeDone ? "completed"
               : outcome.exitStatus == kExitFoundationFailed                            ? "foundation failed"
               : outcome.exitStatus == 0 && outcome.shutdownReason == "guest-shutdown"  ? "powered off"
               : outcome.exitStatus == 0                                                ? "reset"
                                                                                        : "QEMU failed";
      break;
  }
  Json moduleNames = Json::array();
  for (const std::string &module : modules) moduleNames.push_back(module);
  Json report = {{"formatVersion", kReportFormatVersion},
                 {"completed", result == "completed"},
                 {"result", result},
                 {"halt", halt},
                 {"machine",
                  {{"type", machineTypeName(machine.type)},
                   {"memoryBytes", hexString(machine.memoryBytes)},
                   {"tpm", o.tpm},
                   {"smp", o.smp},
                   {"reboot", o.reboot},
                   {"debugConsole", machine.debugConsole},
                   {"peiModules", moduleNames}}},
                 {"console", outcome.console},
                 {"serial", outcome.serial.substr(0, kSerialReportBytes)},
                 {"serialBytes", outcome.serial.size()},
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
                 {"variableStore", variableStoreFromLog(log)},
                 {"report", channel},
                 {"foundationLog", withoutCarriageReturns(outcome.log)},
                 {"qemu",
                  {{"exitStatus", outcome.exitStatus},
                   {"shutdownReason", outcome.shutdownReason},
                   {"resets", outcome.resets},
                   {"wallSeconds", outcome.wallSeconds},
                   {"output", outcome.qemuOutput},
                   {"commandLine", launch.argv}}}};
  // Where the flash tool expects each image to run (the gdb script's offsets), to set against where it ran.
  Json placed = Json::array();
  // These are planned addresses, while the stages hold the logged ones; a difference between the
  // two shows an image that ran elsewhere than the flash tool placed it.
  for (const flash::PlacedImage &p : image.images) {
    placed.push_back({{"name", p.name},
                      {"imageBase", hexString(p.base)},
                      {"imageSize", hexString(p.size)},
                      {"entry", hexString(p.entry)}});
  }
  report["flash"]["images"] = placed;
  Json missing = Json::array();
  for (const std::string &name : image.missingModules) missing.push_back(name);
  report["flash"]["missingModules"] = missing;
  bool platformModule = std::any_of(image.images.begin(), image.images.end(),
                                    [](const flash::PlacedImage &p) { return p.name == flash::kPlatformModule; });
  report["flash"]["platformModule"] = platformModule;
  report["settings"] = Json::array();
  // Only the names are listed, first the settings passed as files and then those passed as
  // strings; the values stay out of the report.
  for (const auto &[name, file] : qemu.settings) report["settings"].push_back(name);
  for (const auto &[name, value] : qemu.flags) report["settings"].push_back(name);
  // True when a SKU or a default store was asked for but the flash image has no platform module.
  report["settingsIgnored"] = (o.sku || o.defaultStore) && !platformModule;
  // Has to follow the stages, "completed" and "console", which peiJson reads back from the report.
  report["pei"] = peiJson(report, channel, bootConfigFor(qemu.request));
  // The DXE report, when the boot got as far as the report module: the same fields the host world's DXE phase gives.
  Json dxe = dxeFromLog(log);
  // An empty channel is not handed to the reader: a halted machine writes no report, and the DXE
  // part then rests on the log alone.
  if (!channel.empty()) {
    std::optional<DxeReportData> state = readChannel(channel).dxe;
    if (state) {
      Json fields = dxeStateJson(*state);
      // Fields from the channel replace log fields of the same name, and log fields without a
      // counterpart stay.
      for (auto &[key, value] : fields.items()) dxe[key] = value;
    }
  }
  report["dxe"] = dxe;
  return report;
}

}  // namespace hearth::cli
