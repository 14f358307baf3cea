// The PEI modules booted on QEMU by `hearth qemu` under our reset vector, SEC and PEI core: each machine boots (or
// halts) as it does in the host world, with the same console text, the images run where the flash tool says, the
// PEI core hands the HOB list over to the DXE core in long mode, and nothing `hearth qemu` started is left running.
// Every command runs in its own process group under a deadline; past it the group is killed by its id.
#include <Platform/HearthMemoryMap.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HearthRun.h"
#include "hearth/format/HexText.h"
#include "hearth/report/ReportDiff.h"
#include "imagetools/FirmwareVolume.h"
#include "machine/FlashVariableImage.h"

namespace hearth::cli {
namespace {

class QemuBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/', which must not make the state a subdirectory left behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    state_ = std::filesystem::temp_directory_path() / ("hearth-qemu-test-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(state_);
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  CommandRun qemu(std::vector<std::string> options) {
    options.insert(options.begin(), {"qemu", "--json", "--timeout", "20"});
    CommandRun run = runCommand(options, std::chrono::seconds(60));
    Json report = Json::parse(run.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << run.out << run.err;
    if (report.is_object()) {
      // Everything the run started lived in its temporary directory, named on QEMU's command line.
      std::string flash;
      for (const Json &arg : report["qemu"]["commandLine"]) {
        std::string text = arg.get<std::string>();
        if (text.find("Hearth.fd") != std::string::npos) flash = text.substr(text.find("file=") + 5);
      }
      EXPECT_FALSE(flash.empty());
      std::string dir = std::filesystem::path(flash.substr(0, flash.find(','))).parent_path().string();
      EXPECT_EQ(processesMentioning(dir), std::vector<std::string>{}) << "left running from " << dir;
      EXPECT_FALSE(std::filesystem::exists(dir));
    }
    return run;
  }

  // The PEI part of the host world's console for the same machine: the whole console less what SetupPanel wrote
  // (the DXE report's console goes on past the boot, into the form the report reads).
  std::string hostConsole(const std::vector<std::string> &options, std::string *halt = nullptr) {
    std::vector<std::string> arguments = {"boot", "--json", "--state", state_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    CommandRun run = runCommand(arguments, std::chrono::seconds(60));
    if (halt != nullptr) *halt = run.err;
    return bootConsole(run.json());
  }

  // The whole boot's console, DXE's drivers with PEI's modules: on QEMU the one console carries both.
  static std::string bootConsole(const Json &report) { return report["console"].get<std::string>(); }

  static std::vector<std::string> stageNames(const Json &report) {
    std::vector<std::string> names;
    for (const Json &stage : report["stages"]) names.push_back(stage["name"].get<std::string>());
    return names;
  }

  static void expectModulesReturned(const Json &report) {
    for (const Json &stage : report["stages"]) {
      std::string name = stage["name"].get<std::string>();
      if (name == "SEC" || name == "PeiCore") continue;
      EXPECT_EQ(stage["result"], "returned") << stage.dump();
      EXPECT_EQ(stage["status"], "Success") << stage.dump();
      EXPECT_GT(stage["stackBytes"].get<uint64_t>(), 0u) << name;
    }
  }

  // The images ran where the flash tool placed them for the debugger.
  static void expectImagesWherePlaced(const Json &report) {
    for (const Json &placed : report["flash"]["images"]) {
      std::string name =
          placed["name"].get<std::string>() == "HearthPeiCore" ? "PeiCore" : placed["name"].get<std::string>();
      bool seen = false;
      for (const Json &stage : report["stages"]) {
        if (stage["name"] != name) continue;
        seen = true;
        EXPECT_EQ(stage["imageBase"], placed["imageBase"]) << name;
        EXPECT_EQ(stage["entry"], placed["entry"]) << name;
      }
      EXPECT_TRUE(seen) << name << " never started";
    }
  }

  std::filesystem::path state_;
};

TEST_F(QemuBootTest, Q35WithCrbThroughSwtpmBootsAsTheHostWorldDoes) {
  CommandRun run = qemu({"--machine", "q35", "--memory", "2G", "--tpm", "crb"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  EXPECT_EQ(report["result"], "completed");
  EXPECT_EQ(report["qemu"]["exitStatus"], (memory_map::kDebugExitDxeDone << 1) | 1) << "the DXE core powered off";
  EXPECT_EQ(report["dxe"]["completed"], true);
  EXPECT_EQ(stageNames(report), (std::vector<std::string>{"SEC", "PeiCore", "TokenVault", "HearthPlatform", "SmramGate",
                                                          "TpmScout", "HearthReport", "EndOfPei"}));
  expectModulesReturned(report);
  expectImagesWherePlaced(report);
  EXPECT_EQ(report["memory"]["lowBytes"], "0x80000000");
  EXPECT_EQ(report["memory"]["source"], "fw_cfg etc/e820");
  EXPECT_EQ(report["variableStore"]["inFlash"], false) << "no unit 1: an empty store";
  std::string console = report["console"].get<std::string>();
  EXPECT_NE(console.find("TpmScoutEntryPoint: TPM2 detected\r\n"), std::string::npos) << console;
  EXPECT_EQ(console, hostConsole({"--machine", "q35", "--memory", "2G", "--tpm", "crb"}));
}

// The hand-off as the DXE core sees it: the HOB list PEI left in the PEI memory, longer than the report module saw
// it by the three allocations the loading step recorded after the report, and those three (stack, processor tables,
// the core's own image, named by its file) side by side in the DXE memory, the rest of which is free. The identity
// map reaches past all the RAM the machine has.
struct HandOffCase {
  const char *name;
  std::vector<std::string> options;
};

void PrintTo(const HandOffCase &c, std::ostream *out) { *out << c.name; }

class HandOffTest : public QemuBootTest, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(HandOffTest, TheDxeCoreGetsTheHobListWithTheDxeMemorysAllocations) {
  CommandRun run = qemu(GetParam().options);
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  const Json &dxe = report["dxe"];
  ASSERT_EQ(dxe["reached"], true) << report["foundationLog"].get<std::string>();
  EXPECT_EQ(dxe["completed"], true);
  EXPECT_EQ(hexValue(dxe["hobList"]), memory_map::kPeiMemoryBase) << "the hand-off HOB opens the PEI memory";
  ASSERT_TRUE(report["pei"].contains("hobs"));
  size_t reported = report["pei"]["hobs"].size() - 1;  // the report lists the end HOB too
  EXPECT_EQ(dxe["hobCount"], reported + 3) << "three allocation HOBs made after the report";

  uint64_t dxeBase = memory_map::kDxeMemoryBase, dxeEnd = dxeBase + memory_map::kDxeMemorySize;
  std::map<std::string, Json> byKind;
  for (const Json &allocation : dxe["allocations"]) byKind[allocation["kind"].get<std::string>()] = allocation;
  ASSERT_EQ(dxe["allocations"].size(), 3u) << dxe.dump(2);
  ASSERT_EQ(byKind.count("stack") + byKind.count("processor tables") + byKind.count("module"), 3u) << dxe.dump(2);
  const Json &stack = byKind["stack"], &tables = byKind["processor tables"], &module = byKind["module"];
  EXPECT_EQ(hexValue(stack["base"]), dxeBase);
  EXPECT_EQ(hexValue(tables["base"]), hexValue(stack["base"]) + hexValue(stack["bytes"]));
  EXPECT_GE(hexValue(module["base"]), hexValue(tables["base"]) + hexValue(tables["bytes"]));
  EXPECT_EQ(hexValue(module["base"]) % memory_map::kImageAlignment, 0u);
  EXPECT_EQ(module["name"], pcd::formatGuid(fv::derivedFileName("HearthDxeCore"))) << "the module HOB names its file";
  EXPECT_EQ(module["base"], dxe["core"]["imageBase"]) << "where the PEI core said it loaded the image";
  EXPECT_EQ(stack["memoryType"], 4) << "boot services data";
  EXPECT_EQ(tables["memoryType"], 4);
  EXPECT_EQ(module["memoryType"], 5) << "runtime services code: the DXE core serves the runtime services";
  EXPECT_GE(hexValue(dxe["core"]["entry"]), hexValue(module["base"]));
  EXPECT_LT(hexValue(dxe["core"]["entry"]), hexValue(module["base"]) + hexValue(module["bytes"]));
  EXPECT_EQ(hexValue(dxe["memory"]["base"]), hexValue(module["base"]) + hexValue(module["bytes"]))
      << "free from the image's end";
  EXPECT_EQ(hexValue(dxe["memory"]["end"]), dxeEnd) << "to the DXE memory's end";

  uint64_t ramTop = std::max<uint64_t>(1ull << 32, (1ull << 32) + hexValue(report["memory"]["highBytes"]));
  EXPECT_GE(hexValue(dxe["identityMapTop"]), ramTop) << "RAM above 4 GiB is mapped";
  EXPECT_LT(hexValue(dxe["identityMapTop"]), ramTop + (1ull << 30)) << "and no more than a GiB past it";
  EXPECT_NE(report["foundationLog"].get<std::string>().find(
                "PeiCore: long mode, handing over the HOB list at 0x00800000\nDxeCore: HOB list at 0x00800000, "),
            std::string::npos)
      << "the DXE core's first line follows the switch";
}

// The DXE core's memory map as GetMemoryMap gives it (logged after the drivers): in address order without overlap,
// all the RAM QEMU gave but the legacy window, with TSEG reserved on the Q35 (SmramGate carves it from the top of
// low RAM), the base memory below 640 KiB conventional, the flash a runtime window, and the drivers' pages in RAM.
struct MapLine {
  uint64_t start, end;
  std::string type;
  uint64_t attribute;
};

std::vector<MapLine> loggedMap(const std::string &log) {
  std::vector<MapLine> map;
  size_t at = log.find("DxeCore: memory map, ");
  for (size_t line = log.find('\n', at); at != std::string::npos && line != std::string::npos;
       line = log.find('\n', line + 1)) {
    unsigned long long start = 0, end = 0, attribute = 0;
    char type[32] = {};
    if (std::sscanf(log.c_str() + line + 1, "DxeCore:   0x%llx-0x%llx %31[a-zA-Z ], attribute 0x%llx", &start, &end,
                    type, &attribute) != 4)
      break;
    map.push_back({start, end, type, attribute});
  }
  return map;
}

TEST_P(HandOffTest, TheDxeCoresMemoryMapDescribesTheMachine) {
  CommandRun run = qemu(GetParam().options);
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  ASSERT_EQ(report["dxe"]["completed"], true) << "the boot still powers off after the drivers";
  std::string log = report["foundationLog"];
  std::vector<MapLine> map = loggedMap(log);
  ASSERT_FALSE(map.empty()) << log;
  uint64_t low = hexValue(report["memory"]["lowBytes"]), high = hexValue(report["memory"]["highBytes"]);
  uint64_t ram = 0;
  std::map<std::string, uint64_t> bytes;
  for (size_t i = 0; i < map.size(); i++) {
    EXPECT_LT(map[i].start, map[i].end);
    if (i > 0) EXPECT_LE(map[i - 1].end, map[i].start) << "in address order without overlap";
    bytes[map[i].type] += map[i].end - map[i].start;
    if (map[i].type != "MMIO" && map[i].start < (1ull << 32) + high &&
        (map[i].start < low || map[i].start >= 1ull << 32))
      ram += map[i].end - map[i].start;
  }
  EXPECT_EQ(ram, low + high - 0x60000) << "all RAM but the VGA window and the ROM shadows";
  EXPECT_EQ(map.front().start, 0u);
  EXPECT_EQ(map.front().end, 0xA0000u);
  EXPECT_EQ(map.front().type, "conventional");
  bool q35 = std::find(GetParam().options.begin(), GetParam().options.end(), "pc") == GetParam().options.end();
  auto holding = [&](uint64_t address) {
    for (const MapLine &line : map)
      if (line.start <= address && address < line.end) return line;
    return MapLine{0, 0, "none", 0};
  };
  if (q35) {
    MapLine tseg = holding(low - 1);
    EXPECT_EQ(tseg.type, "reserved") << "TSEG, at the top of low RAM";
    EXPECT_EQ(tseg.end, low);
    EXPECT_EQ(holding(0xB0000000).type, "MMIO") << "the PCI Express window";
  }
  EXPECT_EQ(holding(memory_map::kFlashBase).type, "MMIO");
  EXPECT_EQ(holding(memory_map::kFlashBase).attribute, 0x8000000000000001ull) << "uncached, for the runtime";
  EXPECT_EQ(holding(memory_map::kVariableStoreBase).type, "MMIO");
  EXPECT_EQ(holding(0xFED40000).type, "MMIO") << "the TPM window";
  EXPECT_EQ(holding(memory_map::kPeiMemoryBase).type, "boot services data") << "the HOB list stays";
  EXPECT_GT(bytes["boot services code"], 0u) << "the drivers' pages";
  EXPECT_GT(bytes["conventional"], low / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, HandOffTest,
    ::testing::Values(HandOffCase{"Q35With2GiB", {"--memory", "2G"}}, HandOffCase{"Q35With6GiB", {"--memory", "6G"}},
                      HandOffCase{"Q35With5GiB", {"--memory", "5G"}},
                      HandOffCase{"PcWith5GiB", {"--machine", "pc", "--memory", "5G", "--tpm", "tis"}},
                      HandOffCase{"TheLeastRam", {"--memory", "128M"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A processor exception in DXE is reported, vector, RIP, the image and offset and error code (and the address, for a
// page fault), on the foundation log and the debug console, and the machine powers off as a failed foundation.
TEST_F(QemuBootTest, AnExceptionInDxeIsReportedAndEndsTheMachine) {
  struct Fault {
    const char *vector;
    const char *report;
  };
  for (const Fault &fault : {Fault{"6", "DxeCore: exception 6 (#UD invalid opcode) at RIP 0x"},
                             Fault{"14", "DxeCore: exception 14 (#PF page fault) at RIP 0x"}}) {
    CommandRun run = qemu({"--dxe-fault", fault.vector});
    EXPECT_EQ(run.status, 1) << fault.vector;
    Json report = run.json();
    EXPECT_EQ(report["qemu"]["exitStatus"], (memory_map::kDebugExitFoundationFailed << 1) | 1);
    std::string log = report["foundationLog"];
    size_t at = log.find(fault.report);
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" in HearthDxeCore+0x"), std::string::npos) << line;
    EXPECT_NE(report["console"].get<std::string>().find(line), std::string::npos) << "on the debug console too";
    if (std::string(fault.vector) == "14") {
      EXPECT_NE(line.find(", error code 0x2, CR2 0x0000000002000000"), std::string::npos)
          << line << ": a write to the DXE stack's guard page";
    }
  }
}

// QEMU's 32-bit emulator (what a debugging session runs) has no long mode: the boot ends after PEI, as it did
// before there was a DXE phase, and says why.
TEST_F(QemuBootTest, AProcessorWithoutLongModeEndsTheBootAfterPei) {
  if (system("command -v qemu-system-i386 > /dev/null") != 0) GTEST_SKIP() << "no qemu-system-i386";
  setenv("HEARTH_QEMU", "qemu-system-i386", 1);
  CommandRun run = qemu({});
  unsetenv("HEARTH_QEMU");
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  EXPECT_EQ(report["result"], "completed");
  EXPECT_EQ(report["qemu"]["exitStatus"], (memory_map::kDebugExitPeiDone << 1) | 1);
  EXPECT_EQ(report["dxe"]["reached"], false);
  EXPECT_EQ(report["dxe"]["endedAfterPei"], "the processor has no long mode");
  expectModulesReturned(report);
}

// The PEI core's variable service answers from flash unit 1: a VARS.fd the host made with the store library, read
// on QEMU by the firmware's own reader through the service; an image with no valid bank is an empty store.
TEST_F(QemuBootTest, TheVariableServiceAnswersFromFlashUnit1) {
  const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  VariableStore variables;
  variables.set(u"Timeout", global, 7, {5, 0});
  variables.set(u"BoardName", GuidBytes{0x41, 0x2E, 0x9C, 0x7B}, 7, {'Q', '3', '5', 0});
  std::filesystem::create_directories(state_);
  std::filesystem::path vars = state_ / "VARS.fd";
  auto write = [&](const std::vector<uint8_t> &image) {
    std::ofstream(vars, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
  };
  write(flashVariableImage(variables));
  CommandRun run = qemu({"--vars", vars.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  Json store = run.json()["variableStore"];
  EXPECT_EQ(store["inFlash"], true) << store.dump();
  EXPECT_EQ(store["sequence"], 1) << "one bank, its log holding both";
  EXPECT_FALSE(store.contains("findings")) << store.dump();
  ASSERT_EQ(store["variables"].size(), 2u) << store.dump();
  EXPECT_EQ(store["variables"][0]["name"], "Timeout");
  EXPECT_EQ(store["variables"][0]["vendor"], "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(store["variables"][0]["bytes"], 2);
  EXPECT_EQ(store["variables"][0]["status"], "Buffer Too Small") << "asked with no room, it says how much";
  EXPECT_EQ(store["variables"][1]["name"], "BoardName");
  EXPECT_EQ(store["variables"][1]["bytes"], 4);

  write(std::vector<uint8_t>(memory_map::kVariableStoreSize, 0));
  run = qemu({"--vars", vars.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["variableStore"]["inFlash"], false);
  EXPECT_EQ(run.json()["variableStore"]["variables"], Json::array());
  EXPECT_EQ(run.json()["variableStore"]["findings"],
            Json::array({"flash unit 1 reads as zeros (no unit answers there, or it was zeroed): no variables"}));

  // A damaged newest record: the variable before it is kept, and the reports say what was lost.
  FlashVariableStore damaged(flashVariableImage(variables));
  damaged.set(u"Timeout", global, 7, {6, 0});
  std::vector<uint8_t> image = damaged.image();
  FlashVariableStore probe(image);
  uint32_t timeout = probe.store()->BankOffset + 32 + probe.store()->DataLength - 52;  // its newest record
  image[timeout + 48] ^= 0x01;                                                         // its first data byte
  write(image);
  char at[16];
  std::snprintf(at, sizeof at, "0x%X", timeout);
  run = qemu({"--vars", vars.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["variableStore"]["findings"],
            Json::array({std::string("1 damaged records lost, the first at ") + at}))
      << run.json()["variableStore"].dump();
  EXPECT_EQ(run.json()["variableStore"]["variables"].size(), 1u) << "BoardName; Timeout's value is the one lost";

  write(std::vector<uint8_t>(0x1000, 0xFF));
  run = runCommand({"qemu", "--vars", vars.string()}, std::chrono::seconds(20));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a variable store image"), std::string::npos) << run.err;
}

// A state's VARS.fd is flash unit 1: the host world's setup commits into it, the firmware on QEMU reads the same
// file, and `hearth state show` lists it.
TEST_F(QemuBootTest, TheStateKeepsItsFlashStoreForQemu) {
  CommandRun setup = runCommand({"setup", "--state", state_.string(), "--keys", "enter,down,down,enter,down,enter"},
                                std::chrono::seconds(30));
  ASSERT_EQ(setup.status, 0) << setup.err;
  EXPECT_TRUE(std::filesystem::exists(state_ / "VARS.fd"));
  EXPECT_FALSE(std::filesystem::exists(state_ / "variables.bin"));
  CommandRun run = qemu({"--state", state_.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  Json store = run.json()["variableStore"];
  EXPECT_EQ(store["inFlash"], true);
  ASSERT_EQ(store["variables"].size(), 1u) << store.dump();
  EXPECT_EQ(store["variables"][0]["name"], "PlatformConfig");
  EXPECT_EQ(store["variables"][0]["bytes"], 8);
  EXPECT_TRUE(std::filesystem::exists(state_ / "VARS.fd"));
  CommandRun show = runCommand({"state", "show", "--state", state_.string()}, std::chrono::seconds(20));
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("  VARS.fd         1 variable\n                  PlatformConfig  "), std::string::npos)
      << show.out;
}

// With no TPM the window reads zeros and TpmScout waits out its timeouts on the PM timer, which QEMU runs in real
// time: the boot cannot end sooner than those 750 ms.
TEST_F(QemuBootTest, Q35WithoutTpmWaitsOutThePolling) {
  CommandRun run = qemu({"--tpm", "none"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  expectModulesReturned(report);
  std::string console = report["console"].get<std::string>();
  EXPECT_NE(console.find("TpmScoutEntryPoint: no TPM2 detected\r\n"), std::string::npos) << console;
  EXPECT_GE(report["qemu"]["wallSeconds"].get<double>(), 0.75);
  EXPECT_EQ(console, hostConsole({"--tpm", "none"}));
}

TEST_F(QemuBootTest, PcWithTisFindsTheTpmAndCarriesNoSmramGate) {
  CommandRun run = qemu({"--machine", "pc", "--tpm", "tis"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  EXPECT_EQ(stageNames(report), (std::vector<std::string>{"SEC", "PeiCore", "TokenVault", "HearthPlatform", "TpmScout",
                                                          "HearthReport", "EndOfPei"}));
  expectModulesReturned(report);
  expectImagesWherePlaced(report);
  std::string console = report["console"].get<std::string>();
  EXPECT_NE(console.find("TpmScoutEntryPoint: TPM2 detected\r\n"), std::string::npos) << console;
  EXPECT_EQ(console, hostConsole({"--machine", "pc", "--tpm", "tis"}));
}

TEST_F(QemuBootTest, SmramGateOnPcHaltsOnItsWrongPlatformAndQemuIsEnded) {
  CommandRun run = qemu({"--machine", "pc", "--tpm", "tis", "--modules", "SmramGate,TpmScout"});
  ASSERT_EQ(run.status, 2) << run.err;
  Json report = run.json();
  EXPECT_EQ(report["result"], "halted");
  EXPECT_EQ(stageNames(report),
            (std::vector<std::string>{"SEC", "PeiCore", "TokenVault", "HearthPlatform", "SmramGate"}));
  const Json &halted = report["stages"].back();
  EXPECT_EQ(halted["result"], "halted");
  EXPECT_EQ(halted["assertion"]["unit"], "SmmAccess/SmramGate.cpp");
  std::string hostHalt;
  EXPECT_EQ(report["console"].get<std::string>(),
            hostConsole({"--machine", "pc", "--tpm", "tis", "--modules", "SmramGate,TpmScout"}, &hostHalt));
  EXPECT_EQ(hostHalt, "hearth: " + report["halt"].get<std::string>() + "\n");
}

TEST_F(QemuBootTest, TooLittleRamStopsSecWithItsReason) {
  CommandRun run = qemu({"--memory", "16M", "--tpm", "none"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("too little RAM below 4 GiB"), std::string::npos) << run.err;
}

struct WorldsCase {
  const char *name;
  std::vector<std::string> options;
  int status;
  // QEMU's tpm-tis device gives the TPM 2.0 FIFO interface: the host world's fifo model.
  const char *hostTpm = nullptr;
};

void PrintTo(const WorldsCase &c, std::ostream *out) { *out << c.name; }

class WorldsCompareTest : public QemuBootTest, public ::testing::WithParamInterface<WorldsCase> {};

// Each machine booted in both worlds: console byte for byte, the modules' results, the HOB list, PPIs, the live
// database and its tokens, the host-bridge registers and the SMRAM map as the MM access PPI gives it.
TEST_P(WorldsCompareTest, BothWorldsShowTheModulesTheSameMachine) {
  const WorldsCase &c = GetParam();
  CommandRun onQemu = qemu(c.options);
  ASSERT_EQ(onQemu.status, c.status) << onQemu.err;
  std::vector<std::string> arguments = {"boot", "--json", "--state", state_.string()};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  auto tpm = std::find(arguments.begin(), arguments.end(), "--tpm");
  if (c.hostTpm != nullptr && tpm != arguments.end()) *(tpm + 1) = c.hostTpm;
  CommandRun onHost = runCommand(arguments, std::chrono::seconds(60));
  ASSERT_EQ(onHost.status, c.status) << onHost.err;
  Json host = onHost.json()["pei"], machine = onQemu.json()["pei"];
  host["console"] = bootConsole(onHost.json());
  if (c.status != 0) {
    // A halted machine writes no report: what it showed is its console and where it stopped.
    host = {{"console", host["console"]}, {"modules", host["modules"]}};
  }
  std::vector<ReportDifference> differences = reportDifferences(observablePei(host), observablePei(machine));
  EXPECT_TRUE(differences.empty()) << "host -> QEMU:\n" << formatDifferences(differences);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WorldsCompareTest,
    ::testing::Values(
        WorldsCase{"Q35With2GiBAndCrb", {"--machine", "q35", "--memory", "2G", "--tpm", "crb"}, 0},
        WorldsCase{"Q35With1GiBAndTis", {"--machine", "q35", "--memory", "1G", "--tpm", "tis"}, 0, "fifo"},
        WorldsCase{"Q35With3GiBAndNoTpm", {"--machine", "q35", "--memory", "3G", "--tpm", "none"}, 0},
        WorldsCase{"PcWith2GiBAndTis", {"--machine", "pc", "--memory", "2G", "--tpm", "tis"}, 0, "fifo"},
        WorldsCase{
            "PcWithSmramGate", {"--machine", "pc", "--tpm", "tis", "--modules", "SmramGate,TpmScout"}, 2, "fifo"},
        WorldsCase{"Sku2WithDefaultStore1", {"--tpm", "crb", "--sku", "2", "--default-store", "1"}, 0},
        // TSEG as QEMU's mch.extended-tseg-mbytes sizes it, and one that leaves DXE no room.
        WorldsCase{"ExtendedTseg8", {"--tpm", "crb", "--tseg-mbytes", "8"}, 0},
        WorldsCase{"ExtendedTseg16", {"--tpm", "crb", "--tseg-mbytes", "16"}, 0},
        WorldsCase{"ExtendedTseg32", {"--tpm", "crb", "--tseg-mbytes", "32"}, 0},
        WorldsCase{"TsegLeavingNoRoomForDxe", {"--tpm", "crb", "--memory", "128M", "--tseg-mbytes", "100"}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// hearth diff reads either world's report: the same machine in both shows nothing, a different one its difference.
TEST_F(QemuBootTest, DiffSetsAHostReportAgainstAQemuReport) {
  std::filesystem::create_directories(state_);
  CommandRun onQemu = qemu({"--tpm", "crb"});
  ASSERT_EQ(onQemu.status, 0) << onQemu.err;
  CommandRun onHost =
      runCommand({"boot", "--json", "--tpm", "crb", "--state", state_.string()}, std::chrono::seconds(60));
  ASSERT_EQ(onHost.status, 0) << onHost.err;
  CommandRun other = runCommand({"boot", "--json", "--tpm", "crb", "--memory", "1G", "--state", state_.string()},
                                std::chrono::seconds(60));
  ASSERT_EQ(other.status, 0) << other.err;
  std::filesystem::path qemuFile = state_ / "qemu.json", hostFile = state_ / "host.json",
                        otherFile = state_ / "other.json";
  std::ofstream(qemuFile) << onQemu.out;
  std::ofstream(hostFile) << onHost.out;
  std::ofstream(otherFile) << other.out;
  // The same things in the same form: format 2 writes memory sizes as hex strings in both.
  EXPECT_EQ(onQemu.json()["formatVersion"], 2);
  EXPECT_EQ(onQemu.json()["machine"]["memoryBytes"], "0x80000000");
  EXPECT_EQ(onQemu.json()["machine"]["memoryBytes"], onHost.json()["machine"]["memoryBytes"]);
  CommandRun same = runCommand({"diff", hostFile.string(), qemuFile.string()}, std::chrono::seconds(10));
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(same.out, "no differences\n");
  CommandRun differ = runCommand({"diff", otherFile.string(), qemuFile.string()}, std::chrono::seconds(10));
  EXPECT_EQ(differ.status, 1);
  EXPECT_NE(differ.out.find("+ HearthPlatformEntryPoint: RAM 0x80000000 below 4 GiB, 0x0 above"), std::string::npos)
      << differ.out;
}

TEST(QemuOptions, BadOptionsEndWithStatus1BeforeQemuStarts) {
  for (std::vector<std::string> options :
       std::vector<std::vector<std::string>>{{"--tpm", "fifo"},
                                             {"--machine", "isapc"},
                                             {"--memory", "0"},
                                             {"--modules", "Bogus"},
                                             {"--tseg-mbytes", "4096"},
                                             {"--machine", "pc", "--tseg-mbytes", "8"},
                                             {"--timeout", "-1"},
                                             {"setup", "--keys", "up,sideways"},
                                             {"--screendump", "/tmp/never.png", "setup"}}) {
    options.insert(options.begin(), "qemu");
    CommandRun run = runCommand(options, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 1) << options[1] << " " << options[2];
    EXPECT_EQ(run.err.rfind("hearth: ", 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace hearth::cli
