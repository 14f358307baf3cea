// The runtime services as an OS uses them after ExitBootServices and SetVirtualAddressMap: the runtime probe, which
// maps the runtime memory only at new virtual addresses, and Debian's kernel reading the variables through efivarfs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DebianGuest.h"
#include "HearthRun.h"
#include "machine/FlashVariableImage.h"
#include "machine/VariableStore.h"

namespace hearth::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "runtime-qemu";
// 7235C51C-0C80-4CAB-87AC-3B084A6304B1, PlatformConfig's vendor.
const GuidBytes kPanelGuid = {0x1C, 0xC5, 0x35, 0x72, 0x80, 0x0C, 0xAB, 0x4C,
                              0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1};
// 5D0E2B8C-4A1F-4C6E-9B3D-7E8F9A0B1C2D, the probe's vendor.
const GuidBytes kProbeGuid = {0x8C, 0x2B, 0x0E, 0x5D, 0x1F, 0x4A, 0x6E, 0x4C,
                              0x9B, 0x3D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x2D};
constexpr uint32_t kBootOnly = 0x3;  // non-volatile, boot services
constexpr uint32_t kRuntime = 0x7;   // non-volatile, boot services, runtime

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A state with PlatformConfig (1024x768) for the OS to read and a stored variable it must not see.
fs::path stateWithVariables(const std::string &name) {
  fs::path state = kWork / name;
  fs::remove_all(state);
  fs::create_directories(state);
  VariableStore variables;
  variables.set(u"PlatformConfig", kPanelGuid, kRuntime, {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0});
  variables.set(u"ProbeStoredBootOnly", kProbeGuid, kBootOnly, {0x5A});
  std::vector<uint8_t> image = flashVariableImage(variables);
  std::ofstream(state / "VARS.fd", std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
  return state;
}

class RuntimeQemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  }
  void TearDown() override { fs::remove_all(kWork); }
};

// Every call after SetVirtualAddressMap goes through the converted tables with nothing of the runtime memory at its
// physical address: a pointer left unconverted faults, and the probe says where.
TEST_F(RuntimeQemuTest, TheRuntimeServicesWorkAtTheOsVirtualAddressesAlone) {
  fs::path state = stateWithVariables("probe");
  CommandRun run = runCommand({"qemu", "--tpm", "none", "--state", state.string(), "--kernel", HEARTH_RUNTIME_PROBE,
                               "--json", "--timeout", "30"},
                              seconds(60));
  Json report = run.json();
  std::string serial = report["serial"].get<std::string>();
  EXPECT_EQ(serial.find("fault"), std::string::npos) << serial;
  // In this order; the lines between them (addresses, the year, the variables) are checked below.
  const std::vector<std::string> expected = {
      "RuntimeProbe: start",
      // GetTime, SetTime, GetVariable, GetNextVariableName, SetVariable, SetVirtualAddressMap, ConvertPointer,
      // GetNextHighMonotonicCount, ResetSystem, QueryVariableInfo: what the lines below show working.
      "RuntimeProbe: runtime services supported 0x27f3",
      "RuntimeProbe: SetVariable ProbeRuntime Success",
      "RuntimeProbe: SetVariable ProbeBootOnly Success",
      "RuntimeProbe: ExitBootServices Success",
      "RuntimeProbe: SetVirtualAddressMap Success",
      "RuntimeProbe: SetTime Success",
      "RuntimeProbe: GetVariable PlatformConfig Success attributes 0x7 bytes 0x0 0x4 0x0 0x0 0x0 0x3 0x0 0x0",
      "RuntimeProbe: GetVariable ProbeRuntime Success size 1 first 0x42",
      "RuntimeProbe: GetVariable ProbeBootOnly Not Found",
      "RuntimeProbe: GetVariable ProbeStoredBootOnly Not Found",
      "RuntimeProbe: SetVariable ProbeWritten Success",
      "RuntimeProbe: GetVariable ProbeWritten Success bytes 0x10 0x20",
      "RuntimeProbe: SetVariable ProbeWritten append Success",
      "RuntimeProbe: GetVariable ProbeWritten Success bytes 0x10 0x20 0x30",
      "RuntimeProbe: QueryVariableInfo Success room left",
      "RuntimeProbe: SetVariable ProbeWritten delete Success",
      "RuntimeProbe: GetVariable ProbeWritten Not Found",
      "RuntimeProbe: SetVariable ProbeKept Success",
      "RuntimeProbe: SetVariable ProbeRuntime Write Protected",
      "RuntimeProbe: GetNextHighMonotonicCount Success",
      "RuntimeProbe: ResetSystem shutdown",
  };
  std::vector<std::string> lines = linesOf(serial);
  size_t at = 0;
  std::vector<std::string> names;
  std::string listed, time;
  for (const std::string &line : lines) {
    if (at < expected.size() && line == expected[at]) at++;
    if (line.rfind("RuntimeProbe: variable ", 0) == 0) names.push_back(line.substr(23));
    if (line.rfind("RuntimeProbe: GetNextVariableName ", 0) == 0) listed = line;
    if (line.rfind("RuntimeProbe: GetTime ", 0) == 0) time = line;
  }
  EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "") << "\n"
                                 << serial;
  EXPECT_EQ(time.rfind("RuntimeProbe: GetTime Success year 20", 0), 0u) << serial;
  EXPECT_EQ(listed, "RuntimeProbe: GetNextVariableName Not Found after " + std::to_string(names.size())) << serial;
  for (const char *name : {"PlatformConfig", "ProbeRuntime"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << "\n" << serial;
  for (const char *name : {"ProbeBootOnly", "ProbeStoredBootOnly"})
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name << "\n" << serial;
  EXPECT_NE(report["foundationLog"].get<std::string>().find("DxeCore: reset (type 2, Success)"), std::string::npos);
  EXPECT_EQ(serial.find("ResetSystem returned"), std::string::npos) << serial;
  // What the runtime writes left in the unit: the kept variable, nothing of the deleted one, the rest as it was.
  std::string vars = readFile(state / "VARS.fd");
  FlashVariableStore after(std::vector<uint8_t>(vars.begin(), vars.end()));
  const Variable *kept = after.find(u"ProbeKept", kProbeGuid);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->attributes, kRuntime);
  EXPECT_EQ(kept->data, std::vector<uint8_t>{0x77});
  EXPECT_EQ(after.find(u"ProbeWritten", kProbeGuid), nullptr);
  ASSERT_NE(after.find(u"ProbeStoredBootOnly", kProbeGuid), nullptr);
}

