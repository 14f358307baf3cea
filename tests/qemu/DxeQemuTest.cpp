// DXE on QEMU: the setup road from a commit on the serial console to the next boot's screen, the DXE report against
// the host world's, and the variable store under a machine killed in the middle of its writes. Every command runs in
// its own process group under a deadline; past it the group is killed by its id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HearthRun.h"
#include "hearth/format/Json.h"
#include "hearth/process/ChildProcess.h"
#include "machine/FlashVariableImage.h"
#include "machine/VariableStore.h"

namespace hearth::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// 7235C51C-0C80-4CAB-87AC-3B084A6304B1, PlatformConfig's vendor.
const GuidBytes kPanelGuid = {0x1C, 0xC5, 0x35, 0x72, 0x80, 0x0C, 0xAB, 0x4C,
                              0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1};

bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

class DxeQemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
    dir = fs::temp_directory_path() / ("hearth-dxe-qemu-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (dir.empty()) return;
    EXPECT_TRUE(processesMentioning(dir.string()).empty()) << "a process of the test is still running";
    fs::remove_all(dir);
  }
  std::vector<uint8_t> bytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  Json screenOf(const std::string &state, const std::string &gop = "std") {
    CommandRun run = runCommand({"qemu", "--state", state, "--gop", gop, "--screendump", (dir / "screen.ppm").string(),
                                 "--json", "--timeout", "30"},
                                seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.json();
  }
  fs::path dir;
};

// A commit on the serial console survives the reset, and the next boot's screen has the chosen mode; a discard
// leaves the store as it was, byte for byte; a state with no choice shows the default mode.
TEST_F(DxeQemuTest, ASetupCommitReachesTheNextBootsScreen) {
  std::string state = (dir / "state").string();
  Json fresh = screenOf(state);
  EXPECT_EQ(fresh["screen"]["width"], 800);
  EXPECT_EQ(fresh["screen"]["height"], 600);
  EXPECT_TRUE(fresh["dxe"]["platformConfig"].is_null());

  CommandRun commit = runCommand(
      {"qemu", "setup", "--state", state, "--keys", "enter,down,down,enter,down,enter", "--json", "--timeout", "30"},
      seconds(60));
  ASSERT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(commit.json()["setup"]["end"], "reset after commit");
  EXPECT_NE(commit.json()["serial"].get<std::string>().find("Hearth Platform Configuration"), std::string::npos);

  Json next = screenOf(state);
  EXPECT_EQ(next["screen"]["width"], 1024);
  EXPECT_EQ(next["screen"]["height"], 768);
  EXPECT_EQ(next["dxe"]["platformConfig"], "1024x768");
  EXPECT_EQ(next["dxe"]["tokens"]["34"], 1024);
  EXPECT_EQ(next["dxe"]["tokens"]["30"], 768);

  std::vector<uint8_t> before = bytes(fs::path(state) / "VARS.fd");
  CommandRun discard = runCommand(
      {"qemu", "setup", "--state", state, "--keys", "enter,down,enter,esc", "--json", "--timeout", "30"}, seconds(60));
  ASSERT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.json()["setup"]["end"], "left without saving");
  EXPECT_EQ(bytes(fs::path(state) / "VARS.fd"), before) << "a discard wrote the store";
}

// On each adapter the firmware drives, the mode list follows the adapter's memory and a mode committed in setup is
// what the next boot's screen shows: the standard VGA with 32 MiB (which holds 3840x2160), bochs-display,
// virtio-vga and ramfb (its framebuffer in RAM, named to the device through fw_cfg).
TEST_F(DxeQemuTest, EveryAdapterShowsTheModeCommittedInSetup) {
  struct Case {
    const char *gop;
    const char *keys;  // open the list (at its first mode), down to the mode, take it, then commit
    unsigned width, height;
    size_t modes;
  } cases[] = {
      {"std:32M", "enter,down,down,down,down,down,enter,down,enter", 3840, 2160, 6},
      {"bochs", "enter,down,down,down,down,enter,down,enter", 1920, 1080, 5},
      {"virtio", "enter,down,down,down,enter,down,enter", 1280, 720, 5},
      {"ramfb", "enter,down,down,enter,down,enter", 1024, 768, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gop);
    std::string state = (dir / (std::string("adapter-") + c.gop)).string();
    CommandRun commit =
        runCommand({"qemu", "setup", "--state", state, "--gop", c.gop, "--keys", c.keys, "--json", "--timeout", "30"},
                   seconds(60));
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(commit.json()["setup"]["end"], "reset after commit");
    Json next = screenOf(state, c.gop);
    EXPECT_EQ(next["screen"]["width"], c.width);
    EXPECT_EQ(next["screen"]["height"], c.height);
    EXPECT_EQ(next["dxe"]["graphics"]["modes"].size(), c.modes);
    EXPECT_EQ(next["dxe"]["platformConfig"], std::to_string(c.width) + "x" + std::to_string(c.height));
  }
}

