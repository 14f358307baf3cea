// The shipped Hearth.fd, as the firmware build writes it, boots both machine types with QEMU's hand-run command
// line: on an i440FX the PEI core never dispatches SmramGate (no Q35 platform PPI), and both machines go through
// DXE to the power-off. Needs qemu-system-x86_64 (skipped without it) and the firmware build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hearth/qemu/QemuRun.h"
#include "hearth/process/TemporaryDirectory.h"
#include <Platform/HearthMemoryMap.h>

namespace hearth::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kFlash = HEARTH_FLASH_IMAGE;
// isa-debug-exit's status for the DXE core's power-off.
constexpr int kDxeDone = (memory_map::kDebugExitDxeDone << 1) | 1;

bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

TEST(OneImageQemuTest, TheShippedImagePowersOffOnBothMachineTypes) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  if (!fs::is_regular_file(kFlash)) GTEST_SKIP() << "no " << kFlash << " (scripts/build.sh builds it)";
  struct Case {
    const char *machine;
    bool smramGate;
  };
  for (const Case &c : {Case{"pc", false}, Case{"q35", true}}) {
    SCOPED_TRACE(c.machine);
    TemporaryDirectory dir("hearth-one-image-");
    QemuLaunch launch;
    launch.argv = {"qemu-system-x86_64",
                   "-machine",
                   c.machine,
                   "-m",
                   "2G",
                   "-nodefaults",
                   "-display",
                   "none",
                   "-no-reboot",
                   "-drive",
                   "if=pflash,format=raw,unit=0,file=" + kFlash.string() + ",readonly=on",
                   "-device",
                   "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    launch.dir = dir.path();
    launch.timeoutSeconds = 60;
    QemuOutcome outcome = runQemu(launch);
    ASSERT_EQ(outcome.end, QemuOutcome::End::ExitedItself) << outcome.console << outcome.log;
    EXPECT_EQ(outcome.exitStatus, kDxeDone) << outcome.console << outcome.log;
    EXPECT_NE(outcome.log.find("PeiCore: TpmScout returned"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("PeiCore: SmramGate returned") != std::string::npos, c.smramGate) << outcome.log;
    EXPECT_EQ(outcome.console.find("SmramGateEntryPoint") != std::string::npos, c.smramGate) << outcome.console;
    EXPECT_NE(outcome.log.find("DxeCore: HearthDxeReport returned"), std::string::npos) << outcome.log;
  }
}

}  // namespace
}  // namespace hearth::cli
