// The summary of a QEMU boot, formatted from its JSON report so the text and the JSON cannot disagree.
#include <cstdio>
#include <sstream>

#include "QemuCommand.h"
#include "hearth/format/HexText.h"
#include "hearth/report/Summary.h"

namespace hearth::cli {

namespace {

// When the result is "halted" or the stage carries a status, the wording comes from moduleText;
// otherwise the result word is shown as it stands. Image base and stack size are optional and
// share one bracket, so a stage with neither gets no empty parentheses.
std::string stageText(const Json &stage) {
  std::string result = stage["result"].get<std::string>();
  std::string text = result == "halted" || stage.contains("status") ? moduleText(stage) : result;
  std::string where;
  if (stage.contains("imageBase")) where = "at " + hexNumber(hexValue(stage["imageBase"]), 8);
  // The separator depends on whether an address was written first: both give "(at ..., stack 4096
  // bytes)", a stack alone gives "(stack 4096 bytes)".
  if (stage.contains("stackBytes")) {
    where += std::string(where.empty() ? "" : ", ") + "stack " + std::to_string(stage["stackBytes"].get<uint64_t>()) +
             " bytes";
  }
  return where.empty() ? text : text + " (" + where + ")";
}

// The shift rounds down: 1536 bytes reads "1 KiB" and anything under 1024 reads "0 KiB".
std::string kib(uint64_t bytes) { return std::to_string(bytes >> 10) + " KiB"; }

// The hand-off and what the DXE core found in it.
void formatDxe(std::ostringstream &out, const Json &dxe) {
  // This line and the core and stack lines below depend on their own keys, not on "reached", so a
  // boot that stopped before the DXE core still shows how far it came.
  if (dxe.contains("endedAfterPei")) line(out, "DXE", "not entered: " + dxe["endedAfterPei"].get<std::string>());
  if (dxe.contains("core")) {
    const Json &core = dxe["core"];
    line(out, "DxeCore",
         std::string(dxe["reached"].get<bool>() ? "entered" : "loaded, never entered") + " (at " +
             hexNumber(hexValue(core["imageBase"]), 8) + ", " + kib(hexValue(core["imageSize"])) + ", entry " +
             hexNumber(hexValue(core["entry"]), 8) + ")");
  }
  // The "stack" key stands for the whole hand-off: once it is present, processorTables and
  // identityMapTop are read without a check of their own.
  if (dxe.contains("stack")) {
    line(out, "hand-off",
         "stack " + hexNumber(hexValue(dxe["stack"]["base"]), 8) + " (" + kib(hexValue(dxe["stack"]["bytes"])) +
             "), processor tables " + hexNumber(hexValue(dxe["processorTables"]["base"]), 8) + " (" +
             kib(hexValue(dxe["processorTables"]["bytes"])) + "), identity map to " +
             hexNumber(hexValue(dxe["identityMapTop"])));
  }
  // The memory, HOB and allocation fields are read unconditionally from here on, so this return
  // must stay ahead of them.
  if (!dxe["reached"].get<bool>()) return;
  const Json &memory = dxe["memory"];
  line(out, "DXE",
       "HOB list at " + hexNumber(hexValue(dxe["hobList"]), 8) + ", " +
           std::to_string(dxe["hobCount"].get<uint64_t>()) + " HOBs; free memory " +
           hexNumber(hexValue(memory["base"]), 8) + "-" + hexNumber(hexValue(memory["end"]), 8) + " (" +
           kib(hexValue(memory["bytes"])) + ")");
  std::string allocations;
  for (const Json &a : dxe["allocations"]) {
    allocations += (allocations.empty() ? "" : ", ") + a["kind"].get<std::string>() + " " +
                   hexNumber(hexValue(a["base"]), 8) + " (" + kib(hexValue(a["bytes"])) + ")";
  }
  line(out, "allocations", allocations.empty() ? "none" : allocations);
  // Tokens mark that the DXE report arrived; platformConfig and graphics below are read on the
  // strength of this one check.
  if (!dxe.contains("tokens")) return;  // no DXE report
  line(out, "PlatformConfig", dxe["platformConfig"].is_null() ? "not set" : dxe["platformConfig"].get<std::string>());
  const Json &graphics = dxe["graphics"];
  // The text is built in steps whose order matters: the list, then the current mode, then a
  // replacement of both if the modes could not be read. Modes A and B with B current give "A, B
  // (current B)"; an empty text at the end means no graphics output.
  std::string modes;
  for (const Json &mode : graphics["modes"]) modes += (modes.empty() ? "" : ", ") + mode.get<std::string>();
  if (!graphics["currentMode"].is_null()) modes += " (current " + graphics["currentMode"].get<std::string>() + ")";
  if (graphics.contains("unread")) modes = "not read (status " + hexNumber(graphics["unread"].get<uint64_t>()) + ")";
  line(out, "graphics", modes.empty() ? "no graphics output" : modes);
  // An empty label makes this a continuation of the graphics line above.
  if (graphics.contains("device")) line(out, "", displayText(graphics["device"]));
  formatDxeReportState(out, dxe);
}

}  // namespace

// Sections are appended to one stream in the order they are read, so moving a block moves it in
// the printed summary. Optional sections are tested for null or for a missing key; the other
// fields must be present with the expected type.
std::string formatQemuSummary(const Json &report) {
  std::ostringstream out;
  const Json &machine = report["machine"];
  out << "Hearth QEMU boot summary\n";
  std::string tpm = machine["tpm"].get<std::string>();
  // Reports without "smp" count as one CPU, which also picks the singular "CPU" below; "reboot"
  // likewise defaults to false.
  unsigned smp = machine.value("smp", 1u);
  // Memory is cut to whole MiB by the shift: 268435456 bytes gives 256 MiB.
  line(out, "machine",
       machine["type"].get<std::string>() + ", " + std::to_string(hexValue(machine["memoryBytes"]) >> 20) + " MiB, " +
           std::to_string(smp) + (smp == 1 ? " CPU" : " CPUs") + ", TPM " +
           (tpm == "none" ? "none" : tpm + " (swtpm)") +
           (machine["debugConsole"].get<bool>() ? "" : ", no debug console") +
           (machine.value("reboot", false) ? ", reboots" : ""));
  const Json &flash = report["flash"];
  line(out, "Hearth.fd",
       "boot volume " + std::to_string(flash["bootVolumeUsed"].get<uint64_t>()) + " of " +
           std::to_string(flash["bootVolumeSize"].get<uint64_t>()) + " bytes, VPD " +
           std::to_string(flash["vpdUsed"].get<uint64_t>()) + " of " +
           std::to_string(flash["vpdSize"].get<uint64_t>()) + ", SEC " +
           std::to_string(flash["secUsed"].get<uint64_t>()) + " of " +
           std::to_string(flash["secSize"].get<uint64_t>()));
  if (!flash["platformModule"].get<bool>())
    line(out, "", "no HearthPlatform image: nothing sets the platform's tokens");
  if (report["settingsIgnored"].get<bool>()) line(out, "", "--sku and --default-store reach no module yet");
  if (!report["memory"].is_null()) {
    const Json &m = report["memory"];
    line(out, "RAM",
         hexNumber(hexValue(m["lowBytes"])) + " below 4 GiB, " + hexNumber(hexValue(m["highBytes"])) + " above (" +
             m["source"].get<std::string>() + ")");
  }
  for (const Json &stage : report["stages"]) line(out, stage["name"].get<std::string>(), stageText(stage));
  // The reference is declared in the condition so that the null test covers the whole block; a
  // null store prints no variables line at all, while a store that is not in flash still prints
  // one.
  if (const Json &store = report["variableStore"]; !store.is_null()) {
    std::string text = store["inFlash"].get<bool>()
                           ? "store in flash unit 1, sequence " + std::to_string(store["sequence"].get<uint64_t>())
                           : "empty store (no valid store in flash unit 1)";
    std::string names;
    // Names are gathered first so that an empty list leaves out the colon as well.
    for (const Json &v : store["variables"]) {
      names += (names.empty() ? "" : ", ") + v["name"].get<std::string>() + " (" +
               std::to_string(hexValue(v["bytes"])) + " bytes)";
    }
    line(out, "variables", text + (names.empty() ? "" : ": " + names));
    if (store.contains("findings")) {
      for (const Json &finding : store["findings"]) line(out, "", finding.get<std::string>());
    }
  }
  // The machine's state as the report module wrote it, in the words of `hearth boot`'s summary.
  if (report["pei"].contains("hobs")) formatPeiState(out, report["pei"]);
  if (report.contains("dxe")) formatDxe(out, report["dxe"]);
  std::string result = report["result"].get<std::string>();
  char seconds[32];
  // Three decimals, so 12.3456 becomes "12.346 s"; snprintf bounds the text to the buffer.
  std::snprintf(seconds, sizeof seconds, "%.3f s", report["qemu"]["wallSeconds"].get<double>());
  // The is_object test comes before value(), which throws on a null or other non-object. The flag
  // only chooses between "after DXE" and "after PEI" for a completed boot.
  bool dxeDone = report.contains("dxe") && report["dxe"].is_object() && report["dxe"].value("completed", false);
  // A result word that matches none of the four known ones is kept verbatim, followed by the
  // elapsed time, so a new outcome still shows up in the summary.
  std::string end =
      result == "completed" ? "completed: power-off " + std::string(dxeDone ? "after DXE " : "after PEI ") +
                                  std::string(seconds) + " after QEMU's start"
      : result == "halted"      ? "halted " + std::string(seconds) + " after QEMU's start; QEMU stopped"
      : result == "held"        ? "held " + std::string(seconds) + " after QEMU's start; QEMU ended"
      : result == "powered off" ? "powered off by the guest (ACPI) " + std::string(seconds) + " after QEMU's start"
                                : result + " after " + std::string(seconds);
  // Resets are added to whichever ending was chosen; a missing count is taken as zero and adds
  // nothing.
  if (unsigned resets = report["qemu"].value("resets", 0u); resets != 0)
    end += ", " + std::to_string(resets) + (resets == 1 ? " reset" : " resets") + " on the way";
  uint64_t serialBytes = report["serialBytes"].get<uint64_t>();
  line(out, "COM1", serialBytes == 0 ? "nothing written" : std::to_string(serialBytes) + " bytes");
  line(out, "result", end);
  // value() returns a temporary here, and binding it to a const reference keeps it alive through
  // the whole if statement. A missing screen and a null one are both skipped.
  if (const Json &screen = report.value("screen", Json()); !screen.is_null()) {
    // The file name is read before the error is looked at, so a screen entry needs "file" even
    // when the picture was not taken.
    std::string file = screen["file"].get<std::string>();
    line(out, "screen",
         screen.contains("error") ? "not taken: " + screen["error"].get<std::string>()
                                  : file + ", " + std::to_string(screen["width"].get<uint32_t>()) + "x" +
                                        std::to_string(screen["height"].get<uint32_t>()));
  }
  // This is the length of the raw report text, not of anything parsed from it.
  line(out, "report channel", std::to_string(report["report"].get<std::string>().size()) + " bytes");
  return out.str();
}

}  // namespace hearth::cli