// What the firmware does not drive it names: an adapter QEMU has that no driver takes gets a line on the debug
// console with its PCI address, and the boot goes on without a graphics output.
TEST_F(DxeQemuTest, AnAdapterLeftAloneIsNamedOnTheDebugConsole) {
  struct Case {
    const char *gop, *line;
  } cases[] = {
      {"cirrus", "BochsDisplayEntryPoint: cirrus-vga 1013:00B8 at PCI 00:01.0 is not driven\r\n"},
      {"qxl", "BochsDisplayEntryPoint: qxl 1B36:0100 at PCI 00:01.0 is not driven\r\n"},
      {"vmware", "BochsDisplayEntryPoint: vmware-svga 15AD:0405 at PCI 00:01.0 is not driven\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gop);
    CommandRun run = runCommand({"qemu", "--gop", c.gop, "--json", "--timeout", "30"}, seconds(60));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.json()["console"].get<std::string>().find(c.line), std::string::npos) << run.json()["console"];
    EXPECT_TRUE(run.json()["dxe"]["graphics"]["modes"].empty());
  }
}

// The serial console is the system table's ConOut on the machine: what the DXE core writes through it at the end
// of DXE is on COM1, which every `hearth qemu` run attaches and reports.
TEST_F(DxeQemuTest, ConOutTextReachesComOne) {
  CommandRun run = runCommand({"qemu", "--tpm", "none", "--json", "--timeout", "30"}, seconds(60));
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  EXPECT_EQ(report["serial"],
            "Press F2 for setup, F12 for the boot menu\r\nNo bootable option or device.\r\nHearth: DXE complete, "
            "power off\r\n");
  EXPECT_EQ(report["serialBytes"], report["serial"].get<std::string>().size());
  EXPECT_NE(report["foundationLog"].get<std::string>().find("DxeCore: SerialConsoleDxe returned Success\n"),
            std::string::npos);
}

// SMRAM as the machine holds it after the boot manager: locked and closed on the Q35 (D_LCK in 0x9D, which PEI left
// clear), the same in the host world; nothing on the i440FX. The lock comes before the report module.
TEST_F(DxeQemuTest, SmramIsLockedAtTheEndOfDxeInBothWorlds) {
  for (const char *machine : {"q35", "pc"}) {
    SCOPED_TRACE(machine);
    std::string state = (dir / (std::string("smram-") + machine)).string();
    CommandRun qemu =
        runCommand({"qemu", "--machine", machine, "--state", state, "--json", "--timeout", "30"}, seconds(60));
    ASSERT_EQ(qemu.status, 0) << qemu.err;
    CommandRun host = runCommand({"boot", "--machine", machine, "--state", state, "--json"}, seconds(60));
    ASSERT_EQ(host.status, 0) << host.err;
    Json onQemu = qemu.json(), onHost = host.json();
    EXPECT_EQ(onQemu["dxe"]["smram"], onHost["dxe"]["smram"]);
    std::string log = onQemu["foundationLog"].get<std::string>();
    EXPECT_LT(log.find("DxeCore: HearthBootManager returned"), log.find("DxeCore: HearthDxeReport at")) << log;
    if (std::string(machine) == "pc") {
      EXPECT_TRUE(onQemu["dxe"]["smram"].is_null());
      continue;
    }
    EXPECT_FALSE(onQemu["pei"]["chipset"]["smram"]["locked"].get<bool>());
    const Json &smram = onQemu["dxe"]["smram"];
    EXPECT_TRUE(smram["locked"].get<bool>());
    EXPECT_FALSE(smram["open"].get<bool>());
    EXPECT_TRUE(smram["tsegEnabled"].get<bool>());
    EXPECT_EQ(std::stoul(smram["smramControl"].get<std::string>(), nullptr, 16) & 0x10, 0x10u);
  }
}

