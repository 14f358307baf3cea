// Every call of each PEI service that the foundation can make fail, failed in turn over a whole boot of the
// machine: each boot must end with the result its modules give for that failure (a halt on their assertion, a
// module's error status, or a completed boot with the state a clean boot leaves), never a crash, a hang, or a
// completed boot whose state differs from the clean one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <map>
#include <sstream>

#include "FaultSweep.h"
#include <Ppi/PcdAccess.h>

#include "machine/MachineBoot.h"

namespace hearth::test {
namespace {

struct ServiceName {
  PeiService service;
  const char *name;
};
const ServiceName kServices[] = {{PeiService::CreateHob, "CreateHob"},
                                 {PeiService::AllocatePool, "AllocatePool"},
                                 {PeiService::InstallPpi, "InstallPpi"},
                                 {PeiService::NotifyPpi, "NotifyPpi"},
                                 {PeiService::LocatePpi, "LocatePpi"}};

// The boots swept: the default machine, one whose TPM does not answer (TpmScout's other installation), one whose
// settings select a SKU and a default store (TokenVault's callbacks and NV-store HOB), and one where a later module
// reads every token through PCD_ACCESS_PPI with a variable stored for a variable-backed token (TokenVault's
// variable read, the only pool user).
struct SweptBoot {
  const char *name;
  TpmModel tpm;
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  bool readTokens;
};
const SweptBoot kBoots[] = {{"q35 crb", TpmModel::Crb, std::nullopt, std::nullopt, false},
                            {"q35 floating", TpmModel::Floating, std::nullopt, std::nullopt, false},
                            {"q35 crb sku 2 store 1", TpmModel::Crb, 2, 1, false},
                            {"q35 crb token reader", TpmModel::Crb, std::nullopt, std::nullopt, true}};

constexpr const char *kTokenReader = "TokenReader";
const EFI_GUID kPcdAccessGuid = PCD_ACCESS_PPI_GUID;

// A later module of the host's own: reads every token by number as a consumer would, and keeps what it read.
ModuleRun readEveryToken(PeiFoundation &foundation, std::string &values) {
  ModuleRun run{kTokenReader, EFI_SUCCESS, std::nullopt};
  const EFI_PEI_SERVICES **services = foundation.services();
  VOID *interface = nullptr;
  run.status = (*services)->LocatePpi(services, &kPcdAccessGuid, 0, nullptr, &interface);
  if (EFI_ERROR(run.status)) return run;
  const auto *pcd = static_cast<const PCD_ACCESS_PPI *>(interface);
  try {
    UINTN token = 0;
    for (unsigned count = 0; count < 1000 && !EFI_ERROR(pcd->NextToken(nullptr, &token)) && token != 0; ++count) {
      UINTN size = pcd->ReadSize(token);
      const auto *value = static_cast<const uint8_t *>(pcd->ReadPointer(token));
      values += std::to_string(token) + ":";
      for (UINTN index = 0; index < size; ++index) values += " " + std::to_string(value[index]);
      values += "\n";
    }
  } catch (const ModuleHalted &halted) {
    run.halt = halted.report;
    run.status = EFI_ABORTED;
  }
  return run;
}

// What a boot left that a clean boot can be compared with; addresses of the world's own memory differ between
// boots, so HOBs are compared by their shape and the database by its bytes.
struct BootState {
  std::vector<std::string> steps;
  std::vector<std::string> hobs;
  std::vector<GuidBytes> ppis;
  std::vector<uint8_t> database;
  std::string console;
  std::string report;
  std::string tokensRead;  // by the token reader, when it runs
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

BootState stateOf(const MachineBootResult &result) {
  BootState state;
  for (const ModuleRun &step : result.pei.steps) state.steps.push_back(step.name + " " + hex(step.status));
  for (const HobEntry &hob : result.pei.hobs) {
    std::string shape = hex(hob.type) + "/" + std::to_string(hob.length);
    if (hob.name) shape += "/" + hex((*hob.name)[0]) + hex((*hob.name)[1]);
    state.hobs.push_back(shape);
  }
  state.ppis = result.pei.ppis;
  state.database = result.pei.database;
  state.console = result.pei.console;
  state.report = result.pei.report;
  return state;
}

// The HOB list walks from the hand-off HOB to the end HOB that the hand-off HOB names, with no HOB past it.
std::string hobListFault(const PeiBootResult &pei) {
  if (pei.hobs.empty() || pei.hobs.front().type != EFI_HOB_TYPE_HANDOFF) return "no hand-off HOB";
  const HobEntry &last = pei.hobs.back();
  if (last.type != EFI_HOB_TYPE_END_OF_HOB_LIST) return "the HOB list does not reach its end HOB";
  if (last.offset + 8 != pei.hobList.size()) return "the end HOB is not where the hand-off HOB says";
  return {};
}

// What of the state differs from a clean boot's; the console only where asked, since a module that returns an
// error says why there.
std::string differences(const BootState &clean, const BootState &faulted, bool console = true) {
  std::string what;
  auto note = [&](bool same, const std::string &part) {
    if (!same) what += (what.empty() ? "" : ", ") + part;
  };
  note(clean.hobs == faulted.hobs, "HOBs");
  note(clean.ppis == faulted.ppis, "PPIs");
  note(clean.database == faulted.database, "database");
  note(!console || clean.console == faulted.console, "console");
  note(clean.tokensRead == faulted.tokensRead, "tokens read");
  return what;
}

PeiBootConfig baseConfig(const SweptBoot &boot) {
  PeiBootConfig config = platformBootConfig(hearthPlatformDescription());
  config.sku = boot.sku;
  config.defaultStore = boot.defaultStore;
  if (boot.readTokens) {
    // Token 8 is backed by the global variable "Timeout".
    const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                              0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
    config.variables.set(u"Timeout", global, 7, {9, 0});
  }
  return config;
}

MachineConfig machineConfig(const SweptBoot &boot) {
  MachineConfig config;
  config.tpm = boot.tpm;
  if (boot.readTokens) config.peiModules = std::vector<std::string>{"SmramGate", "TpmScout", kTokenReader};
  return config;
}

// One boot of the machine, with the fault armed when there is one.
struct Boot {
  Boot(const SweptBoot &swept, std::optional<FaultPlan> fault)
      : board(machineConfig(swept)), boot((board.machine().setRecording(false), board), configWith(swept, fault)) {
    if (swept.readTokens) {
      PeiFoundation &foundation = boot.pei().foundation();
      foundation.addStandIn(kTokenReader, [this, &foundation] { return readEveryToken(foundation, tokensRead); });
    }
  }
  static PeiBootConfig configWith(const SweptBoot &swept, std::optional<FaultPlan> fault) {
    PeiBootConfig config = baseConfig(swept);
    if (fault) config.faults = {*fault};
    return config;
  }
  MachineBootResult run() { return boot.run(); }

