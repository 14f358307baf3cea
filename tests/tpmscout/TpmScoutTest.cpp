// TpmScout against each TPM model: the interface type, the token writes, the PPIs and messages in their order,
// and the bounded locality wait.
#include <Guid/TpmInstance.h>
#include <Ppi/TpmNotice.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ModuleBench.h"
#include "TimerWaits.h"
#include "machine/AccessAudit.h"

namespace hearth::test {
namespace {

// Each test runs the TpmScout module on a simulated machine with a chosen TPM model and scripted
// tokens, then compares what the module left behind: token log, console text, notice PPIs and
// register accesses. Scout ties these together: its constructor fixes the machine and the starting
// tokens, run() executes the module once, and the helpers read the results back. Short runs are
// checked from the machine's recorded accesses. The polling runs switch recording off, so
// PollWatch must be attached after the Scout is built and before run(), and it counts polls and
// timer waits as they happen.
constexpr unsigned kTokenIdleBypass = 2;
constexpr unsigned kTokenDeviceGuid = 9;
constexpr unsigned kTokenInterfaceType = 12;
constexpr uint64_t kTpmBase = 0xFED40000;
const EFI_GUID kSelectionNotice = TPM_SELECTION_NOTICE_PPI_GUID;
const EFI_GUID kSetupFinished = TPM_SETUP_FINISHED_PPI_GUID;
const EFI_GUID kDiscreteTpm2 = DISCRETE_TPM2_DEVICE_GUID;

const std::string kStart = "TpmScoutEntryPoint\r\n";
const std::string kDetected = "TpmScoutEntryPoint: TPM2 detected\r\n";
const std::string kNotDetected = "TpmScoutEntryPoint: no TPM2 detected\r\n";

struct Scout {
  // With 0xFF in token 12 the module probes for the interface and writes its answer back; with
  // 0xFF in token 2 it does the same for idle bypass once the type is CRB. Any other value stands
  // as an earlier decision and is left alone.
  Scout(MachineConfig config, uint8_t interfaceType = 0xFF, uint8_t idleBypass = 0xFF) : bench(config) {
    bench.tokens().define8(kTokenInterfaceType, interfaceType);
    bench.tokens().define8(kTokenIdleBypass, idleBypass);
    // The device token starts with room for 16 bytes and no content, so finding it empty after a
    // run shows that the module never wrote it.
    bench.tokens().definePointer(kTokenDeviceGuid, 16, {});
  }
  ModuleRun run() { return bench.run("TpmScout"); }
  // The notice PPIs installed, in order; they carry no interface.
  std::vector<GuidBytes> notices() {
    std::vector<GuidBytes> guids;
    auto installed = bench.pei().installedPpis();
    // Index 0 can be skipped only because Scout's bench installs the database PPI before the
    // module runs.
    for (size_t i = 1; i < installed.size(); ++i) {  // after the scripted PCD_ACCESS_PPI
      EXPECT_EQ(installed[i].second, nullptr);
      guids.push_back(installed[i].first);
    }
    return guids;
  }
  // Only the prefix decides, not the address, so port lines such as the PM timer reads drop out
  // while an mmio line for any address is kept, in the order of the accesses.
  std::vector<std::string> tpmTrace() {
    std::vector<std::string> mmio;
    for (const std::string &line : registerTrace(bench.machine().accesses())) {
      if (line.rfind("mmio", 0) == 0) mmio.push_back(line);
    }
    return mmio;
  }
  ModuleBench bench;
};

// The grant behaviour keeps its default here. A test that wants a late grant or none changes
// tpmGrant on the result before it builds a Scout, which takes the configuration by value.
MachineConfig withTpm(TpmModel model, MachineType type = MachineType::Q35) {
  MachineConfig config;
  config.type = type;
  config.tpm = model;
  return config;
}

TEST(TpmScout, EachModelGivesItsInterfaceTokensPpisAndMessages) {
  // tokenLog holds reads and writes together. The rows share their first three entries: token 12
  // is read, the probe's answer is written, and it is read again. CRB rows add a read and a write
  // of token 2, and a row with no device lacks the final WritePointer.
  struct Case {
    TpmModel model;
    uint8_t type;
    std::vector<std::string> tokenLog;
    bool detected;
  } cases[] = {
      {TpmModel::Floating, 3, {"ReadUint8(12)", "WriteUint8(12,3)", "ReadUint8(12)", "ReadUint8(12)"}, false},
      {TpmModel::Tis13,
       0,
       {"ReadUint8(12)", "WriteUint8(12,0)", "ReadUint8(12)", "ReadUint8(12)", "WritePointer(9,16)"},
       true},
      {TpmModel::Fifo,
       1,
       {"ReadUint8(12)", "WriteUint8(12,1)", "ReadUint8(12)", "ReadUint8(12)", "WritePointer(9,16)"},
       true},
      {TpmModel::Crb,
       2,
       {"ReadUint8(12)", "WriteUint8(12,2)", "ReadUint8(12)", "ReadUint8(2)", "WriteUint8(2,0)", "ReadUint8(12)",
        "WritePointer(9,16)"},
       true},
      {TpmModel::CrbIdleBypass,
       2,
       {"ReadUint8(12)", "WriteUint8(12,2)", "ReadUint8(12)", "ReadUint8(2)", "WriteUint8(2,1)", "ReadUint8(12)",
        "WritePointer(9,16)"},
       true},
  };
  for (const Case &c : cases) {
    for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
      SCOPED_TRACE(testing::Message() << tpmModelName(c.model) << " on " << machineTypeName(type));
      // A new Scout for each pair of model and machine gives every run an empty log and console
      // and undecided tokens.
      Scout scout(withTpm(c.model, type));
      ModuleRun run = scout.run();
      // The streamed text is evaluated only when the check fails, which is when halt holds a value
      // to dereference. A failure also leaves the whole test, so later models are not tried.
      ASSERT_FALSE(run.halt) << run.halt->expression;
      EXPECT_EQ(run.status, EFI_SUCCESS);
      EXPECT_EQ(scout.bench.tokens().value8(kTokenInterfaceType), c.type);
      // Compared whole and in order, so one extra read fails it. The log's length is also the
      // expected number of PPI locates: 4 for the floating window, 5 for FIFO and 7 for CRB.
      EXPECT_EQ(scout.bench.tokens().log(), c.tokenLog);
      // Every database access locates the PPI afresh.
      EXPECT_EQ(scout.bench.pei().calls(PeiService::LocatePpi), c.tokenLog.size());
      // The tokens are settled before the module's first message; the device token after the detection message.
      const ScriptedTokens &tokens = scout.bench.tokens();
      // consoleAt gives the console text as it stood at that log entry. An empty string here means
      // the type was written before anything was printed.
      EXPECT_EQ(tokens.consoleAt(tokens.find("WriteUint8(12," + std::to_string(c.type) + ")")), "");
      if (c.detected) {
        EXPECT_EQ(tokens.consoleAt(tokens.find("WritePointer(9,16)")), kStart + kDetected);
        EXPECT_EQ(scout.bench.console(), kStart + kDetected);
        EXPECT_EQ(scout.notices(), std::vector<GuidBytes>{guidOf(kSelectionNotice)});
        // The size is asserted first because memcmp reads 16 bytes whatever the token holds.
        ASSERT_EQ(scout.bench.tokens().bytes(kTokenDeviceGuid).size(), 16u);
        EXPECT_EQ(std::memcmp(scout.bench.tokens().bytes(kTokenDeviceGuid).data(), &kDiscreteTpm2, 16), 0);
      } else {
        EXPECT_EQ(scout.bench.console(), kStart + kNotDetected);
        // The vector comparison checks count and order: setup-finished comes before the selection
        // notice. The extra parentheses keep the macro from splitting its arguments at the comma
        // inside the braces.
        EXPECT_EQ(scout.notices(), (std::vector<GuidBytes>{guidOf(kSetupFinished), guidOf(kSelectionNotice)}));
        EXPECT_TRUE(scout.bench.tokens().bytes(kTokenDeviceGuid).empty());
      }
      PciWindowAudit audit = PciWindowAudit::of(scout.bench.machine().accesses());
      // front() would be undefined on an empty list, but it is reached only after the check has
      // failed and the list therefore has an entry.
      EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
    }
  }
}

TEST(TpmScout, ProbeAndRequestRegisterAccessesInProgramOrder) {
  Scout crb(withTpm(TpmModel::Crb));
  crb.run();
  // The identifier 25811 has low byte 11 and bit 4000 set, the same pattern as the CRB row of the
  // decoding test below. The request is a 32-bit write at offset 8 and the grant is read at offset
  // C. It is there on the first poll, so the trace ends.
  EXPECT_EQ(crb.tpmTrace(), (std::vector<std::string>{
                                "mmio R8 FED40000 = 81",      // anything there?
                                "mmio R32 FED40030 = 25811",  // interface identifier, then capability
                                "mmio R32 FED40014 = 0",
                                "mmio R32 FED40030 = 25811",  // idle bypass for token 2
                                "mmio R8 FED40000 = 81",
                                "mmio W32 FED40008 = 1",
                                "mmio R32 FED4000C = 1",
                            }));
  Scout fifo(withTpm(TpmModel::Fifo));
  fifo.run();
  // FIFO has no idle-bypass step, so the second read of the access register follows the probe
  // directly. The request is a byte write to that same register, and the next read shows the grant
  // as 81 turning into A1.
  EXPECT_EQ(fifo.tpmTrace(), (std::vector<std::string>{
                                 "mmio R8 FED40000 = 81",
                                 "mmio R32 FED40030 = 2100",
                                 "mmio R32 FED40014 = 30000697",
                                 "mmio R8 FED40000 = 81",
                                 "mmio W8 FED40000 = 2",
                                 "mmio R8 FED40000 = A1",
                             }));
}

// A device whose identification registers read as a case says, and that grants locality at once.
class ScriptedTpm : public MemoryDevice {
 public:
  // The machine is given a plain pointer to this object, so the destructor has to release the
  // claim before the object goes away.
  ScriptedTpm(Machine &machine, uint32_t interfaceId, uint32_t capability)
      : machine_(machine), interfaceId_(interfaceId), capability_(capability) {
    machine_.claimMemory(kTpmBase, kTpmBase + 0x4FFF, this);
  }
  ~ScriptedTpm() override { machine_.releaseDevice(this); }
  uint32_t memoryRead(uint64_t address, unsigned) override {
    // Offset 0 answers A1 both before and after the request, and offset C answers 1, so the TIS,
    // FIFO and CRB paths each see their grant on the first poll. The subtraction cannot go below
    // zero, since the claimed range starts at kTpmBase.
    switch (address - kTpmBase) {
      case 0x00:
        return 0xA1;
      case 0x0C:
        return 0x1;
      case 0x14:
        return capability_;
      case 0x30:
        return interfaceId_;
      default:
        return 0;
    }
  }
  // Requests can be dropped because the registers read as granted from the start.
  void memoryWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  Machine &machine_;
  uint32_t interfaceId_, capability_;
};

TEST(TpmScout, InterfaceIdentifierDecoding) {
  // Neighbouring rows change one thing at a time: 4011 and 0011 differ only in bit 4000, and the
  // two rows with identifier 2000 differ only in the capability, 30000000 against 20000000.
  // Whatever matches neither the CRB nor the FIFO pattern ends as type 0.
  struct Case {
    uint32_t interfaceId, capability;
    uint8_t type;
  } cases[] = {
      {0x00004011, 0x00000000, 2},  // CRB type and version, CRB supported
      {0x00000011, 0x00000000, 0},  // CRB type and version without CRB support: TIS
      {0x00002000, 0x30000000, 1},  // FIFO type, FIFO supported, platform-profile FIFO version
      {0x00002000, 0x20000000, 0},  // FIFO supported but TIS 1.3 version
      {0x00000000, 0x30000000, 0},  // FIFO type without FIFO support
      {0x00006021, 0x30000000, 0},  // any other type or version
      {0xFFFFFFFF, 0x30000000, 0},  // no identifier register
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.interfaceId << " / " << c.capability);
    Scout scout(withTpm(TpmModel::None));
    // Declared after scout, so it is destroyed first and its destructor still finds the machine
    // alive.
    ScriptedTpm device(scout.bench.machine(), c.interfaceId, c.capability);
    ASSERT_FALSE(scout.run().halt);
    EXPECT_EQ(scout.bench.tokens().value8(kTokenInterfaceType), c.type);
  }
}

