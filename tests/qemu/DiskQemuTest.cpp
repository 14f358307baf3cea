// Disks through the driver model on QEMU: `hearth qemu --disk` attaches raw images as virtio-blk-pci functions or as
// q35's AHCI ports, and BlockIoProbe (a test image started as QEMU's -kernel) connects every controller and reads
// and writes each disk through Block I/O: the device paths, the media, blocks near and far, one read longer than a
// driver's request, the refusals UEFI names, a write that reaches the image file, and Stop undoing Start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DebianGuest.h"
#include "HearthRun.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "disk-qemu";
const fs::path kProbe = HEARTH_PROBE_IMAGE;
// 40 MiB: past the 33 MiB long read, which AHCI's 32 MiB commands and virtio's 1 MiB requests both split.
constexpr uint64_t kSectors = 40 * 2048;

std::string hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Each 512-byte sector starts with its own number, as the probe expects.
std::string patternDisk() {
  std::string disk(kSectors * 512, '\0');
  for (uint64_t sector = 0; sector < kSectors; ++sector) {
    std::string tag = "HEARTH LBA " + hex(sector, 16);
    disk.replace(sector * 512, tag.size(), tag);
  }
  return disk;
}

// What the probe prints for one disk of the pattern.
std::string probeLines(const std::string &path) {
  uint64_t last = kSectors - 1, middle = last / 2 + 1;
  std::vector<std::string> lines = {"disk " + path,
                                    "revision 0x2001F block 512 last 0x" + hex(last) + " media 0 read-only 0",
                                    "read 0x0: Success \"HEARTH LBA " + hex(0, 16) + "\"",
                                    "read 0x" + hex(middle) + ": Success \"HEARTH LBA " + hex(middle, 16) + "\"",
                                    "refused: Invalid Parameter, Bad Buffer Size, Media changed",
                                    "long read 0x2100000: Success, 0x10800 sectors as written",
                                    "write 0x" + hex(last) + ": Success, flush: Success",
                                    "read 0x" + hex(last) + ": Success \"HEARTH NEW " + hex(last, 16) + "\""};
  std::string text;
  for (const std::string &line : lines) text += "BlockIoProbe: " + line + "\n";
  return text;
}

TEST(DiskQemu, TheDiskOptionNamesABusTheMachineHas) {
  fs::create_directories(kWork);
  fs::path image = kWork / "small.img";
  writeFile(image, std::string(512, '\0'));
  CommandRun scsi = runCommand({"qemu", "--disk", image.string() + ",bus=scsi"}, seconds(30));
  EXPECT_NE(scsi.err.find("bus is virtio or sata"), std::string::npos) << scsi.err;
  CommandRun pc = runCommand({"qemu", "--machine", "pc", "--disk", image.string() + ",bus=sata"}, seconds(30));
  EXPECT_NE(pc.err.find("only q35 has a SATA controller"), std::string::npos) << pc.err;
  fs::remove(image);
}

TEST(DiskQemu, EveryDiskReadsAndWritesThroughBlockIo) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  if (!fs::is_regular_file(kProbe)) GTEST_SKIP() << "no firmware build's " << kProbe;
  struct Disk {
    std::string bus;
    std::string path;  // as the probe prints it
  };
  struct Machine {
    std::string type;
    std::vector<Disk> disks;
  };
  // The standard VGA takes the first free slot, the disks the next ones; q35's AHCI is 00:1f.2.
  const Machine machines[] = {
      {"q35",
       {{"virtio", "PciRoot(0x0)/Pci(0x2,0x0)"},
        {"sata", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"},
        {"sata", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)"}}},
      {"pc", {{"virtio", "PciRoot(0x0)/Pci(0x3,0x0)"}}},
  };
  std::string pattern = patternDisk();
  for (const Machine &machine : machines) {
    SCOPED_TRACE(machine.type);
    std::vector<std::string> arguments = {"qemu",     "--machine",     machine.type, "--tpm",     "none",
                                          "--kernel", kProbe.string(), "--json",     "--timeout", "60"};
    std::vector<fs::path> images;
    for (size_t index = 0; index < machine.disks.size(); ++index) {
      images.push_back(kWork / (machine.type + "-" + std::to_string(index) + ".img"));
      writeFile(images.back(), pattern);
      arguments.insert(arguments.end(), {"--disk", images.back().string() + ",bus=" + machine.disks[index].bus});
    }
    CommandRun run = runCommand(arguments, seconds(120));
    ASSERT_EQ(run.status, 0) << run.err;
    // Once COM1's screen is full the console scrolls with LF and returns with CR after it: lines end in either order.
    std::string serial;
    for (char c : run.json()["serial"].get<std::string>())
      if (c != '\r') serial.push_back(c);
    std::string count = std::to_string(machine.disks.size());
    EXPECT_NE(serial.find("BlockIoProbe: " + count + " Block I/O handles\n"), std::string::npos) << serial;
    for (size_t index = 0; index < machine.disks.size(); ++index) {
      EXPECT_NE(serial.find(probeLines(machine.disks[index].path)), std::string::npos) << serial;
      std::string written = readFile(images[index]);
      ASSERT_EQ(written.size(), pattern.size());
      EXPECT_EQ(written.compare(0, 27, "HEARTH LBA " + hex(0, 16)), 0) << "block 0 as it was";
      EXPECT_EQ(written.compare((kSectors - 1) * 512, 27, "HEARTH NEW " + hex(kSectors - 1, 16)), 0)
          << images[index] << ": the write reached the image";
      fs::remove(images[index]);
    }
    EXPECT_NE(serial.find("BlockIoProbe: after disconnect 0 Block I/O handles, after connect " + count + "\n"),
              std::string::npos)
        << serial;
  }
}

}  // namespace
}  // namespace hearth::cli
