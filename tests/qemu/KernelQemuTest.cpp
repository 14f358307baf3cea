// QEMU's -kernel as the boot manager's first option: a file that is no image refused by LoadImage, and Debian's
// packaged kernel with a busybox initramfs that this test builds, started up to its /init.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DebianGuest.h"
#include "HearthRun.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu";

TEST(KernelQemu, AKernelThatIsNoImageIsRefusedAndTheMachinePowersOff) {
  // A missing file is the command's to refuse, before QEMU starts.
  CommandRun missing = runCommand({"qemu", "--kernel", (kWork / "absent").string()}, seconds(30));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("--kernel: " + (kWork / "absent").string() + " is missing"), std::string::npos)
      << missing.err;
  CommandRun initrdAlone = runCommand({"qemu", "--append", "console=ttyS0"}, seconds(30));
  EXPECT_NE(initrdAlone.err.find("--append requires --kernel"), std::string::npos) << initrdAlone.err;

  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  // Zeros: no bzImage header, so QEMU hands the whole file over as the kernel, and no PE image either.
  fs::path zeros = kWork / "zeros.bin";
  writeFile(zeros, std::string(64 * 1024, '\0'));
  CommandRun run = runCommand(
      {"qemu", "--tpm", "none", "--kernel", zeros.string(), "--append", "console=ttyS0", "--json", "--timeout", "30"},
      seconds(60));
  fs::remove(zeros);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.json()["serial"],
      "QEMU -kernel: LoadImage: Load Error\r\nNo bootable option or device.\r\nHearth: DXE complete, power off\r\n");
}

// With the runtime services on: Linux calls SetVirtualAddressMap and then SetVariable through the converted tables.
TEST(KernelQemu, DebiansKernelReachesTheInitramfsInit) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  DebianGuest debian = debianGuest(kWork / "debian");
  if (debian.empty()) GTEST_SKIP() << "Debian's packages could not be fetched (no network or apt)";
  std::string init =
      "#!/bin/busybox sh\n"
      "/bin/busybox mount -t proc proc /proc\n"
      "/bin/busybox mount -t sysfs sysfs /sys\n"
      "/bin/busybox echo HEARTH-INIT-UP\n"
      "/bin/busybox ls /sys/firmware/efi\n"
      "/bin/busybox cat /proc/cmdline\n"
      "/bin/busybox poweroff -f\n";
  fs::path initrd = kWork / "initrd.cpio";
  writeFile(initrd, debian.initramfs(init));
  CommandRun run = runCommand({"qemu", "--tpm", "none", "--kernel", debian.kernel().string(), "--initrd",
                               initrd.string(), "--append", "console=ttyS0", "--json", "--timeout", "60"},
                              seconds(120));
  fs::remove(initrd);
  // `poweroff -f` ends QEMU through ACPI: the guest's power-off, which the report tells from a reset.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["result"], "powered off");
  std::string serial = run.json()["serial"].get<std::string>();
  EXPECT_NE(serial.find("EFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path"), std::string::npos)
      << serial;
  EXPECT_NE(serial.find("efi: EFI v2.70 by Hearth"), std::string::npos) << serial;
  size_t up = serial.find("HEARTH-INIT-UP");
  ASSERT_NE(up, std::string::npos) << serial;
  EXPECT_NE(serial.find("systab", up), std::string::npos) << serial;
  EXPECT_NE(serial.find("runtime-map", up), std::string::npos) << serial;
  EXPECT_NE(serial.find("console=ttyS0\r\n", up), std::string::npos) << serial;
  EXPECT_EQ(serial.find("BUG: "), std::string::npos) << serial;
  EXPECT_NE(serial.find("reboot: Power down", up), std::string::npos) << serial;
}

}  // namespace
}  // namespace hearth::cli
