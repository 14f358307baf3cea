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
#include "machine/FlashVariableImage.h"
#include "machine/VariableStore.h"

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
    Loader loader{"grub",
                  {{"EFI/BOOT/BOOTX64.EFI", readFile(image)}},
                  "wait:select which entry,down,enter",
                  "hearth.entry=second"};
    fs::remove(config);
    fs::remove(image);
    return loader;
  }

  // `entry` goes on the kernel's command line.
  Loader systemdBoot(const std::string &entry = "systemd-boot") const {
    return {"systemd-boot",
            {{"EFI/BOOT/BOOTX64.EFI", readFile(loaders_.systemdBoot())},
             {"loader/loader.conf", "timeout 0\ndefault debian.conf\n"},
             {"loader/entries/debian.conf",
              "title Debian\nlinux /vmlinuz\ninitrd /initrd.cpio\noptions console=ttyS0 panic=-1 hearth.entry=" +
                  entry + "\n"}},
            "",
            "hearth.entry=" + entry};
  }

  // The loader's files with the kernel and the initramfs beside them, as a disk image; *sectors the partition's
  // size when asked.
  fs::path disk(const Loader &loader, const std::string &name, const std::string &uuid = "",
                uint64_t *sectors = nullptr) const {
    std::map<std::string, std::string> files = loader.files;
    files["vmlinuz"] = readFile(guest_.kernel());
    files["initrd.cpio"] = guest_.initramfs(kInit);
    uint64_t bytes = 0;
    for (const auto &file : files) bytes += file.second.size();
    if (sectors != nullptr) *sectors = espSectors(bytes);
    fs::path image = kWork / name;
    EXPECT_TRUE(espImage(image, files, uuid)) << "the disk tools failed on " << image;
    return image;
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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.loader.name + " on " + c.machine + " " + c.bus);
    fs::path image = disk(c.loader, c.loader.name + ".img");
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

// The boot menu (F12, within the Timeout a VARS.fd gives) lists each disk's system partition by name, in the order
// of the controllers; the one chosen boots, not the first.
TEST_F(DiskBootQemu, TheBootMenuNamesTheDisksAndBootsTheOneChosen) {
  fs::path virtio = disk(systemdBoot("virtio"), "menu-virtio.img"), sata = disk(systemdBoot("sata"), "menu-sata.img");
  const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  VariableStore variables;
  variables.set(u"Timeout", global, 7, {0xFF, 0xFF});  // NV | BS | RT; until a key comes
  fs::path vars = kWork / "menu-vars.fd";
  std::vector<uint8_t> bytes = flashVariableImage(variables);
  writeFile(vars, std::string(bytes.begin(), bytes.end()));
  CommandRun run = runCommand(
      {"qemu", "--machine", "q35", "--tpm", "none", "--vars", vars.string(), "--disk", virtio.string() + ",bus=virtio",
       "--disk", sata.string() + ",bus=sata", "--keys", "f12,2", "--json", "--timeout", "60"},
      seconds(120));
  fs::remove(virtio);
  fs::remove(sata);
  fs::remove(vars);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string serial = run.json()["serial"].get<std::string>();
  EXPECT_EQ(serial.rfind("Press F2 for setup, F12 for the boot menu\r\nBoot menu:\r\n  1. UEFI QEMU virtio disk 0\r\n"
                         "  2. UEFI QEMU SATA port 0\r\nChoose 1-2 (any other key boots as usual)\r\n",
                         0),
            0u)
      << serial;
  EXPECT_NE(serial.find(" hearth.entry=sata\r\n"), std::string::npos) << serial;
}

void put(std::vector<uint8_t> &bytes, uint64_t value, int count) {
  for (int at = 0; at < count; ++at) bytes.push_back(static_cast<uint8_t>(value >> (8 * at)));
}
void put(std::vector<uint8_t> &bytes, const std::u16string &text) {
  for (char16_t c : text) put(bytes, c, 2);
  put(bytes, 0, 2);
}

// Boot0001, the only option, names the kernel on the virtio disk's partition by the full path the drivers give it
// (its hard drive node with the partition's GUID); its optional data is the kernel's command line, whose initrd the
// EFI stub reads from the volume its loaded image's DeviceHandle is. It boots ahead of the disk's systemd-boot.
TEST_F(DiskBootQemu, ABootOptionNamingAFileOnAPartitionBootsThatFile) {
  const std::string uuid = "4E0F6A31-7C1D-4B59-9A3E-2D8C5B1F0E77";
  const uint8_t signature[16] = {0x31, 0x6A, 0x0F, 0x4E, 0x1D, 0x7C, 0x59, 0x4B,
                                 0x9A, 0x3E, 0x2D, 0x8C, 0x5B, 0x1F, 0x0E, 0x77};
  uint64_t sectors = 0;
  fs::path image = disk(systemdBoot(), "option.img", uuid, &sectors);
  std::vector<uint8_t> path = {0x02, 0x01, 12, 0};  // PciRoot(0x0)
  put(path, 0x0A0341D0, 4);
  put(path, 0, 4);
  path.insert(path.end(), {0x01, 0x01, 6, 0, 0x00, 0x02});  // Pci(0x2,0x0)
  path.insert(path.end(), {0x04, 0x01, 42, 0});             // HD(1,GPT,uuid,0x800,sectors)
  put(path, 1, 4);
  put(path, 2048, 8);
  put(path, sectors, 8);
  path.insert(path.end(), signature, signature + 16);
  path.insert(path.end(), {2, 2});
  const std::u16string file = u"\\vmlinuz";
  path.insert(path.end(), {0x04, 0x04, static_cast<uint8_t>(4 + 2 * (file.size() + 1)), 0});
  put(path, file);
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  std::vector<uint8_t> option;
  put(option, 1, 4);  // LOAD_OPTION_ACTIVE
  put(option, path.size(), 2);
  put(option, u"Debian's kernel");
  option.insert(option.end(), path.begin(), path.end());
  put(option, u"console=ttyS0 panic=-1 initrd=\\initrd.cpio hearth.entry=option");
  const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  VariableStore variables;
  variables.set(u"BootOrder", global, 7, {0x01, 0x00});
  variables.set(u"Boot0001", global, 7, option);
  fs::path vars = kWork / "option-vars.fd";
  std::vector<uint8_t> bytes = flashVariableImage(variables);
  writeFile(vars, std::string(bytes.begin(), bytes.end()));
  CommandRun run = runCommand({"qemu", "--machine", "q35", "--tpm", "none", "--vars", vars.string(), "--disk",
                               image.string() + ",bus=virtio", "--json", "--timeout", "60"},
                              seconds(120));
  fs::remove(image);
  fs::remove(vars);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string serial = run.json()["serial"].get<std::string>();
  EXPECT_NE(serial.find("FACT cmdline console=ttyS0 panic=-1 initrd=\\initrd.cpio hearth.entry=option\r\n"),
            std::string::npos)
      << serial;
  EXPECT_NE(serial.find("FACT efi yes\r\n"), std::string::npos) << serial;
}

}  // namespace
}  // namespace hearth::cli
