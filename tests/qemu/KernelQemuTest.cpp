// The boot manager on QEMU: its keys at start and the Timeout it waits, QEMU's -kernel as its first option (a file
// that is no image refused by LoadImage), and Debian's packaged kernel with a busybox initramfs that this test
// builds, started up to its /init with the DXE report written before it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DebianGuest.h"
#include "HearthRun.h"
#include "machine/FlashVariableImage.h"
#include "machine/VariableStore.h"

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
  EXPECT_EQ(run.json()["serial"],
            "Press F2 for setup, F12 for the boot menu\r\nQEMU -kernel: LoadImage: Load Error\r\nNo bootable option or "
            "device.\r\nHearth: DXE complete, power off\r\n");
}

// A VARS.fd with the boot manager's Timeout (seconds) and one boot option, Boot0001 "Nowhere", whose file path no
// device serves.
fs::path bootVariables(const std::string &name, uint16_t timeout) {
  const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  auto put16 = [](std::vector<uint8_t> &bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  };
  std::vector<uint8_t> path = {0x04, 0x04};  // media, file path
  std::u16string file = u"\\EFI\\none.efi";
  put16(path, static_cast<uint16_t>(4 + 2 * (file.size() + 1)));
  for (char16_t c : file) put16(path, c);
  put16(path, 0);
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  std::vector<uint8_t> option = {1, 0, 0, 0};  // LOAD_OPTION_ACTIVE
  put16(option, static_cast<uint16_t>(path.size()));
  for (char16_t c : std::u16string(u"Nowhere")) put16(option, c);
  put16(option, 0);
  option.insert(option.end(), path.begin(), path.end());
  std::vector<uint8_t> seconds, order;
  put16(seconds, timeout);
  put16(order, 1);
  VariableStore variables;
  const uint32_t nonVolatile = 7;  // NV | BS | RT
  variables.set(u"Timeout", global, nonVolatile, seconds);
  variables.set(u"BootOrder", global, nonVolatile, order);
  variables.set(u"Boot0001", global, nonVolatile, option);
  fs::path image = kWork / name;
  std::vector<uint8_t> bytes = flashVariableImage(variables);
  writeFile(image, std::string(bytes.begin(), bytes.end()));
  return image;
}

// The line that names the keys, then what each key (or the Timeout running out) leads to on COM1: the setup form
// left without saving, the boot menu's choice tried first and the usual order after it.
TEST(KernelQemu, TheKeysAtStartOpenTheSetupFormOrTheBootMenu) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  fs::path zeros = kWork / "menu-zeros.bin";
  writeFile(zeros, std::string(64 * 1024, '\0'));
  const std::string keysLine = "Press F2 for setup, F12 for the boot menu\r\n";
  const std::string nowhere = "Boot0001 \"Nowhere\": LoadImage: Not Found\r\n";
  const std::string kernel = "QEMU -kernel: LoadImage: Load Error\r\n";
  const std::string end = "No bootable option or device.\r\nHearth: DXE complete, power off\r\n";
  const struct {
    const char *what;
    uint16_t timeout;
    std::vector<std::string> extra;
    std::string expected;  // COM1, or what it starts with and ends in (the form in between) when `form` is set
    bool form;
  } cases[] = {
      {"a second's Timeout runs out", 1, {}, keysLine + nowhere + end, false},
      {"a key that is neither boots as usual", 0xFFFF, {"--keys", "enter"}, keysLine + nowhere + end, false},
      {"F12 and 2: Boot0001 first, then the order",
       0xFFFF,
       {"--kernel", zeros.string(), "--keys", "f12,2"},
       keysLine + "Boot menu:\r\n  1. QEMU -kernel\r\n  2. Boot0001 \"Nowhere\"\r\n" +
           "Choose 1-2 (any other key boots as usual)\r\n" + nowhere + kernel + nowhere + end,
       false},
      {"F2 then Esc: the form, left without saving", 0xFFFF, {"--keys", "f2,esc"}, keysLine, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::path vars = bootVariables("menu-vars.fd", c.timeout);
    std::vector<std::string> arguments = {"qemu",        "--tpm",  "none",      "--vars",
                                          vars.string(), "--json", "--timeout", "30"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    CommandRun run = runCommand(arguments, seconds(60));
    fs::remove(vars);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string serial = run.json()["serial"].get<std::string>();
    if (!c.form) {
      EXPECT_EQ(serial, c.expected);
      continue;
    }
    EXPECT_EQ(serial.rfind(c.expected, 0), 0u) << serial;
    std::string after = "HearthSetup: left without saving\r\n" + nowhere + end;
    ASSERT_GE(serial.size(), after.size()) << serial;
    EXPECT_EQ(serial.substr(serial.size() - after.size()), after) << serial;
  }
  fs::remove(zeros);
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
  // The report is written at ready to boot, before the kernel starts: SMRAM as the OS finds it.
  Json report = run.json();
  const Json &dxe = report["dxe"];
  ASSERT_FALSE(dxe.is_null());
  EXPECT_TRUE(dxe["smram"]["locked"].get<bool>());
  EXPECT_FALSE(dxe["smram"]["open"].get<bool>());
}

}  // namespace
}  // namespace hearth::cli
