// The hearth command end to end: boots of every machine type and TPM model through --json, halts, bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HearthCommandFixture.h"

namespace hearth::cli {
namespace {

TEST_F(HearthCommandTest, TheDefaultBootRunsAllFourModules) {
  CommandRun run = boot();
  ASSERT_EQ(run.status, 0) << run.err;
  Json r = run.json();
  EXPECT_TRUE(r["completed"].get<bool>());
  EXPECT_EQ(r["machine"]["type"], "q35");
  EXPECT_EQ(names(r["pei"]["modules"]),
            (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport", "EndOfPei"}));
  for (const Json &module : r["pei"]["modules"]) EXPECT_EQ(module["result"], "returned") << module.dump();
  EXPECT_EQ(r["dxe"]["module"]["result"], "returned");
  EXPECT_NE(r["console"].get<std::string>().find("TpmScoutEntryPoint: TPM2 detected\r\n"), std::string::npos);
  EXPECT_NE(r["console"].get<std::string>().find("SmramGateEntryPoint: SMRAM map follows"), std::string::npos);
  EXPECT_EQ(token(r, 12), 2);
  EXPECT_FALSE(r["pei"]["chipset"]["smram"]["open"].get<bool>());
  // The map as a later module reads it through the MM access PPI: the reserved page, then the rest of TSEG.
  const Json &map = r["pei"]["smramMap"]["descriptors"];
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0]["physicalStart"], "0x7F000000");
  EXPECT_EQ(map[0]["physicalSize"], "0x1000");
  EXPECT_EQ(map[1]["physicalSize"], "0xFFF000");
  EXPECT_EQ(r["dxe"]["form"]["title"], "Hearth Platform Configuration");
  EXPECT_EQ(r["dxe"]["form"]["statements"][0]["value"], "Unset");
  EXPECT_TRUE(r["platformConfig"].is_null());
  // The DXE phase starts from the HOB list that PEI handed over.
  EXPECT_FALSE(r["pei"]["hobList"].get<std::string>().empty());
}

TEST_F(HearthCommandTest, EachTpmModelIsFoundAndRecorded) {
  const struct {
    const char *tpm;
    int interface;
    bool detected;
    bool slow;  // 25000 polls of 30 us: 750 ms of virtual time
  } cases[] = {// No TPM: the zeros of the empty window look like a TIS device that never grants locality.
               {"none", 0, false, true},
               {"floating", 3, false, false},
               {"tis", 0, true, false},
               {"fifo", 1, true, false},
               {"crb", 2, true, false},
               {"crb-idle-bypass", 2, true, false},
               {"no-grant", 1, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tpm);
    CommandRun run = boot(std::string("--tpm ") + c.tpm);
    ASSERT_EQ(run.status, 0) << run.err;
    Json r = run.json();
    EXPECT_EQ(token(r, 12), c.interface);
    std::string console = r["console"].get<std::string>();
    EXPECT_NE(console.find(c.detected ? ": TPM2 detected" : ": no TPM2 detected"), std::string::npos);
    std::vector<std::string> ppis = names(r["pei"]["ppis"]);
    EXPECT_EQ(std::count(ppis.begin(), ppis.end(), "TPM_SETUP_FINISHED_PPI"), c.detected ? 0 : 1);
    EXPECT_EQ(r["pei"]["virtualNanoseconds"].get<uint64_t>() >= 750'000'000, c.slow);
  }
  Json bypass = boot("--tpm crb-idle-bypass").json();
  EXPECT_EQ(token(bypass, 2), 1);
}

TEST_F(HearthCommandTest, AnI440fxMachineBootsWithoutSmramGateAndHaltsWithIt) {
  CommandRun run = boot("--machine pc");
  ASSERT_EQ(run.status, 0) << run.err;
  Json r = run.json();
  EXPECT_EQ(names(r["pei"]["modules"]), (std::vector<std::string>{"TokenVault", "HearthPlatform", "TpmScout", "HearthReport", "EndOfPei"}));
  EXPECT_FALSE(r["pei"]["chipset"].contains("smram"));
  Json bare = boot("--machine pc --modules none").json();
  EXPECT_EQ(names(bare["pei"]["modules"]), (std::vector<std::string>{"TokenVault", "HearthPlatform", "HearthReport", "EndOfPei"}));

  run = boot("--machine pc --modules SmramGate,TpmScout");
  EXPECT_EQ(run.status, 2);
  r = run.json();
  EXPECT_FALSE(r["completed"].get<bool>());
  EXPECT_TRUE(r["dxe"].is_null());  // a halted PEI module never reaches DXE
  const Json &smramGate = r["pei"]["modules"][2];
  EXPECT_EQ(smramGate["name"], "SmramGate");
  EXPECT_EQ(smramGate["result"], "halted");
  EXPECT_EQ(smramGate["assertion"]["unit"].get<std::string>().rfind("SmmAccess/", 0), 0u);
  EXPECT_NE(run.err.find("hearth: SmramGate halted: ASSERT SmmAccess/"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  // The report module never ran; the state at the halt is read by its writer with the host as the debugger.
  EXPECT_EQ(r["pei"]["chipset"]["machine"], "pc");
  EXPECT_EQ(names(r["pei"]["ppis"]).size(), 5u) << "the variable service and TokenVault's four";
  EXPECT_FALSE(r["pei"]["database"].get<std::string>().empty());
}

// The settings go to HearthPlatform as fw_cfg files and the RAM comes from the CMOS; both are in the report.
TEST_F(HearthCommandTest, SettingsAndMemoryReachThePlatformModule) {
  CommandRun run = boot("--sku 2 --default-store 1 --memory 8G --tpm crb");
  ASSERT_EQ(run.status, 0) << run.err;
  Json r = run.json();
  EXPECT_NE(r["console"].get<std::string>().find("TokenVault - Set current SKU Id to 0x2."), std::string::npos);
  EXPECT_NE(r["console"].get<std::string>().find("HearthPlatformEntryPoint: RAM 0x80000000 below 4 GiB, 0x180000000 above"),
            std::string::npos);
  EXPECT_EQ(token(r, 17), 1) << "TOKEN_DEFAULT_STORE_ID";
  std::vector<std::string> ranges;
  for (const Json &hob : r["pei"]["hobs"]) {
    // Owner, type and attributes, then the start and the length, little-endian.
    if (hob["type"] == "RESOURCE_DESCRIPTOR") ranges.push_back(hob["data"].get<std::string>().substr(48, 32));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"000000000000000000000a0000000000", "00001000000000000000f07f00000000",
                                              "00000000010000000000008001000000"}));
  const Json &tpm = r["pei"]["tpmTokens"];
  ASSERT_EQ(tpm.size(), 3u);
  EXPECT_EQ(tpm[0], (Json{{"number", 12}, {"value", "02"}}));
  EXPECT_EQ(tpm[1], (Json{{"number", 2}, {"value", "00"}}));
  EXPECT_EQ(tpm[2]["value"], "5af26b28c3c28c40b3b425e6758b7317");
}

// The flash and the PEI memory sit where the machine's memory map puts them, so two boots print the same bytes
// and the addresses a module stores are the machine's.
TEST_F(HearthCommandTest, IdenticalBootsGiveIdenticalOutputAtTheMachinesAddresses) {
  for (const std::string options : {"", "--tpm tis --sku 2 --default-store 1", "--machine pc --memory 1G"}) {
    CommandRun first = boot(options), second = boot(options);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, second.out) << options;
    CommandRun text = hearth("boot --state '" + state_.string() + "' " + options);
    EXPECT_EQ(text.out, hearth("boot --state '" + state_.string() + "' " + options).out) << options;

    Json report = first.json();
    EXPECT_EQ(token(report, 19), "0xFFC00000") << "TOKEN_VPD_BASE_ADDRESS is the VPD block of the flash";
    const Json &hobs = report["pei"]["hobs"];
    ASSERT_GE(hobs.size(), 2u);
    // The hand-off HOB leads the list at the bottom of the PEI memory; the volume HOB names the boot volume.
    std::string handoff = hobs[0]["data"], volume = hobs[1]["data"];
    EXPECT_EQ(handoff.substr(16, 16), "0000900000000000") << "EfiMemoryTop";
    EXPECT_EQ(handoff.substr(32, 16), "0000800000000000") << "EfiMemoryBottom";
    EXPECT_EQ(volume.substr(0, 16), "0000c1ff00000000") << "BaseAddress";
  }
}

// The graphics output a boot's form is built from: the standard VGA's driver arriving after SetupPanel (the
// machine's own), no adapter, or the model's lists that the adapter cannot give.
TEST_F(HearthCommandTest, TheFormOffersTheModesOfTheGraphicsOutputThatArrives) {
  struct Case {
    std::string option;
    std::string arrival;
    std::vector<std::string> modes;
  };
  const std::vector<std::string> usual = {"640x480", "800x600", "1024x768", "1280x720", "1920x1080"};
  const Case cases[] = {
      {"", "driver", usual},
      {"--gop std:4M", "driver", {"640x480", "800x600", "1024x768", "1280x720"}},
      {"--gop late", "driver", usual},
      {"--gop none", "none", {}},
      {"--gop 800x600,2560x1440", "early", {"800x600", "2560x1440"}},
      {"--gop late:1024x768", "late", {"1024x768"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    CommandRun run = boot(c.option);
    ASSERT_EQ(run.status, 0) << run.err;
    Json dxe = run.json()["dxe"];
    EXPECT_EQ(dxe["graphicsArrival"], c.arrival);
    EXPECT_EQ(dxe["graphicsModes"].get<std::vector<std::string>>(), c.modes);
    std::vector<std::string> offered;
    for (const Json &statement : dxe["form"]["statements"]) {
      for (const Json &option : statement.value("options", Json::array())) offered.push_back(option["text"]);
    }
    EXPECT_EQ(offered, c.modes);
    EXPECT_EQ(dxe["graphics"].contains("driver"), c.arrival == "driver");
    if (c.arrival == "driver") {
      EXPECT_EQ(dxe["graphics"]["driver"]["status"], "Success");
      EXPECT_EQ(dxe["graphics"]["device"]["pci"], "00:01.0");
      EXPECT_EQ(dxe["graphics"]["device"]["framebuffer"], "0xE0000000");
      EXPECT_EQ(dxe["graphics"]["currentMode"], "800x600");
    }
  }
  Json pc = boot("--machine pc").json()["dxe"]["graphics"];
  EXPECT_EQ(pc["device"]["pci"], "00:02.0");
  EXPECT_EQ(pc["driver"]["status"], "Success");
}

TEST_F(HearthCommandTest, TheSummaryNamesWhatABootPublished) {
  CommandRun run = hearth("boot --state '" + state_.string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char *expected : {"TpmScoutEntryPoint: TPM2 detected\n", "Hearth boot summary", "PCD_ACCESS_PPI",
                               "EFI_PEI_MM_ACCESS_PPI", "TOKEN_DATABASE_HOB", "SMRAM           TSEG enabled",
                               "interface CRB", "12 TOKEN_TPM_INTERFACE_TYPE: 0xFF -> 0x2", "PlatformConfig  not set",
                               "Preferred Resolution at Next Boot = Unset", "BochsDisplayDxe returned Success",
                               "standard VGA at 00:01.0, 16 MiB, framebuffer at 0xE0000000: 800x600x32", "virtual time"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

TEST_F(HearthCommandTest, BadOptionsAndFilesGetOneLineAndAStatus) {
  std::filesystem::create_directories(state_);
  std::filesystem::path broken = state_ / "broken.toml";
  std::ofstream(broken) << "[[token]]\nname = \"X\"\nnumber = \n";
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {{"boot --tpm bogus", "--tpm"},
               {"boot --tpm unmapped", "--tpm"},
               {"boot --memory 3X", "memory size"},
               {"boot --gop 800by600", "graphics mode"},
               {"boot --modules Nope", "unknown PEI module"},
               {"boot --platform /nonexistent/platform.toml", "cannot read"},
               {"boot --platform '" + broken.string() + "'", "broken.toml:3"},
               {"setup --keys up,sideways", "unknown key"},
               {"frobnicate", "subcommand"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = hearth(c.arguments + " --state '" + state_.string() + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("hearth: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(HearthCommandTest, ADamagedStateIsRefusedAndKept) {
  std::filesystem::create_directories(state_);
  std::ofstream(state_ / "variables.bin") << "not a store";
  CommandRun run = boot();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
  std::ifstream in(state_ / "variables.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "not a store");
  ASSERT_EQ(hearth("state reset --state '" + state_.string() + "'").status, 0);
  EXPECT_EQ(boot().status, 0);
}

TEST_F(HearthCommandTest, AChoiceCommittedInSetupIsAppliedAtTheNextBoot) {
  CommandRun setup = hearth("setup --state '" + state_.string() + "' --keys enter,down,down,enter,down,enter");
  ASSERT_EQ(setup.status, 0) << setup.err;
  EXPECT_NE(setup.out.find("<1024x768>"), std::string::npos) << setup.out;
  Json r = boot().json();
  EXPECT_EQ(r["platformConfig"], "1024x768");
  EXPECT_EQ(r["dxe"]["tokens"]["34"], 1024);
  EXPECT_EQ(r["dxe"]["tokens"]["30"], 768);
  EXPECT_EQ(r["dxe"]["form"]["statements"][0]["value"], "1024x768");
  // The display driver, started after SetupPanel, shows the mode that the tokens now name.
  const Json &device = r["dxe"]["graphics"]["device"];
  EXPECT_EQ(device["xres"], 1024);
  EXPECT_EQ(device["yres"], 768);
  EXPECT_EQ(r["dxe"]["graphics"]["currentMode"], "1024x768");

  // Discarding changes nothing.
  ASSERT_EQ(hearth("setup --state '" + state_.string() + "' --keys enter,down,enter,down,down,enter").status, 0);
  EXPECT_EQ(boot().json()["platformConfig"], "1024x768");
}

}  // namespace
}  // namespace hearth::cli