TEST(TpmScout, PresetTokensSkipTheProbeAndTheIdleBypassRead) {
  // A preset type costs 3 accesses: the access register, the request and one poll. The last row
  // adds the 3 probe reads for 6, one fewer than the full CRB trace because the bypass read is
  // skipped. The two preset-bypass rows use the model whose own answer would be the opposite
  // value, so an overwritten token would show.
  struct Case {
    const char *what;
    TpmModel model;
    uint8_t interfaceType, idleBypass;
    std::vector<std::string> writes;
    uint8_t finalIdleBypass;
    std::string console;
    size_t tpmAccesses;
  } cases[] = {
      {"FIFO preset on a FIFO device", TpmModel::Fifo, 1, 0xFF, {"WritePointer(9,16)"}, 0xFF, kStart + kDetected, 3},
      {"CRB with idle bypass already 0",
       TpmModel::CrbIdleBypass,
       2,
       0,
       {"WritePointer(9,16)"},
       0,
       kStart + kDetected,
       3},
      {"CRB with idle bypass already 1", TpmModel::Crb, 2, 1, {"WritePointer(9,16)"}, 1, kStart + kDetected, 3},
      {"none preset on a CRB device", TpmModel::Crb, 3, 0xFF, {}, 0xFF, kStart + kNotDetected, 0},
      {"unknown preset value", TpmModel::Fifo, 7, 0xFF, {}, 0xFF, kStart + kNotDetected, 0},
      {"CRB undetermined but bypass preset",
       TpmModel::CrbIdleBypass,
       0xFF,
       0,
       {"WriteUint8(12,2)", "WritePointer(9,16)"},
       0,
       kStart + kDetected,
       6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Scout scout(withTpm(c.model), c.interfaceType, c.idleBypass);
    ASSERT_FALSE(scout.run().halt);
    EXPECT_EQ(scout.bench.tokens().writes(), c.writes);
    EXPECT_EQ(scout.bench.tokens().value8(kTokenIdleBypass), c.finalIdleBypass);
    EXPECT_EQ(scout.bench.console(), c.console);
    EXPECT_EQ(scout.tpmTrace().size(), c.tpmAccesses);
  }
}

TEST(TpmScout, PresetInterfaceOnAFloatingWindowFindsNoDevice) {
  // The window reads all ones: whatever earlier modules decided, the access register says nobody is there.
  // A CRB decision still settles the idle-bypass token first, from an identifier of all ones.
  struct Case {
    // Types 0, 1 and 2 read the access register once, get FF and stop without a request. Type 3
    // already says that there is no device, so the window is not touched at all.
    uint8_t interfaceType, idleBypass;
    std::vector<std::string> writes;
    uint8_t finalIdleBypass;
    std::vector<std::string> tpmTrace;
  } cases[] = {
      {0, 0xFF, {}, 0xFF, {"mmio R8 FED40000 = FF"}},
      {1, 0xFF, {}, 0xFF, {"mmio R8 FED40000 = FF"}},
      {2, 0xFF, {"WriteUint8(2,1)"}, 1, {"mmio R32 FED40030 = FFFFFFFF", "mmio R8 FED40000 = FF"}},
      {2, 0, {}, 0, {"mmio R8 FED40000 = FF"}},
      {3, 0xFF, {}, 0xFF, {}},
  };
  for (const Case &c : cases) {
    // The casts make the tokens print as numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "token 12 = " << int(c.interfaceType) << ", token 2 = " << int(c.idleBypass));
    Scout scout(withTpm(TpmModel::Floating), c.interfaceType, c.idleBypass);
    ModuleRun run = scout.run();
    ASSERT_FALSE(run.halt) << run.halt->expression;
    EXPECT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(scout.bench.tokens().writes(), c.writes);
    EXPECT_EQ(scout.bench.tokens().value8(kTokenInterfaceType), c.interfaceType);
    EXPECT_EQ(scout.bench.tokens().value8(kTokenIdleBypass), c.finalIdleBypass);
    EXPECT_EQ(scout.tpmTrace(), c.tpmTrace);
    EXPECT_EQ(scout.bench.console(), kStart + kNotDetected);
    EXPECT_EQ(scout.notices(), (std::vector<GuidBytes>{guidOf(kSetupFinished), guidOf(kSelectionNotice)}));
    EXPECT_TRUE(scout.bench.tokens().bytes(kTokenDeviceGuid).empty());
  }
}

// Counts the TPM polls and the timer waits between them as the run streams by.
struct PollWatch {
  // The observer captures this, so the object must stay at its address for the whole run. The
  // timer port has to be the one the machine type uses, or no waits are seen.
  explicit PollWatch(Machine &machine, uint16_t timerPort) : waits(timerPort) {
    machine.setRecording(false);
    machine.setObserver([this](const Access &access) {
      waits.observe(access);
      audit.observe(access);
      bool poll =
          (access.kind == AccessKind::MmioRead && (access.address == kTpmBase || access.address == kTpmBase + 0x0C));
      // Reads of the access register before the request belong to the probe and the presence
      // check. Counting starts at the first write, so a FIFO run's third read of that register is
      // poll 1.
      if (access.kind == AccessKind::MmioWrite) requested = true;
      if (poll && requested) {
        ++polls;
        // At poll n exactly n - 1 waits must have begun: none at poll 1, four at poll 5.
        if (waits.waits().size() != polls - 1) inOrder = false;  // one wait after each failed poll, none before
      }
    });
  }
  TimerWaits waits;
  PciWindowAudit audit;  // over the whole run, which is too long to record
  bool requested = false;
  bool inOrder = true;
  size_t polls = 0;
};

TEST(TpmScout, LocalityGrantedLateIsDetectedAfterOneDelayPerFailedPoll) {
  // A grant seen on the first poll after the request is detected with no delay at all.
  for (unsigned afterPolls : {0u, 4u}) {
    for (TpmModel model : {TpmModel::Tis13, TpmModel::Crb}) {
      SCOPED_TRACE(testing::Message() << tpmModelName(model) << ", granted after " << afterPolls << " polls");
      MachineConfig config = withTpm(model);
      config.tpmGrant.afterPolls = afterPolls;
      Scout scout(config);
      PollWatch watch(scout.bench.machine(), 0x608);
      ASSERT_FALSE(scout.run().halt);
      EXPECT_EQ(watch.polls, afterPolls + 1);
      EXPECT_TRUE(watch.inOrder);
      ASSERT_EQ(watch.waits.waits().size(), afterPolls);
      // The PM timer runs at 3.579545 MHz, so 30 microseconds are 107.4 ticks and a full wait
      // needs at least 108. elapsed() works modulo 2^24, so a counter that wraps during a wait
      // still gives the right length.
      for (const auto &wait : watch.waits.waits()) EXPECT_GT(wait.elapsed(), 107u);
      EXPECT_EQ(scout.bench.console(), kStart + kDetected);
    }
  }
}

TEST(TpmScout, NeverGrantingDeviceIsPolled25000TimesWithA30MicrosecondDelayAfterEach) {
  struct Case {
    const char *what;
    TpmModel model;
    uint8_t type;
  } cases[] = {
      {"FIFO device that never grants", TpmModel::Fifo, 1},
      {"CRB device that never grants", TpmModel::Crb, 2},
      // No TPM: the window's zeros look like a TIS device that never grants locality.
      {"no TPM", TpmModel::None, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MachineConfig config = withTpm(c.model, MachineType::Pc);
    config.tpmGrant.afterPolls = TpmGrant::kNever;
    Scout scout(config);
    PollWatch watch(scout.bench.machine(), 0xB008);
    Machine &m = scout.bench.machine();
    // Taken after the bench is set up, so only the module's run is measured.
    uint64_t before = m.clock().nowPicoseconds();
    ModuleRun run = scout.run();
    ASSERT_FALSE(run.halt);
    EXPECT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(scout.bench.tokens().value8(kTokenInterfaceType), c.type);
    EXPECT_EQ(watch.polls, 25000u);
    EXPECT_TRUE(watch.inOrder);
    // inOrder is checked only when a poll arrives, so it cannot see a missing wait after the last
    // one. This count covers that wait.
    ASSERT_EQ(watch.waits.waits().size(), 25000u);
    // Counting short waits first gives one failure for a broken delay instead of up to 25000.
    size_t short_waits = 0;
    for (const auto &wait : watch.waits.waits()) short_waits += wait.elapsed() <= 107 ? 1 : 0;
    EXPECT_EQ(short_waits, 0u);
    // About 750 ms of virtual time, in far less real time.
    double ms = static_cast<double>(m.clock().nowPicoseconds() - before) / 1e9;
    // A millisecond is 1e9 picoseconds, and 25000 waits of 30 microseconds make 750 ms. The upper
    // bound leaves room for the register accesses and for waits that overshoot by some ticks.
    EXPECT_GT(ms, 750.0);
    EXPECT_LT(ms, 900.0);
    EXPECT_EQ(scout.bench.console(), kStart + kNotDetected);
    EXPECT_EQ(scout.notices(), (std::vector<GuidBytes>{guidOf(kSetupFinished), guidOf(kSelectionNotice)}));
    watch.audit.finish();
    EXPECT_TRUE(watch.audit.violations().empty()) << watch.audit.violations().front();
    // Without at least one window seen, an empty list of violations would prove nothing.
    EXPECT_GT(watch.audit.windows(), 0u);
  }
}

TEST(TpmScout, FailuresOfTheDatabaseAndTheFoundationStopTheModule) {
  {
    Scout scout(withTpm(TpmModel::Fifo));
    // A FIFO device is detected, so the run gets as far as writing the device token, where this
    // status comes back.
    scout.bench.tokens().setWritePointerStatus(EFI_OUT_OF_RESOURCES);
    ModuleRun run = scout.run();
    ASSERT_TRUE(run.halt);
    EXPECT_EQ(run.halt->expression, "!EFI_ERROR (Status)");
    EXPECT_EQ(run.halt->file, "Tcg/TpmScout.cpp");
    EXPECT_NE(scout.bench.console().find("\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"), std::string::npos);
  }
  {
    Scout scout(withTpm(TpmModel::Floating));
    // The floating window is used because its run installs two notices. The fault has to be armed
    // before run().
    scout.bench.pei().armFault({PeiService::InstallPpi, 2, EFI_OUT_OF_RESOURCES});
    ModuleRun run = scout.run();
    ASSERT_TRUE(run.halt);
    EXPECT_EQ(run.halt->expression, "!EFI_ERROR (Status)");
  }
  {
    // Without the database PPI the first token access fails its locate.
    ModuleBench bench(withTpm(TpmModel::Fifo), false);
    // The bench is used directly, since Scout always builds one with the database. The halt is
    // then reported from the library that does the locate, not from the module's own file.
    ModuleRun run = bench.run("TpmScout");
    ASSERT_TRUE(run.halt);
    EXPECT_EQ(run.halt->file, "Library/PeiPcdLib/PeiPcdLib.cpp");
    EXPECT_EQ(run.halt->expression, "!EFI_ERROR (Status)");
    EXPECT_NE(bench.console().find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos);
  }
}

}  // namespace
}  // namespace hearth::test
