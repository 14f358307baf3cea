// QEMU's -kernel as the boot manager's first option: a file that is no image refused by LoadImage, and Debian's
// packaged kernel with a busybox initramfs that this test builds, started up to its /init.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HearthRun.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

// Everything the tests make stays under the build tree.
const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu";

void writeFile(const fs::path &file, const std::string &bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// A cpio archive in the newc format the kernel unpacks its initramfs from: directories, then files.
struct CpioEntry {
  std::string name;
  unsigned mode;
  std::string data;
};

std::string newcArchive(const std::vector<CpioEntry> &entries) {
  std::string out;
  unsigned inode = 0;
  auto pad = [&out] { out.append((4 - out.size() % 4) % 4, '\0'); };
  auto add = [&](const CpioEntry &e) {
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08zX%08X", ++inode, e.mode,
                  0u, 0u, 1u, 0u, static_cast<unsigned>(e.data.size()), 0u, 0u, 0u, 0u, e.name.size() + 1, 0u);
    out += header;
    out += e.name;
    out += '\0';
    pad();
    out += e.data;
    pad();
  };
  for (const CpioEntry &e : entries) add(e);
  add({"TRAILER!!!", 0, ""});
  return out;
}

// Runs a shell command line under a deadline; TRUE when it succeeded.
bool shell(const std::string &line, seconds deadline) {
  ProcessRun run = runProcess({"sh", "-c", line}, RunSetup{.ownGroup = true, .deadline = deadline});
  return !run.timedOut && run.exitStatus() == 0;
}

// Debian's cloud kernel (the metapackage names the image package) and busybox-static, fetched and unpacked under
// the build tree once; empty when apt or the network is not there.
fs::path debianPackages() {
  fs::path dir = kWork / "debian";
  if (fs::exists(dir / "unpacked" / "bin" / "busybox") && fs::exists(dir / "vmlinuz")) return dir;
  fs::create_directories(dir);
  std::string in = "cd '" + dir.string() + "' && ";
  if (!shell(in + "apt-get download linux-image-cloud-amd64 busybox-static >/dev/null 2>&1", seconds(120))) return {};
  if (!shell(in + "apt-get download $(dpkg-deb -f linux-image-cloud-amd64_*.deb Depends | grep -o "
                  "'linux-image-[^ ,]*') >/dev/null 2>&1",
             seconds(300)))
    return {};
  if (!shell(in + "for p in linux-image-*.deb busybox-static_*.deb; do dpkg -x \"$p\" unpacked || exit 1; done && "
                  "cp unpacked/boot/vmlinuz-* vmlinuz",
             seconds(120)))
    return {};
  return dir;
}

// With the runtime services on: Linux calls SetVirtualAddressMap and then SetVariable through the converted tables.
TEST(KernelQemu, DebiansKernelReachesTheInitramfsInit) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  if (std::system("command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no apt-get";
  fs::path debian = debianPackages();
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
  writeFile(initrd, newcArchive({{"bin", 040755, ""},
                                 {"dev", 040755, ""},
                                 {"proc", 040755, ""},
                                 {"sys", 040755, ""},
                                 {"bin/busybox", 0100755, readFile(debian / "unpacked" / "bin" / "busybox")},
                                 {"init", 0100755, init}}));
  CommandRun run = runCommand({"qemu", "--tpm", "none", "--kernel", (debian / "vmlinuz").string(), "--initrd",
                               initrd.string(), "--append", "console=ttyS0", "--json", "--timeout", "60"},
                              seconds(120));
  fs::remove(initrd);
  // `poweroff -f` ends QEMU through ACPI, which the report does not yet tell from a reset: the console says it.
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
