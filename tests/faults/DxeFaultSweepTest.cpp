// Every call of each DXE service that the foundation can make fail, failed in turn over the DXE phase of a host
// boot: SetupPanel, the display driver and the report driver started as the dispatcher starts them, the form read,
// changed and committed through the setup browser, then SetupPanel unloaded. Each run must end as the drivers say
// for that failure (a halt on their assertion, a driver's error status, or the state a clean run leaves, less what
// the failed call could not give), never a crash, a hang, a misuse of the services, or memory freed twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "FaultSweep.h"
#include "browser/SetupBrowser.h"
#include "dxe/DxeFoundation.h"
#include "dxe/DxePcd.h"
#include "machine/EmulatedMachine.h"
#include "machine/VariableStore.h"

namespace hearth::test {
namespace {

struct ServiceName {
  DxeService service;
  const char *name;
};
const ServiceName kServices[] = {
    {DxeService::AllocatePool, "AllocatePool"},
    {DxeService::AllocatePages, "AllocatePages"},
    {DxeService::CreateEvent, "CreateEvent"},
    {DxeService::SignalEvent, "SignalEvent"},
    {DxeService::CloseEvent, "CloseEvent"},
    {DxeService::RegisterProtocolNotify, "RegisterProtocolNotify"},
    {DxeService::InstallProtocolInterface, "InstallProtocolInterface"},
    {DxeService::InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces"},
    {DxeService::UninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces"},
    {DxeService::HandleProtocol, "HandleProtocol"},
    {DxeService::LocateProtocol, "LocateProtocol"},
    {DxeService::GetVariable, "GetVariable"},
    {DxeService::SetVariable, "SetVariable"},
    {DxeService::PcdWrite, "PcdWrite"},
    {DxeService::NewPackageList, "NewPackageList"},
    {DxeService::UpdatePackageList, "UpdatePackageList"},
    {DxeService::ExportPackageLists, "ExportPackageLists"},
    {DxeService::NewString, "NewString"},
    {DxeService::SetString, "SetString"},
    {DxeService::GetLanguages, "GetLanguages"},
    {DxeService::BlockToConfig, "BlockToConfig"},
    {DxeService::ConfigToBlock, "ConfigToBlock"},
};

const GuidBytes kPanelFormSet = {0x1C, 0xC5, 0x35, 0x72, 0x80, 0x0C, 0xAB, 0x4C,
                                 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1};
constexpr EFI_QUESTION_ID kModeList = 2, kCommitExit = 3;

// The runs swept: a first boot with no stored choice, and one whose stored choice reaches the tokens.
struct SweptRun {
  const char *name;
  std::optional<std::pair<uint32_t, uint32_t>> stored;
};
const SweptRun kRuns[] = {{"no PlatformConfig", std::nullopt},
                          {"PlatformConfig 1024x768", std::make_pair(1024u, 768u)}};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::string variablesText(const VariableStore &store) {
  std::string text;
  for (const Variable &v : store.all()) {
    text += utf8(v.name) + " " + hex(v.attributes) + ":";
    for (uint8_t byte : v.data) text += " " + hex(byte);
    text += "\n";
  }
  return text;
}

// What the run left, to be compared with a clean run's.
struct RunState {
  std::vector<std::string> stages;  // each stage with its result
  std::string form;                 // the form as the browser showed it
  std::string variables;
  std::string tokenWrites;
  std::string report;
  std::vector<std::string> faults;  // what the foundation saw go wrong: bad frees, overruns
};

class DxeRun {
 public:
  explicit DxeRun(const SweptRun &swept) : board(machineConfig()) {
    board.makeCurrent();
    board.machine().setRecording(false);
    if (swept.stored) {
      std::vector<uint8_t> record(8);
      std::memcpy(record.data(), &swept.stored->first, 4);
      std::memcpy(record.data() + 4, &swept.stored->second, 4);
      store.set(u"PlatformConfig", kPanelFormSet, 7, record);
    }
    foundation = std::make_unique<DxeFoundation>(board.machine(), store);
  }
  ~DxeRun() {
    browser.reset();
    foundation.reset();
  }

  // Runs the stages up to the first that halts or throws; each stage's result is recorded.
  RunState run() {
    RunState state;
    stage(state, "SetupPanel",
          [&] {
            panel = foundation->loadImage("SetupPanel");
            return hex(foundation->startImage(panel));
          }) &&
        stage(state, "BochsDisplayDxe",
              [&] { return hex(foundation->startImage(foundation->loadImage("BochsDisplayDxe"))); }) &&
        stage(state, "HearthDxeReport",
              [&] { return hex(foundation->startImage(foundation->loadImage("HearthDxeReport"))); }) &&
        stage(state, "browser", [&] { return browse(state); }) &&
        stage(state, "unload", [&] { return panelStarted(state) ? hex(foundation->unloadImage(panel)) : "skipped"; });
    state.variables = variablesText(store.variables());
    for (const PcdWrite &write : foundation->pcd().writes()) {
      state.tokenWrites += std::to_string(write.token) + "=" + std::to_string(write.value) + " ";
    }
    state.report = board.reportText();
    for (const BadFree &bad : foundation->badFrees()) state.faults.push_back("bad free by " + bad.owner);
    for (const PoolBlock &block : foundation->overruns())
      state.faults.push_back("overrun of a block of " + block.owner);
    return state;
  }

  // SetupPanel's pool once it is unloaded: a leak, whatever failed before.
  std::vector<PoolBlock> panelPool() const { return foundation->livePoolOf("SetupPanel"); }

  EmulatedMachine board;
  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  std::unique_ptr<SetupBrowser> browser;
  EFI_HANDLE panel = nullptr;

 private:
  static MachineConfig machineConfig() {
    MachineConfig config;
    config.stdVgaMemoryBytes = 16ULL << 20;
    return config;
  }

  static bool panelStarted(const RunState &state) { return state.stages.front() == "SetupPanel 0x0"; }

  template <typename Body>
  bool stage(RunState &state, const std::string &name, Body body) {
    try {
      state.stages.push_back(name + " " + body());
      return true;
    } catch (const ModuleHalted &halted) {
      state.stages.push_back("halt " + name + " " + halted.report.file + ": " + halted.report.expression);
    } catch (const ServiceMisuse &misuse) {
      state.stages.push_back("broken: " + name + " misused a service: " + misuse.what());
    } catch (const UnsupportedService &unsupported) {
      state.stages.push_back("broken: " + name + " called " + unsupported.what());
    } catch (const std::exception &error) {
      state.stages.push_back("error " + name + " " + error.what());
    }
    return false;
  }

  // The form as `hearth boot` reads it, then a choice committed as `hearth setup` makes it.
  std::string browse(RunState &state) {
    if (!panelStarted(state)) return "skipped";
    browser = std::make_unique<SetupBrowser>(foundation->systemTable());
    std::vector<BrowserFormSet> sets = browser->platformFormSets();
    if (sets.empty()) return "no form set";
    EFI_STATUS status = browser->open(sets.front().guid);
    if (EFI_ERROR(status)) return "open " + hex(status);
    for (const BrowserStatement *statement : browser->statements()) {
      state.form += utf8(statement->prompt) + " = " + utf8(statement->valueText);
      for (const BrowserOption &option : statement->options) state.form += " [" + utf8(option.text) + "]";
      state.form += "\n";
    }
    std::string result = "shown";
    if (browser->statement(kModeList) != nullptr) {
      status = browser->selectOption(kModeList, 2);
      result += ", select " + hex(status);
      ActionOutcome outcome = browser->pressAction(kCommitExit);
      result +=
          ", commit " + hex(outcome.callbackStatus) + " " + (outcome.submitStatus ? hex(*outcome.submitStatus) : "-");
    }
    if (browser->isOpen()) browser->close();
    return result;
  }
};

struct CleanRun {
  RunState state;
  std::map<DxeService, unsigned> calls;
};

CleanRun cleanRun(const SweptRun &swept) {
  DxeRun run(swept);
  std::map<DxeService, unsigned> before;
  for (const ServiceName &s : kServices) before[s.service] = run.foundation->calls(s.service);
  CleanRun clean{run.run(), {}};
  for (const ServiceName &s : kServices) clean.calls[s.service] = run.foundation->calls(s.service) - before[s.service];
  EXPECT_EQ(clean.state.stages,
            (std::vector<std::string>{"SetupPanel 0x0", "BochsDisplayDxe 0x0", "HearthDxeReport 0x0",
                                      "browser shown, select 0x0, commit 0x0 0x0", "unload 0x0"}));
  EXPECT_TRUE(clean.state.faults.empty()) << clean.state.faults.front();
  EXPECT_TRUE(run.panelPool().empty()) << "SetupPanel leaves pool behind after its unload";
  return clean;
}

// How the form a faulted run showed differs from the clean run's.
std::string formChange(const std::string &clean, const std::string &faulted) {
  if (faulted.empty()) return "no form shown";
  std::string withoutModes;
  std::istringstream lines(clean);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Change Preferred Resolution for Next Boot", 0) != 0) withoutModes += line + "\n";
  }
  return faulted == withoutModes ? "form without the mode list" : "form differs";
}

// The outcome of one faulted run: the stages that ended otherwise than in the clean run, then what the run left
// that differs from the clean run's, each said as what it is ("nothing stored", "report: graphics unread").
std::string faultedRun(const SweptRun &swept, const RunState &clean, DxeService service, unsigned nth) {
  DxeRun run(swept);
  std::string initialVariables = variablesText(run.store.variables());
  run.foundation->failCall(service, EFI_OUT_OF_RESOURCES, nth);
  RunState state = run.run();
  if (!state.faults.empty()) return "broken: " + state.faults.front();
  std::vector<std::string> parts;
  for (size_t index = 0; index < state.stages.size(); ++index) {
    if (index >= clean.stages.size() || state.stages[index] != clean.stages[index])
      parts.push_back(state.stages[index]);
  }
  if (state.form != clean.form) parts.push_back(formChange(clean.form, state.form));
  if (state.variables != clean.variables) {
    parts.push_back(state.variables == initialVariables ? "nothing stored" : "variables differ");
  }
  if (state.tokenWrites != clean.tokenWrites) {
    parts.push_back(state.tokenWrites.empty() ? "no token writes" : "token writes differ");
  }
  std::string report = changedLines(clean.report, state.report);
  if (!report.empty()) parts.push_back("report: " + report);
  if (state.stages.size() == clean.stages.size() && state.stages.back() == clean.stages.back() &&
      !run.panelPool().empty()) {
    parts.push_back("leak: " + std::to_string(run.panelPool().size()) + " blocks of SetupPanel after its unload");
  }
  std::string outcome;
  for (const std::string &part : parts) outcome += (outcome.empty() ? "" : "; ") + part;
  return outcome.empty() ? "ok" : outcome;
}

// Outcomes by what the failure hit. A run whose commit did not happen stores nothing; that shows only where the
// clean run's commit changes the store.
const std::string kUnstored = "(; nothing stored)?";
// SetupPanel's start-up unwound: the status of the installation, event or registration that failed, or
// EFI_OUT_OF_RESOURCES for a package list not published; no form.
const std::string kNotStarted =
    "SetupPanel 0x8000000000000009; browser skipped; unload skipped; no form shown" + kUnstored + "; report: form none";
// The mode list could not be gathered or put in the form: the instance is skipped, the event stays armed and the
// form keeps its text and its actions, in the browser and in the report alike.
const std::string kNoModeListShown = "browser shown; form without the mode list" + kUnstored;
const std::string kNoModeList = kNoModeListShown + "; report: form 3";
// The browser refuses to show the form: a failure of its own, or ExtractConfig's status.
const std::string kNotShown =
    "(browser open 0x8000000000000009|error browser std::bad_alloc); no form shown" + kUnstored;
// The commit fails with RouteConfig's (or the browser's) status; nothing is stored.
const std::string kNotCommitted = "browser shown, select 0x0, commit 0x0 0x8000000000000009" + kUnstored;

// The report driver's browser core could not read the form set that is there.
const std::string kReportFormUnread = "report: form unread";
// Its browser core's look-ups of the HII protocols or of the driver's configuration access, which it answers as
// EFI_NOT_FOUND: no form set it can show.
const std::string kReportFormNone = "report: form none";

const std::map<DxeService, std::vector<std::string>> kExpected = {
    {DxeService::AllocatePool,
     {kNotStarted, kNoModeList, kNotShown, kNotCommitted,
      // Reading PlatformConfig asserts the pool it takes, at start-up and when the browser asks for the form.
      // The report's own browser core reads it too, while the report driver runs.
      R"(halt SetupPanel Library/UefiLib/UefiLib.cpp: \*Value != \(\(void \*\) 0\); no form shown; no token writes)",
      R"(halt (browser|HearthDxeReport) Library/UefiLib/UefiLib.cpp: \*Value != \(\(void \*\) 0\); no form shown)",
      // The report driver's QueryMode: that mode is reported unread; its browser core's own pool: the form is.
      R"(report: (mode \d|form unread))", "ok"}},
    {DxeService::CreateEvent, {kNotStarted}},
    {DxeService::RegisterProtocolNotify, {kNotStarted}},
    {DxeService::NewPackageList, {kNotStarted}},
    // SetupPanel's first signal is asserted.
    {DxeService::SignalEvent,
     {"halt SetupPanel SetupPanel/Platform.cpp: !EFI_ERROR \\(Status\\); no form shown" + kUnstored}},
    // Closing the event once the form is populated is asserted; the notification runs inside the display
    // driver's installation of its graphics output.
    {DxeService::CloseEvent,
     {"halt BochsDisplayDxe SetupPanel/Platform.cpp: !EFI_ERROR \\(Status\\); no form shown" + kUnstored}},
    {DxeService::InstallMultipleProtocolInterfaces,
     {kNotStarted,
      // The display driver returns the status: no graphics output, so no mode list either.
      "BochsDisplayDxe 0x8000000000000009; " + kNoModeListShown + "; report: form 3, graphics none"}},
    {DxeService::UninstallMultipleProtocolInterfaces, {"unload 0x8000000000000009"}},
    {DxeService::HandleProtocol,
     {// The loaded image is asserted at start-up.
      R"(halt SetupPanel Library/UefiDriverEntryPoint/DriverEntryPoint.cpp: !EFI_ERROR \(Status\); no form shown(; no token writes)?)" +
          kUnstored,
      // The browser's own look-ups of the driver's protocols: it shows nothing, or commits nothing.
      "browser open 0x800000000000000E; no form shown" + kUnstored,
      "browser shown, select 0x0, commit (0x0 0x800000000000000E|0x8000000000000003 -)" + kUnstored, kReportFormNone,
      "ok"}},
    {DxeService::LocateProtocol,
     {R"(halt SetupPanel Library/(UefiDevicePathLibDevicePathProtocol/UefiDevicePathLib|UefiHiiServicesLib/UefiHiiServicesLib|DxePcdLib/DxePcdLib).cpp: !EFI_ERROR \(Status\); no form shown(; no token writes)?)" +
          kUnstored,
      // No graphics output found for the registration: the event stays armed.
      kNoModeList,
      "error browser the setup browser needs the HII database, string and routing protocols; no form shown" + kUnstored,
      // The report driver says what it could not look up.
      R"(report: (graphics unread|tokens 0))",
      // The display driver without the tokens keeps its own mode.
      R"(report: display 1, graphics 5)", kReportFormNone,
      // The HII font and image protocols, whose results SetupPanel ignores.
      "ok"}},
    {DxeService::GetVariable,
     {kNotShown, kNotCommitted, R"(report: platform-config unread)", kReportFormUnread,
      // An unreadable PlatformConfig is logged and start-up goes on without writing the tokens.
      R"(no token writes; report: display 1, graphics 5, token 1E, token 22)", "ok"}},
    {DxeService::SetVariable, {kNotCommitted}},
    {DxeService::PcdWrite,
     {R"(halt SetupPanel SetupPanel/Platform.cpp: !RETURN_ERROR \(PcdStatus\); no form shown; (no token writes|token writes differ))"}},
    {DxeService::UpdatePackageList, {kNoModeList}},
    {DxeService::NewString, {kNoModeList}},
    {DxeService::ExportPackageLists, {kNoModeList, kNotShown, kReportFormUnread}},
    {DxeService::GetLanguages, {kNoModeList, kNotShown, kReportFormUnread}},
    {DxeService::BlockToConfig, {kNotShown, kNotCommitted, kReportFormUnread}},
    {DxeService::ConfigToBlock, {kNotShown, kNotCommitted, kReportFormUnread}},
};

TEST(DxeFaultSweep, EveryFailingCallOfTheDxePhaseEndsAsItsDriverSays) {
  auto started = std::chrono::steady_clock::now();
  unsigned runs = 0;
  for (const SweptRun &swept : kRuns) {
    SCOPED_TRACE(swept.name);
    CleanRun clean = cleanRun(swept);
    std::vector<SweptService> services;
    for (const ServiceName &s : kServices) {
      auto expected = kExpected.find(s.service);
      services.push_back({s.name, clean.calls[s.service], expected == kExpected.end() ? nullptr : &expected->second});
    }
    std::vector<SweepTally> tallies = sweepServices(services, [&](size_t service, unsigned nth) {
      return faultedRun(swept, clean.state, kServices[service].service, nth);
    });
    for (const SweepTally &tally : tallies) runs += tally.swept;
    std::cout << describeTallies(swept.name, tallies);
  }
  std::cout << runs << " faulted runs in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
}

}  // namespace
}  // namespace hearth::test