  EmulatedMachine board;
  MachineBoot boot;
  std::string tokensRead;
};

struct CleanBoot {
  BootState state;
  std::map<PeiService, unsigned> calls;
};

CleanBoot cleanBoot(const SweptBoot &swept) {
  Boot boot(swept, std::nullopt);
  PeiFoundation &foundation = boot.boot.pei().foundation();
  std::map<PeiService, unsigned> before;
  for (const ServiceName &s : kServices) before[s.service] = foundation.calls(s.service);
  MachineBootResult result = boot.run();
  CleanBoot clean{stateOf(result), {}};
  clean.state.tokensRead = boot.tokensRead;
  for (const ServiceName &s : kServices) clean.calls[s.service] = foundation.calls(s.service) - before[s.service];
  EXPECT_TRUE(result.completed()) << swept.name;
  for (const ModuleRun &step : result.pei.steps) EXPECT_EQ(step.status, EFI_SUCCESS) << swept.name << ": " << step.name;
  return clean;
}

// The outcome class of one faulted boot, as a line: "halt Module unit: expression", "error Module status", "ok",
// or what is wrong with it.
std::string faultedBoot(const SweptBoot &swept, const BootState &clean, FaultPlan plan) {
  Boot boot(swept, plan);
  MachineBootResult result = boot.run();
  std::string fault = hobListFault(result.pei);
  if (!fault.empty()) return "broken: " + fault;
  // Every step that did not end as in a clean boot: errors, then the halt that ended the boot.
  std::string outcome;
  for (const ModuleRun &step : result.pei.steps) {
    if (step.halt) {
      outcome +=
          (outcome.empty() ? "" : "; ") + ("halt " + step.name + " " + step.halt->file + ": " + step.halt->expression);
    } else if (EFI_ERROR(step.status)) {
      outcome += (outcome.empty() ? "" : "; ") + ("error " + step.name + " " + hex(step.status));
    }
  }
  if (!result.completed() && outcome.find("halt") == std::string::npos) {
    return "broken: the boot neither halted nor reached the end of PEI";
  }
  BootState state = stateOf(result);
  state.tokensRead = boot.tokensRead;
  if (outcome.find("halt") != std::string::npos) return outcome;
  // A module that returned an error left the state that error explains, and nothing else changed.
  if (!outcome.empty()) {
    std::string differs = differences(clean, state, false);
    return differs.empty() ? outcome : outcome + "; " + differs + " differ";
  }
  std::string differs = differences(clean, state);
  if (!differs.empty()) return "broken: completed, but its " + differs + " differ from a clean boot's";
  std::string report = changedLines(clean.report, state.report);
  return report.empty() ? "ok" : "ok; report: " + report;
}

// What each service's failure may give, wherever in the boot it falls. Every other outcome fails the sweep.
const std::map<PeiService, std::vector<std::string>> kExpected = {
    // Every HOB is built through the HOB library, which asserts a refused creation: TokenVault's two HOBs and
    // its full-image HOB at the end of PEI, the NV-store HOB it builds from its callback while HearthPlatform
    // sets the default store, HearthPlatform's memory, SmramGate's reserved page.
    {PeiService::CreateHob,
     {R"(halt (TokenVault|HearthPlatform|SmramGate|EndOfPei) Library/PeiHobLib/HobLib.cpp: Hob != \(\(void \*\) 0\))"}},
    // Only TokenVault's variable read takes pool, and it asserts the allocation.
    {PeiService::AllocatePool, {R"(halt TokenReader Universal/PCD/Pei/Service.cpp: !EFI_ERROR \(Status\))"}},
    {PeiService::InstallPpi,
     {
         R"(halt TokenVault Universal/PCD/Pei/Pcd.cpp: !EFI_ERROR \(Status\))",
         R"(halt TpmScout Tcg/TpmScout.cpp: !EFI_ERROR \(Status\))",
         // SmramGate returns the installation's status as its own; only its PPI is missing, the HOB and the
         // registers are left as they are.
         R"(error SmramGate 0x80000009; PPIs differ)",
         // HearthPlatform returns the installation's status of its Q35 platform PPI: without it SmramGate's
         // dependency expression never holds, so neither its HOB nor its PPI is there (a boot of an explicit
         // module list dispatches SmramGate all the same).
         R"(error HearthPlatform 0x80000009; (HOBs, )?PPIs differ)",
         // The foundation's own installation of the end-of-PEI PPI: the step says why, no notification runs, so
         // TokenVault builds no full-image HOB (none is built after a SKU was selected either).
         R"(error EndOfPei 0x80000009; (HOBs, )?PPIs differ)",
     }},
    {PeiService::NotifyPpi,
     {
         R"(halt TokenVault Universal/PCD/Pei/Pcd.cpp: !EFI_ERROR \(Status\))",
         // The report is a diagnostic: the module says why there is none, and the boot goes on.
         R"(error HearthReport 0x80000009)",
     }},
    {PeiService::LocatePpi,
     {
         R"(halt (SmramGate|TpmScout) Library/PeiPcdLib/PeiPcdLib.cpp: !EFI_ERROR \(Status\))",
         R"(halt TokenReader Universal/PCD/Pei/Service.cpp: !EFI_ERROR \(Status\))",
         // Without TokenVault's PPI the platform module applies nothing and says so: the database keeps the
         // image's own settings (and no NV-store HOB is built for a default store), and a VPD token then has no
         // base to be read from.
         R"(error HearthPlatform 0x80000009; (HOBs, )?database differ)",
         R"(error HearthPlatform 0x80000009; halt TokenReader Universal/PCD/Pei/Service.cpp: VpdBaseAddress != 0)",
         // The reader reads nothing: no variable is copied into the database, no pool taken for it.
         R"(error TokenReader 0x80000009; HOBs, database, tokens read differ)",
         // The report module's own look-ups: the report says what it could not read, the rest is as in a clean
         // boot.
         R"(ok; report: (ppis unlisted|smram-map 80000009|tpm-tokens 0))",
     }},
};

TEST(PeiFaultSweep, EveryFailingCallOfAWholeBootEndsAsItsModuleSays) {
  auto started = std::chrono::steady_clock::now();
  unsigned boots = 0;
  std::map<PeiService, unsigned> sweptCalls;
  for (const SweptBoot &swept : kBoots) {
    SCOPED_TRACE(swept.name);
    CleanBoot clean = cleanBoot(swept);
    std::vector<SweptService> services;
    for (const ServiceName &s : kServices)
      services.push_back({s.name, clean.calls[s.service], &kExpected.at(s.service)});
    std::vector<SweepTally> tallies = sweepServices(services, [&](size_t service, unsigned nth) {
      return faultedBoot(swept, clean.state, {kServices[service].service, nth, EFI_OUT_OF_RESOURCES});
    });
    for (size_t service = 0; service < tallies.size(); ++service) {
      boots += tallies[service].swept;
      sweptCalls[kServices[service].service] += tallies[service].swept;
    }
    std::cout << describeTallies(swept.name, tallies);
  }
  // Every service is reached by some boot; the pool only by the token reader's variable read.
  for (const ServiceName &s : kServices) EXPECT_GT(sweptCalls[s.service], 0u) << s.name << " is never called";
  std::cout << boots << " faulted boots in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
}

}  // namespace
}  // namespace hearth::test