// What DXE leaves (the stored choice, the tokens, the graphics output's modes, the display, the form as the browser
// shows it, the console) is the same in both worlds, for a state without a choice, for a PlatformConfig of the wrong
// size, and for each display QEMU can give: the standard VGA with 16 MiB of video memory, 4 MiB (where a stored
// 1280x1024 no longer fits), 1 MiB and 256 MiB, bochs-display, virtio-vga, and none.
TEST_F(DxeQemuTest, TheWorldsAgreeOnWhatDxeLeaves) {
  struct Case {
    const char *what;
    const char *gop;
    std::vector<uint8_t> config;  // empty: none stored
  } cases[] = {
      {"no PlatformConfig", "std", {}},
      {"a PlatformConfig of 12 bytes", "std", {0, 4, 0, 0, 0, 3, 0, 0, 1, 2, 3, 4}},
      {"1280x1024 in 16 MiB", "std:16M", {0x00, 0x05, 0, 0, 0x00, 0x04, 0, 0}},
      {"1280x1024 in 4 MiB", "std:4M", {0x00, 0x05, 0, 0, 0x00, 0x04, 0, 0}},
      {"640x400, all 1 MiB holds", "std:1M", {0x80, 0x02, 0, 0, 0x90, 0x01, 0, 0}},
      {"3840x2160 in 256 MiB", "std:256M", {0x00, 0x0F, 0, 0, 0x70, 0x08, 0, 0}},
      {"1024x768 on bochs-display with 64 MiB", "bochs:64M", {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}},
      {"1920x1080 on virtio-vga", "virtio", {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0}},
      {"1024x768 on ramfb", "ramfb", {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}},
      {"no display", "none", {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::path state = dir / "worlds";
    fs::remove_all(state);
    fs::create_directories(state);
    VariableStore variables;
    if (!c.config.empty()) variables.set(u"PlatformConfig", kPanelGuid, 7, c.config);
    std::vector<uint8_t> image = flashVariableImage(variables);
    std::ofstream(state / "VARS.fd", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), image.size());

    CommandRun qemu =
        runCommand({"qemu", "--state", state.string(), "--gop", c.gop, "--json", "--timeout", "30"}, seconds(60));
    ASSERT_EQ(qemu.status, 0) << qemu.err;
    CommandRun host = runCommand({"boot", "--state", state.string(), "--gop", c.gop, "--json"}, seconds(60));
    ASSERT_EQ(host.status, 0) << host.err;
    Json q = qemu.json()["dxe"], h = host.json()["dxe"];
    EXPECT_EQ(q["tokens"], h["tokens"]);
    EXPECT_EQ(q["graphics"]["modes"], h["graphics"]["modes"]);
    EXPECT_EQ(q["graphics"]["currentMode"], h["graphics"]["currentMode"]);
    EXPECT_EQ(q["graphics"]["device"], h["graphics"]["device"]);
    EXPECT_EQ(q["platformConfig"], host.json()["platformConfig"]);
    EXPECT_EQ(q["form"], h["form"]);
    EXPECT_EQ(qemu.json()["console"], host.json()["console"]) << "the console, SetupPanel's text included";
  }
}

uint64_t counterIn(const fs::path &store) {
  std::ifstream in(store, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const GuidBytes kCounterGuid = {0x8E, 0x0C, 0x3D, 0x4B, 0x21, 0x7F, 0x55, 0x4E,
                                         0x9A, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B};
  VariableStore variables = variablesFromFlashImage(image);
  const Variable *counter = variables.find(u"HearthWriteCount", kCounterGuid);
  if (counter == nullptr || counter->data.size() != 8) return 0;
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = value << 8 | counter->data[i];
  return value;
}

// QEMU killed at random points while the firmware writes a variable over and over: each time the store holds the
// value of the last whole write or the one after it (never less than before, never damaged), and a boot afterwards
// reads what the file holds. On a fresh state the writes are appends, a reclaim after about a thousand of them; on a
// state whose log a 60000-byte variable nearly fills, every 70 or so writes reclaim it (copying that variable), so
// many kills land inside a reclaim, and the variable must come through each whole.
TEST_F(DxeQemuTest, TheStoreSurvivesTheMachineKilledDuringAnyWriteOrReclaim) {
  const struct {
    const char *name;
    size_t ballast;
    int runs;
    int mostMilliseconds;  // from the run's first write in the file to the kill
  } cases[] = {{"killed", 0, 100, 500}, {"killed-reclaiming", 60000, 30, 1500}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path state = dir / c.name;
    const std::vector<uint8_t> ballast(c.ballast, 0x5A);
    if (c.ballast != 0) {
      FlashVariableStore unit;
      unit.set(u"Ballast", GuidBytes{0x42}, 7, ballast);
      fs::create_directories(state);
      std::ofstream(state / "VARS.fd", std::ios::binary)
          .write(reinterpret_cast<const char *>(unit.image().data()), unit.image().size());
    }
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> delay(0, c.mostMilliseconds);
    uint64_t last = 0;
    int cut = 0;
    for (int run = 0; run < c.runs; ++run) {
      std::vector<std::string> argv = {HEARTH_COMMAND,      "qemu",      "--state",   state.string(),
                                       "--variable-writes", "100000000", "--timeout", "30"};
      // A killed run cannot remove its temporary directory: it makes it in the test's own, which TearDown removes.
      std::optional<ChildProcess> hearth;
      ASSERT_NO_THROW(hearth.emplace(argv, ProcessSetup{.output = "/dev/null",
                                                        .errors = "/dev/null",
                                                        .ownGroup = true,
                                                        .environment = {"TMPDIR=" + dir.string()}}));
      // The point the kill is measured from: the run's first write is in the file (QEMU writes the unit through to
      // it), however long the machine took to get there.
      auto firstWrite = std::chrono::steady_clock::now() + seconds(30);
      auto written = [&] {
        try {
          return counterIn(state / "VARS.fd") > last;
        } catch (const std::runtime_error &) {
          return false;  // not yet the store's size
        }
      };
      while (!written() && std::chrono::steady_clock::now() < firstWrite) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
      // The whole group, QEMU with it, at once: no chance to finish the write in hand.
      hearth->endGroup();
      for (int wait = 0; wait < 100 && !processesMentioning(state.string()).empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(processesMentioning(state.string()).empty()) << "QEMU outlived its group's kill";
      uint64_t now = counterIn(state / "VARS.fd");
      ASSERT_GE(now, last) << "run " << run << ": the store lost a whole write (or is damaged)";
      if (c.ballast != 0) {
        std::ifstream in(state / "VARS.fd", std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        VariableStore stored = variablesFromFlashImage(image);
        const Variable *kept = stored.find(u"Ballast", GuidBytes{0x42});
        ASSERT_TRUE(kept != nullptr && kept->data == ballast) << "run " << run << ": a reclaim lost a variable";
      }
      if (now > last) ++cut;
      last = now;
    }
    EXPECT_EQ(cut, c.runs) << "every kill lands after a write of its run";
    if (c.ballast != 0) {
      std::ifstream in(state / "VARS.fd", std::ios::binary);
      FlashVariableStore unit(
          std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      EXPECT_GT(unit.store()->Sequence, 3u) << "the writes reclaimed the log, time and again";
    }
    CommandRun boot = runCommand(
        {"qemu", "--state", state.string(), "--variable-writes", "1", "--json", "--timeout", "30"}, seconds(60));
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(
        boot.json()["foundationLog"].get<std::string>().find("DxeCore: variable writes from " + std::to_string(last)),
        std::string::npos);
  }
}

}  // namespace
}  // namespace hearth::cli
