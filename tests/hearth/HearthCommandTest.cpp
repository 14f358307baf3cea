// The hearth command end to end: boots of every machine type and TPM model through --json, halts, bad input.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "HearthCommandFixture.h"
#include "hearth/format/Json.h"
#include "imagetools/Format.h"
#include "machine/FlashVariableImage.h"
#include "state/StateDirectory.h"

namespace hearth::cli {
namespace {

TEST_F(HearthCommandTest, TheDefaultBootRunsAllFourModules) {
  CommandRun run = boot();
  ASSERT_EQ(run.status, 0) << run.err;
  Json r = run.json();
  EXPECT_TRUE(r["completed"].get<bool>());
  EXPECT_EQ(r["machine"]["type"], "q35");
  EXPECT_EQ(names(r["pei"]["modules"]), (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate",
                                                                  "TpmScout", "HearthReport", "EndOfPei"}));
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

// PEI leaves SMRAM closed but unlocked; the boot manager locks it at the end of DXE, which the DXE report reads
// back from the host bridge. An i440FX has no SMRAM controls to lock.
TEST_F(HearthCommandTest, TheBootManagerLocksSmramAtTheEndOfDxe) {
  CommandRun q35 = boot();
  ASSERT_EQ(q35.status, 0) << q35.err;
  Json r = q35.json();
  EXPECT_FALSE(r["pei"]["chipset"]["smram"]["locked"].get<bool>());
  EXPECT_EQ(r["pei"]["chipset"]["hostBridge"]["0x9D"], 0x0A);
  EXPECT_EQ(r["dxe"]["smram"], Json({{"smramControl", "0x1A"},
                                     {"extendedSmramControl", "0x3F"},
                                     {"open", false},
                                     {"locked", true},
                                     {"tsegEnabled", true}}));
  CommandRun pc = boot("--machine pc");
  ASSERT_EQ(pc.status, 0) << pc.err;
  EXPECT_TRUE(pc.json()["dxe"]["smram"].is_null());
}

TEST_F(HearthCommandTest, EachTpmModelIsFoundAndRecorded) {
  const struct {
    const char *tpm;
    int interface;
    bool detected;
    bool slow;  // 25000 polls of 30 us: 750 ms of virtual time
  } cases[] = { // No TPM: the zeros of the empty window look like a TIS device that never grants locality.
               {"none", 0, false, true},    {"floating", 3, false, false}, {"tis", 0, true, false},
               {"fifo", 1, true, false},    {"crb", 2, true, false},       {"crb-idle-bypass", 2, true, false},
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
  EXPECT_EQ(names(r["pei"]["modules"]),
            (std::vector<std::string>{"TokenVault", "HearthPlatform", "TpmScout", "HearthReport", "EndOfPei"}));
  EXPECT_FALSE(r["pei"]["chipset"].contains("smram"));
  Json bare = boot("--machine pc --modules none").json();
  EXPECT_EQ(names(bare["pei"]["modules"]),
            (std::vector<std::string>{"TokenVault", "HearthPlatform", "HearthReport", "EndOfPei"}));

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
  EXPECT_NE(
      r["console"].get<std::string>().find("HearthPlatformEntryPoint: RAM 0x80000000 below 4 GiB, 0x180000000 above"),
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
  for (const char *expected :
       {"TpmScoutEntryPoint: TPM2 detected\n", "Hearth boot summary", "PCD_ACCESS_PPI", "EFI_PEI_MM_ACCESS_PPI",
        "TOKEN_DATABASE_HOB", "SMRAM           TSEG enabled", "interface CRB",
        "12 TOKEN_TPM_INTERFACE_TYPE: 0xFF -> 0x2", "PlatformConfig  not set",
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
               {"boot --platform /nonexistent/platform.toml", "/nonexistent/platform.toml is missing"},
               {"boot --platform '" + broken.string() + "'", "broken.toml:3"},
               {"setup --keys up,sideways", "unknown key"},
               {"qemu --keys f12,f13", "'f13' is no key"},
               {"frobnicate", "unknown command 'frobnicate'"}};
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
  // The advice is the exact command for this state; run as given, it makes the state usable again.
  size_t open = run.err.find("`hearth "), close = run.err.find('`', open + 1);
  ASSERT_NE(close, std::string::npos) << run.err;
  std::string advice = run.err.substr(open + 8, close - open - 8);
  EXPECT_EQ(advice, "state reset --state " + state_.string());
  ASSERT_EQ(hearth(advice).status, 0);
  EXPECT_EQ(boot().status, 0);
}

// A VARS.fd whose newest record is damaged boots with what is whole, and both the report and the summary say what
// the firmware's reader found, in the words of its log.
TEST_F(HearthCommandTest, ADamagedRecordOfTheStoreIsReportedAndTheRestServed) {
  FlashVariableStore unit;
  unit.set(u"Kept", GuidBytes{1}, 7, {1});
  unit.set(u"Lost", GuidBytes{1}, 7, {2});
  std::vector<uint8_t> image = unit.image();
  image[32 + 44 + 32 + 10] ^= 0xFF;  // Lost's one data byte, after Kept's record (32 + 10 + 1, rounded to 4)
  std::filesystem::create_directories(state_);
  std::ofstream(state_ / "VARS.fd", std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
  CommandRun run = boot();
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  EXPECT_EQ(report["variableStoreFindings"], Json::array({"1 damaged records lost, the first at 0x4C"}));
  std::vector<std::string> names;
  for (const Json &v : report["variables"]) names.push_back(v["name"].get<std::string>());
  EXPECT_EQ(names, std::vector<std::string>{"Kept"});
  CommandRun text = hearth("boot --state '" + state_.string() + "'");
  EXPECT_NE(text.out.find("VARS.fd         1 damaged records lost, the first at 0x4C"), std::string::npos) << text.out;
}

// `hearth state show` decodes what it knows (the setup form's choice, the boot manager's variables, a load option
// with its device path) and shows the rest, and a known variable whose bytes are not its own, in hex.
TEST_F(HearthCommandTest, StateShowDecodesTheVariablesItKnows) {
  auto guid = [](const char *text) { return GuidBytes(pcd::parseGuid(text)); };
  const GuidBytes global = guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  auto le16 = [](std::vector<uint8_t> &out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  // Boot0001: active, "Disk", PciRoot(0x0)/Pci(0x1F,0x2)/\EFI\BOOT\BOOTX64.EFI, two bytes of optional data.
  std::vector<uint8_t> path = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 6, 0, 0x02, 0x1F};
  std::u16string file = u"\\EFI\\BOOT\\BOOTX64.EFI";
  path.insert(path.end(), {0x04, 0x04});
  le16(path, static_cast<uint16_t>(4 + 2 * (file.size() + 1)));
  for (char16_t c : file + u'\0') le16(path, c);
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  std::vector<uint8_t> option = {1, 0, 0, 0};
  le16(option, static_cast<uint16_t>(path.size()));
  for (char16_t c : std::u16string(u"Disk") + u'\0') le16(option, c);
  option.insert(option.end(), path.begin(), path.end());
  option.insert(option.end(), {0xAB, 0xCD});
  FlashVariableStore store;
  store.set(u"PlatformConfig", guid("7235C51C-0C80-4CAB-87AC-3B084A6304B1"), 7, {0, 4, 0, 0, 0, 3, 0, 0});
  store.set(u"BootOrder", global, 7, {1, 0, 0x10, 0});
  store.set(u"Boot0001", global, 7, option);
  store.set(u"Boot0010", global, 7, {1, 2, 3});
  store.set(u"Timeout", global, 7, {5, 0});
  std::vector<uint8_t> odd(18);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i);
  store.set(u"Odd", guid("01234567-89AB-CDEF-0123-456789ABCDEF"), 3, odd);
  StateDirectory(state_).save(store.image());

  CommandRun text = hearth("state show --state '" + state_.string() + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string indent = "                    ";
  for (const std::string &expected :
       {"PlatformConfig  7235C51C-0C80-4CAB-87AC-3B084A6304B1  attributes 0x7 (NV,BS,RT), 8 bytes\n" + indent +
            "1024x768\n",
        "BootOrder  8BE4DF61-93CA-11D2-AA0D-00E098032B8C  attributes 0x7 (NV,BS,RT), 4 bytes\n" + indent +
            "Boot0001 Boot0010\n",
        "\n" + indent + "\"Disk\", PciRoot(0x0)/Pci(0x1F,0x2)/\\EFI\\BOOT\\BOOTX64.EFI, optional data abcd\n",
        "Boot0010  8BE4DF61-93CA-11D2-AA0D-00E098032B8C  attributes 0x7 (NV,BS,RT), 3 bytes\n" + indent + "01 02 03\n",
        "\n" + indent + "5 seconds\n",
        "attributes 0x3 (NV,BS), 18 bytes\n" + indent + "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n" + indent +
            "10 11\n"})
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n---\n" << text.out;

  CommandRun json = hearth("state show --json --state '" + state_.string() + "'");
  ASSERT_EQ(json.status, 0) << json.err;
  Json variables = json.json()["variables"];
  ASSERT_EQ(variables.size(), 6u);
  EXPECT_EQ(variables[0]["decoded"], "1024x768");
  EXPECT_EQ(variables[1]["decoded"], Json({"0001", "0010"}));
  EXPECT_EQ(variables[2]["decoded"]["path"], "PciRoot(0x0)/Pci(0x1F,0x2)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_TRUE(variables[2]["decoded"]["active"].get<bool>());
  EXPECT_TRUE(variables[3]["decoded"].is_null());
  EXPECT_EQ(variables[3]["data"], "010203");
  EXPECT_EQ(variables[4]["decoded"], 5);
  EXPECT_EQ(variables[5]["attributeNames"], "NV,BS");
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

// What `hearth setup --keys` says and returns for each way of leaving the form, and the form it prints after: as it
// is stored once the browser has left.
TEST_F(HearthCommandTest, SetupSaysWhatItStoredAndWhereAScriptStopped) {
  struct Case {
    const char *keys;
    bool refusingStore;  // a PlatformConfig kept with other attributes than the panel writes
    int status;
    std::string said;    // the last line, on stdout for status 0 and on stderr otherwise
    std::string stored;  // the stored choice the printed form shows
    std::string before;  // a line on stdout before the last
  } cases[] = {
      {"enter,down,down,enter,f10", false, 0, "hearth: committed", "1024x768", ""},
      {"f10", false, 0, "hearth: nothing changed", "Unset", ""},
      {"enter,down,enter,esc,y", false, 0, "hearth: the pending change was discarded; nothing was stored", "Unset", ""},
      {"enter,down,enter,q,n,esc,y", false, 0, "hearth: the pending change was discarded; nothing was stored", "Unset",
       ""},
      {"enter,down,enter", false, 0, "hearth: the pending change was discarded; nothing was stored", "Unset",
       "hearth: the key script ran out after 3 keys (enter,down,enter) in the form, on \"Change Preferred "
       "Resolution for Next Boot\", with a change pending"},
      {"enter,down,enter,up,down,esc", false, 0, "hearth: the pending change was discarded; nothing was stored",
       "Unset",
       "hearth: the key script ran out after 6 keys (...up,down,esc) at the question whether to discard the pending "
       "change, with a change pending"},
      {"enter,down", false, 0, "hearth: nothing changed", "Unset",
       "hearth: the key script ran out after 2 keys (enter,down) in the choices of \"Change Preferred Resolution for "
       "Next Boot\", at \"800x600\", nothing pending"},
      {"enter,down,enter,f10,esc,y", true, 1,
       "hearth: the commit failed: Invalid Parameter; the pending change was discarded; nothing was stored", "640x480",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    if (c.refusingStore) {
      VariableStore variables;
      // SetupPanel's GUID, 7235c51c-0c80-4cab-87ac-3b084a6304b1, and 640x480.
      const GuidBytes panel = {0x1C, 0xC5, 0x35, 0x72, 0x80, 0x0C, 0xAB, 0x4C,
                               0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1};
      variables.set(u"PlatformConfig", panel, 0x3, {0x80, 2, 0, 0, 0xE0, 1, 0, 0});
      std::vector<uint8_t> image = flashVariableImage(variables);
      std::ofstream(state_ / "VARS.fd", std::ios::binary)
          .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    CommandRun run = hearth("setup --state '" + state_.string() + "' --keys " + c.keys);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string &said = c.status == 0 ? run.out : run.err;
    EXPECT_NE(said.find(c.said + "\n"), std::string::npos) << said;
    EXPECT_NE(run.out.find("  Preferred Resolution at Next Boot          <" + c.stored + ">"), std::string::npos)
        << run.out;
    if (!c.before.empty()) {
      EXPECT_NE(run.out.find(c.before + "\n"), std::string::npos) << run.out;
    }
    // The form once left has no selection, help or keys.
    EXPECT_EQ(run.out.find("> "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Enter:"), std::string::npos) << run.out;
  }
}

// A refused command line names what is wrong and the --help of the command it was for, on one line, before the
// command touches the state (none of these makes the state directory).
TEST_F(HearthCommandTest, ARefusedCommandLineSaysWhyAndWhereToRead) {
  std::filesystem::path missing = state_ / "missing";
  const std::string at = " --state '" + state_.string() + "'";
  const struct {
    std::string arguments;
    std::string message;
    std::string help;  // the command whose --help the message points at
  } cases[] = {
      {"bogus" + at, "unknown command 'bogus' (boot, diff, setup, qemu, state or pcd)", "hearth"},
      {"state bogus" + at, "unknown command 'bogus' for hearth state (reset or show)", "hearth state"},
      {"state", "hearth state needs a command: reset or show", "hearth state"},
      {"--frobnicate", "unknown option --frobnicate; hearth needs a command: boot, diff, setup", "hearth"},
      {"boot --frobnicate" + at, "unknown option --frobnicate for hearth boot", "hearth boot"},
      {"boot --memory 2G --memory 4G" + at, "--memory is given 2 times; give it once", "hearth boot"},
      {"qemu --tpm tis --tpm crb" + at, "--tpm is given 2 times; give it once", "hearth qemu"},
      {"boot --sku two" + at, "--sku 'two' is not a number", "hearth boot"},
      {"boot --state ''", "--state: an empty value names no state directory", "hearth boot"},
      {"setup --state ''", "--state: an empty value names no state directory", "hearth setup"},
      {"state reset --state ''", "--state: an empty value names no state directory", "hearth state reset"},
      {"qemu --state ''", "--state: an empty value names no state directory", "hearth qemu"},
      {"pcd show --state ''", "--state: an empty value names no state directory", "hearth pcd show"},
      {"setup --keys ''" + at, "--keys: an empty value names no keys", "hearth setup"},
      // An empty value is never taken for the option left out.
      {"boot --platform ''" + at, "--platform: an empty value names no file", "hearth boot"},
      {"boot --modules ''" + at, "--modules: an empty value names no modules (--modules none", "hearth boot"},
      {"pcd build /dev/null -o ''", "--output: an empty value names no file", "hearth pcd build"},
      {"setup --keys", "--keys needs a value", "hearth setup"},
      // Standard input is not a terminal here: the screen could only wait.
      {"setup" + at, "no terminal to draw the setup screen on", "hearth setup"},
      {"boot --memory 64M" + at, "--memory '64M' is out of range; give a size from 128M to 1T", "hearth boot"},
      {"boot --memory 2T" + at, "--memory '2T' is more than 1T", "hearth boot"},
      {"boot --memory 1.3G" + at, "--memory '1.3G' is not a whole number of MiB", "hearth boot"},
      {"qemu --memory 4x" + at, "e.g. 4g, 3.5G or 2048M", "hearth qemu"},
      {"qemu --smp 0" + at, "--smp: Value 0 not in range 1 to 255", "hearth qemu"},
      {"qemu setup --smp 256" + at, "--smp: Value 256 not in range 1 to 255", "hearth qemu setup"},
      {"boot --gop 0x0" + at, "graphics mode '0x0' in --gop has a zero size", "hearth boot"},
      {"boot --gop 800x600,1024x0" + at, "graphics mode '1024x0' in --gop has a zero size", "hearth boot"},
      {"boot --gop std:3M" + at, "takes a power of two from 1M to 256M of video memory", "hearth boot"},
      {"boot --gop bochs:512M" + at, "bochs-display takes a power of two from 1M to 256M", "hearth boot"},
      {"qemu --gop 800x600" + at, "QEMU has adapters, not a model's modes", "hearth qemu"},
      {"boot --pcd-image '" + missing.string() + "'" + at, "--pcd-image: " + missing.string() + " is missing",
       "hearth boot"},
      {"boot --platform /tmp" + at, "--platform: /tmp is a directory, not a file", "hearth boot"},
      {"qemu --vars '" + missing.string() + "'", "--vars: " + missing.string() + " is missing", "hearth qemu"},
      {"pcd show /tmp", "/tmp is a directory, not a file", "hearth pcd show"},
      {"pcd build '" + missing.string() + "' -o x.pcd", missing.string() + " is missing", "hearth pcd build"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = hearth(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("hearth: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(see " + c.help + " --help)\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(state_)) << "the state was touched";
  }
}

// QEMU's forms of a memory size: a unit in either case, a fraction, MiB when none.
TEST_F(HearthCommandTest, MemorySizesAreReadAsQemuReadsThem) {
  const struct {
    const char *memory;
    const char *ram;  // HearthPlatform's line: below 4 GiB, then above
  } cases[] = {{"4g", "0x80000000 below 4 GiB, 0x80000000 above"}, {"3.5G", "0x80000000 below 4 GiB, 0x60000000 above"},
               {"2048M", "0x80000000 below 4 GiB, 0x0 above"},     {"1536", "0x60000000 below 4 GiB, 0x0 above"},
               {"0.5g", "0x20000000 below 4 GiB, 0x0 above"},      {"131072K", "0x8000000 below 4 GiB, 0x0 above"},
               {"1.5GiB", "0x60000000 below 4 GiB, 0x0 above"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.memory);
    CommandRun run = boot(std::string("--modules none --gop none --memory ") + c.memory);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.json()["console"].get<std::string>().find(std::string("RAM ") + c.ram), std::string::npos);
  }
}

// A second run on a locked state says whose lock it waits for and goes on once it is free; with --no-wait it
// gives up at once. The holder is a child process that keeps the lock until the waiting run has said so (or for
// at most ten seconds).
TEST_F(HearthCommandTest, ARunOnALockedStateSaysWhoseLockItWaitsFor) {
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    StateDirectory state(state_);
    char byte = 1;
    (void)!write(locked[1], &byte, 1);
    pollfd wait = {release[0], POLLIN, 0};
    (void)poll(&wait, 1, 10'000);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  std::string holderText = "the state lock held by pid " + std::to_string(holder) + " (state " + state_.string() + ")";

  CommandRun refused = boot("--no-wait");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("hearth: the state lock is held by pid " + std::to_string(holder)), std::string::npos)
      << refused.err;
  CommandRun waited = hearth("boot --json --state '" + state_.string() + "'", [&](const std::filesystem::path &err) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(err);
      if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).find('\n') !=
          std::string::npos) {
        break;
      }
      usleep(10'000);
    }
    (void)!write(release[1], &byte, 1);
  });
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.err, "hearth: waiting for " + holderText + "\n");
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(boot("--no-wait").status, 0) << "a free state needs no waiting";
}

TEST_F(HearthCommandTest, VersionAndHelpExitCleanly) {
  CommandRun version = hearth("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("hearth ", 0), 0u) << version.out;
  EXPECT_TRUE(version.err.empty());
  CommandRun help = hearth("boot --help");
  EXPECT_EQ(help.status, 0);
  for (const char *option : {"--memory", "--state", "--no-wait", "4g, 3.5G or 2048M"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace hearth::cli