// Linux calls the runtime services at its own addresses too: efivarfs lists only the variables with runtime access
// and reads PlatformConfig's attributes and bytes.
TEST_F(RuntimeQemuTest, LinuxReadsTheRuntimeVariablesThroughEfivarfs) {
  DebianGuest debian = debianGuest(fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu" / "debian");
  if (debian.empty()) GTEST_SKIP() << "Debian's packages could not be fetched (no network or apt)";
  fs::path module;
  for (const auto &entry : fs::recursive_directory_iterator(debian.dir / "unpacked" / "lib" / "modules"))
    if (entry.path().filename() == "efivarfs.ko") module = entry.path();
  ASSERT_FALSE(module.empty()) << "no efivarfs.ko in the kernel package";
  fs::path state = stateWithVariables("linux");
  std::string init =
      "#!/bin/busybox sh\n"
      "/bin/busybox mount -t proc proc /proc\n"
      "/bin/busybox mount -t sysfs sysfs /sys\n"
      "/bin/busybox insmod /efivarfs.ko\n"
      "/bin/busybox mount -t efivarfs efivarfs /sys/firmware/efi/efivars\n"
      "/bin/busybox echo HEARTH-EFIVARS-BEGIN\n"
      "/bin/busybox ls -1 /sys/firmware/efi/efivars\n"
      "/bin/busybox echo HEARTH-EFIVARS-END\n"
      "/bin/busybox echo HEARTH-PLATFORMCONFIG $(/bin/busybox od -An -tx1 "
      "/sys/firmware/efi/efivars/PlatformConfig-7235c51c-0c80-4cab-87ac-3b084a6304b1)\n"
      "/bin/busybox poweroff -f\n";
  fs::path initrd = kWork / "initrd.cpio";
  writeFile(initrd, debian.initramfs(init, {{"efivarfs.ko", 0100644, readFile(module)}}));
  CommandRun run = runCommand({"qemu", "--tpm", "none", "--state", state.string(), "--kernel", debian.kernel().string(),
                               "--initrd", initrd.string(), "--append", "console=ttyS0", "--json", "--timeout", "60"},
                              seconds(120));
  std::string serial = run.json()["serial"].get<std::string>();
  std::vector<std::string> lines = linesOf(serial);
  std::vector<std::string> names;
  bool inList = false;
  for (const std::string &line : lines) {
    if (line == "HEARTH-EFIVARS-END") inList = false;
    if (inList) names.push_back(line);
    if (line == "HEARTH-EFIVARS-BEGIN") inList = true;
  }
  auto listed = [&names](const std::string &prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string &n) { return n.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(listed("PlatformConfig-7235c51c-0c80-4cab-87ac-3b084a6304b1")) << serial;
  EXPECT_FALSE(listed("ProbeStoredBootOnly-")) << serial;
  EXPECT_NE(serial.find("HEARTH-PLATFORMCONFIG 07 00 00 00 00 04 00 00 00 03 00 00"), std::string::npos) << serial;
  EXPECT_EQ(serial.find("BUG: "), std::string::npos) << serial;
  EXPECT_NE(serial.find("reboot: Power down"), std::string::npos) << serial;
}

// One write of the OS's to PlatformConfig and what the boot after it must show: the bytes efivarfs then reads (its
// size with the 4-byte attributes, the first bytes in hex, "none" when the variable is gone) and the screen's mode.
// SetupPanel loads a record of at least 8 bytes (its first 8) and writes its width and height to tokens 34 and 30
// unchecked; a shorter one, or none, leaves the tokens alone; the display takes the tokens' mode when it has it and
// 800x600 otherwise.
struct OsWrite {
  const char *what;
  std::vector<std::string> writes;  // hex, attributes first, each one write; the first that is to succeed
  const char *variable;             // what the next boot reads: "<bytes> <hex of the first 16>", or "none"
  const char *mode;                 // fb0's virtual_size the next boot
};

const std::string kLarge =
    "07000000"
    "80020000"
    "e0010000" +
    std::string(2 * (4096 - 8), 'a');

const OsWrite kOsWrites[] = {
    {"a valid 1280x720", {"0700000000050000d0020000"}, "12 0700000000050000d0020000", "1280,720"},
    {"size 0 (deleted)", {"07000000"}, "none", "800,600"},
    {"1 byte", {"0700000005"}, "5 0700000005", "800,600"},
    {"7 bytes", {"0700000000040000000300"}, "11 0700000000040000000300", "800,600"},
    {"9 bytes", {"070000000004000000030000ff"}, "13 070000000004000000030000ff", "1024,768"},
    {"4096 bytes", {kLarge}, "4100 0700000080020000e0010000aaaaaaaa", "640,480"},
    {"random bytes", {"070000009c3ed10755aa01f0133766"}, "15 070000009c3ed10755aa01f0133766", "800,600"},
    {"a mode the adapter lacks", {"07000000e8030000bc020000"}, "12 07000000e8030000bc020000", "800,600"},
    // The value before, then attributes the runtime refuses: boot access only, volatile, runtime without boot
    // access, non-volatile alone.
    {"wrong attributes",
     {"0700000000050000d0020000", "0300000080020000e0010000", "0600000080020000e0010000", "0500000080020000e0010000",
      "0100000080020000e0010000"},
     "12 0700000000050000d0020000",
     "1280,720"},
};

// Linux writes PlatformConfig through efivarfs and reboots; each boot reads what the one before wrote and shows its
// mode. The first boot reads back the resolution a setup session committed. Every boot runs in one QEMU session
// that reboots: the boot count is a variable of the guest's own, one more each boot.
TEST_F(RuntimeQemuTest, LinuxWritesPlatformConfigAndEveryNextBootSurvivesWhatItWrote) {
  DebianGuest debian = debianGuest(fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu" / "debian");
  if (debian.empty()) GTEST_SKIP() << "Debian's packages could not be fetched (no network or apt)";
  fs::path module;
  for (const auto &entry : fs::recursive_directory_iterator(debian.dir / "unpacked" / "lib" / "modules"))
    if (entry.path().filename() == "efivarfs.ko") module = entry.path();
  ASSERT_FALSE(module.empty()) << "no efivarfs.ko in the kernel package";
  fs::path state = kWork / "os-writes";
  fs::remove_all(state);
  CommandRun setup = runCommand({"qemu", "setup", "--tpm", "none", "--state", state.string(), "--keys",
                                 "enter,down,down,enter,down,enter", "--json", "--timeout", "30"},
                                seconds(60));
  ASSERT_EQ(setup.status, 0) << setup.err;
  ASSERT_EQ(setup.json()["setup"]["end"], "reset after commit");

  std::string steps;
  for (size_t step = 0; step < std::size(kOsWrites); ++step) {
    steps += std::to_string(step) + ")";
    for (const std::string &write : kOsWrites[step].writes) steps += " w " + write + ";";
    steps += " ;;\n";
  }
  const std::string init = std::string(
                               "#!/bin/busybox sh\n"
                               "/bin/busybox --install -s /bin\n"
                               "export PATH=/bin\n"
                               "mount -t proc proc /proc\n"
                               "mount -t sysfs sysfs /sys\n"
                               "insmod /efivarfs.ko\n"
                               "mount -t efivarfs efivarfs /sys/firmware/efi/efivars\n"
                               "v=/sys/firmware/efi/efivars\n"
                               "pc=$v/PlatformConfig-7235c51c-0c80-4cab-87ac-3b084a6304b1\n"
                               "step=$(ls $v | grep -c '^HearthBoot')\n"
                               "echo \"STEP $step\"\n"
                               "echo \"STEP-MODE $(cat /sys/class/graphics/fb0/virtual_size)\"\n"
                               "echo \"STEP-EFIFB $(dmesg | grep -o 'efifb: mode is [0-9x]*')\"\n"
                               "if [ -e $pc ]; then echo \"STEP-VARIABLE $(wc -c < $pc) $(od -An -v -tx1 -N16 $pc "
                               "| tr -d ' \\n')\"; else echo 'STEP-VARIABLE none'; fi\n"
                               "w() { /efivar-write $pc $1; echo \"STEP-WRITE $?\"; }\n"
                               "case $step in\n") +
                           steps +
                           "*) poweroff -f;;\n"
                           "esac\n"
                           "/efivar-write $v/HearthBoot$step-5d0e2b8c-4a1f-4c6e-9b3d-7e8f9a0b1c2d 0700000001\n"
                           "reboot -f\n";
  fs::path initrd = kWork / "writes.cpio";
  writeFile(initrd, debian.initramfs(init, {{"efivarfs.ko", 0100644, readFile(module)},
                                            {"efivar-write", 0100755, readFile(HEARTH_EFIVAR_WRITE)}}));
  CommandRun run =
      runCommand({"qemu", "--tpm", "none", "--state", state.string(), "--kernel", debian.kernel().string(), "--initrd",
                  initrd.string(), "--append", "console=ttyS0", "--reboot", "--json", "--timeout", "270"},
                 seconds(330));
  Json report = run.json();
  std::string serial = report["serial"].get<std::string>();
  EXPECT_EQ(report["result"], "powered off") << serial;
  // Each boot's lines, from its STEP line on.
  struct Boot {
    std::string mode, efifb, variable;
    std::vector<std::string> writes;
  };
  std::vector<Boot> boots;
  for (const std::string &line : linesOf(serial)) {
    auto after = [&line](const char *tag) { return line.substr(std::strlen(tag)); };
    if (line.rfind("STEP ", 0) == 0) boots.emplace_back();
    if (boots.empty()) continue;
    if (line.rfind("STEP-MODE ", 0) == 0) boots.back().mode = after("STEP-MODE ");
    if (line.rfind("STEP-EFIFB ", 0) == 0) boots.back().efifb = after("STEP-EFIFB ");
    if (line.rfind("STEP-VARIABLE ", 0) == 0) boots.back().variable = after("STEP-VARIABLE ");
    if (line.rfind("STEP-WRITE ", 0) == 0) boots.back().writes.push_back(after("STEP-WRITE "));
  }
  ASSERT_EQ(boots.size(), std::size(kOsWrites) + 1) << serial;
  EXPECT_EQ(boots[0].variable, "12 070000000004000000030000") << "the setup's 1024x768";
  EXPECT_EQ(boots[0].mode, "1024,768");
  for (size_t step = 0; step < std::size(kOsWrites); ++step) {
    const OsWrite &w = kOsWrites[step];
    SCOPED_TRACE(w.what);
    std::vector<std::string> statuses(w.writes.size(), "22");
    statuses[0] = "0";
    EXPECT_EQ(boots[step].writes, statuses) << "efivarfs takes the first write, the runtime refuses the others";
    const Boot &next = boots[step + 1];
    EXPECT_EQ(next.variable, w.variable);
    EXPECT_EQ(next.mode, w.mode);
    std::string mode = w.mode;
    EXPECT_EQ(next.efifb, "efifb: mode is " + mode.replace(mode.find(','), 1, "x") + "x32");
  }
  // The modules' console holds every boot's lines: SetupPanel's one line for the boot without the variable, and no
  // assertion in any boot.
  std::string console = report["console"].get<std::string>();
  size_t absent = 0;
  for (size_t at = 0;
       (at = console.find("ExecutePlatformConfig: failed to load platform config", at)) != std::string::npos; ++at)
    ++absent;
  EXPECT_EQ(absent, 1u) << console;
  EXPECT_NE(console.find("ExecutePlatformConfig: failed to load platform config: Not Found"), std::string::npos);
  EXPECT_EQ(console.find("ASSERT"), std::string::npos) << console;
  // The last boot's DXE report: the tokens SetupPanel wrote from the record the OS left, and the mode they chose.
  EXPECT_EQ(report["dxe"]["tokens"]["34"], 1280) << report["dxe"].dump();
  EXPECT_EQ(report["dxe"]["tokens"]["30"], 720);
  EXPECT_EQ(report["dxe"]["graphics"]["currentMode"], "1280x720");
  EXPECT_EQ(serial.find("BUG: "), std::string::npos) << serial;
}

}  // namespace
}  // namespace hearth::cli
