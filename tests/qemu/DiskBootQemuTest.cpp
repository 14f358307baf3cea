// Booting from disks: an EFI system partition with GRUB (a standalone image of Debian's) or systemd-boot as
// \EFI\BOOT\BOOTX64.EFI, found by the boot manager as the disk's removable-media default, on virtio and SATA, q35
// and pc. GRUB shows its menu on COM1 and the second entry is chosen over serial; systemd-boot reads its loader
// entry; either starts Debian's kernel from the partition with a busybox initramfs, whose /init reports what the OS
// sees of the firmware. Skipped without QEMU, the disk tools, or the network for Debian's packages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "DebianGuest.h"
#include "EspImage.h"
#include "HearthRun.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "disk-boot-qemu";

const char *const kInit = R"init(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "FACT cmdline $(cat /proc/cmdline)"
[ -d /sys/firmware/efi ] && echo "FACT efi yes"
echo "FACT smram $(od -An -tx1 -j157 -N1 /sys/bus/pci/devices/0000:00:00.0/config | tr -d ' ')"
echo "FACT $(dmesg | grep -o 'efifb: mode is [0-9x]*')"
poweroff -f
)init";

// GRUB's menu on COM1; its first entry is the default, so only a key typed over serial boots the second. The
// standalone image's root is its memdisk: the kernel's partition is found by a file on it.
const char *const kGrubConfig = R"cfg(serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=30
insmod part_gpt
insmod fat
insmod efi_gop
search --no-floppy --file --set=root /vmlinuz
menuentry 'Debian, first entry' {
  linux /vmlinuz console=ttyS0 panic=-1 hearth.entry=first
  initrd /initrd.cpio
}
menuentry 'Debian, second entry' {
  linux /vmlinuz console=ttyS0 panic=-1 hearth.entry=second
  initrd /initrd.cpio
}
)cfg";

struct Loader {
  std::string name;
  std::map<std::string, std::string> files;  // the loader's own, on the partition
  std::string keys;
  std::string entry;  // the kernel's command line says which entry booted
};

class DiskBootQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
    if (!haveDiskTools()) GTEST_SKIP() << "no sfdisk, mkfs.fat or mtools";
    guest_ = debianGuest(fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu" / "debian");
    if (guest_.empty()) GTEST_SKIP() << "Debian's kernel and busybox could not be fetched (no network or apt)";
    loaders_ = bootLoaders(kWork / "loaders");
    if (loaders_.empty()) GTEST_SKIP() << "Debian's GRUB and systemd-boot could not be fetched (no network or apt)";
    fs::create_directories(kWork);
  }

  Loader grub() const {
    fs::path config = kWork / "grub.cfg", image = kWork / "grubx64.efi";
    writeFile(config, kGrubConfig);
    EXPECT_TRUE(loaders_.grubStandalone(config, image)) << "grub-mkstandalone failed";
    Loader loader{"grub", {{"EFI/BOOT/BOOTX64.EFI", readFile(image)}}, "down,enter", "hearth.entry=second"};
    fs::remove(config);
    fs::remove(image);
    return loader;
  }

  Loader systemdBoot() const {
    return {"systemd-boot",
            {{"EFI/BOOT/BOOTX64.EFI", readFile(loaders_.systemdBoot())},
             {"loader/loader.conf", "timeout 0\ndefault debian.conf\n"},
             {"loader/entries/debian.conf",
              "title Debian\nlinux /vmlinuz\ninitrd /initrd.cpio\noptions console=ttyS0 panic=-1 "
              "hearth.entry=systemd-boot\n"}},
            "",
            "hearth.entry=systemd-boot"};
  }

  DebianGuest guest_;
  BootLoaders loaders_;
};

TEST_F(DiskBootQemu, GrubAndSystemdBootStartTheKernelFromTheSystemPartition) {
  struct Case {
    Loader loader;
    std::string machine, bus;
  };
  Loader grub = this->grub(), systemdBoot = this->systemdBoot();
  // Each loader on both machines and on both buses (SATA is q35's alone).
  const Case cases[] = {{grub, "q35", "sata"},
                        {grub, "pc", "virtio"},
                        {systemdBoot, "q35", "virtio"},
                        {systemdBoot, "q35", "sata"},
                        {systemdBoot, "pc", "virtio"}};
  std::string kernel = readFile(guest_.kernel()), initrd = guest_.initramfs(kInit);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.loader.name + " on " + c.machine + " " + c.bus);
    std::map<std::string, std::string> files = c.loader.files;
    files["vmlinuz"] = kernel;
    files["initrd.cpio"] = initrd;
    fs::path image = kWork / (c.loader.name + ".img");
    ASSERT_TRUE(espImage(image, files));
    std::vector<std::string> arguments = {
        "qemu",   "--machine", c.machine, "--tpm", "none", "--disk", image.string() + ",bus=" + c.bus,
        "--json", "--timeout", "60"};
    if (!c.loader.keys.empty()) arguments.insert(arguments.end(), {"--keys", c.loader.keys});
    CommandRun run = runCommand(arguments, seconds(120));
    fs::remove(image);
    std::string serial;
    if (!run.out.empty())
      for (char ch : run.json()["serial"].get<std::string>())
        if (ch != '\r') serial.push_back(ch);
    ASSERT_EQ(run.status, 0) << run.err << serial.substr(serial.size() > 3000 ? serial.size() - 3000 : 0);
    if (c.loader.name == "grub") {
      EXPECT_NE(serial.find("GNU GRUB"), std::string::npos) << serial;
      EXPECT_NE(serial.find("Debian, second entry"), std::string::npos) << serial;
    }
    size_t cmdline = serial.find("FACT cmdline ");
    ASSERT_NE(cmdline, std::string::npos) << serial;
    EXPECT_NE(serial.substr(cmdline, serial.find('\n', cmdline) - cmdline).find(c.loader.entry), std::string::npos)
        << serial;
    EXPECT_NE(serial.find("FACT efi yes\n"), std::string::npos) << serial;
    EXPECT_NE(serial.find("FACT efifb: mode is 800x600"), std::string::npos) << serial;
    // Q35's SMRAM control reads locked and closed with the OS running; i440FX's has no TSEG to lock.
    if (c.machine == "q35") EXPECT_NE(serial.find("FACT smram 1a\n"), std::string::npos) << serial;
  }
}

}  // namespace
}  // namespace hearth::cli
