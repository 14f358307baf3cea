// What the booted OS sees of the firmware's work: Debian's kernel with a busybox initramfs whose /init prints facts
// on ttyS0 ("FACT name value" lines), set against what QEMU was given and what `hearth qemu --json` reports of the
// same run, on q35 and pc, one and four processors, with and without a TPM, and across a reboot: SMRAM, the memory
// map, the display, the TPM, the processors, the MTRRs and PAT, and the PCI Express window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DebianGuest.h"
#include "HearthRun.h"
#include "hearth/format/HexText.h"

namespace hearth::cli {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

const fs::path kWork = fs::path(HEARTH_TEST_WORK_DIR) / "guest-view-qemu";

// The facts, then the end: the first boot of a machine that may reboot reboots, every other boot powers off. The
// real-time clock, which a reset keeps, says which boot this is: QEMU starts it at the host's date, and the first
// boot sets it back to 2001. The SMRAM writes go to the
// host bridge's configuration space through sysfs: a locked Q35 keeps 0x9D's D_OPEN and 0x9E's T_EN as they were.
const char *const kInit = R"init(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
boot=0
[ "$(date -u +%Y)" = 2001 ] && boot=1
echo "FACT boot $boot"
[ -d /sys/firmware/efi ] && echo "FACT efi yes"
for e in /sys/firmware/memmap/*; do echo "FACT memmap $(cat $e/start) $(cat $e/end) $(cat $e/type)"; done
config=/sys/bus/pci/devices/0000:00:00.0/config
byte() { od -An -tx1 -j$1 -N1 $config | tr -d ' '; }
poke() { printf "\\$(printf %o $2)" | dd of=$config bs=1 seek=$1 count=1 conv=notrunc 2>/dev/null; }
echo "FACT hostbridge $(od -An -tx2 -j2 -N2 $config | tr -d ' ')"
echo "FACT smram $(byte 157) $(byte 158)"
poke 157 $((0x$(byte 157) | 0x40))
poke 158 $((0x$(byte 158) & 0xFE))
echo "FACT smram-written $(byte 157) $(byte 158)"
echo "FACT fb $(cat /sys/class/graphics/fb0/virtual_size)"
echo "FACT efifb $(dmesg | grep -o 'efifb: mode is [0-9x]*')"
if [ -e /dev/tpm0 ]; then echo "FACT tpm $(basename $(readlink /sys/class/tpm/tpm0/device/driver))"; else echo "FACT tpm none"; fi
echo "FACT cpus $(cat /sys/devices/system/cpu/online)"
echo "FACT pat $(dmesg | grep -o 'x86/PAT: Configuration.*' | tr -s ' ' | sed 's/ $//')"
while read -r line; do echo "FACT mtrr $line"; done </proc/mtrr
echo "FACT mmconfig $(grep 'PCI MMCONFIG' /proc/iomem | sed 's/^ *//')"
if [ "$boot" = 0 ] && grep -q hearth.reboot /proc/cmdline; then
  date -u -s '2001-01-01 00:00:00' >/dev/null && hwclock -w -u
  echo "FACT end reboot"
  reboot -f
fi
echo "FACT end poweroff"
poweroff -f
)init";

// One boot's facts: name -> values in order.
using Facts = std::multimap<std::string, std::string>;

// The facts of each boot, in order, from COM1's text (each boot starts at its "FACT boot" line).
std::vector<Facts> bootsOf(const std::string &serial) {
  std::vector<Facts> boots;
  std::istringstream lines(serial);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("FACT ", 0) != 0) continue;
    size_t space = line.find(' ', 5);
    std::string name = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "boot") boots.emplace_back();
    if (!boots.empty()) boots.back().emplace(name, value);
  }
  return boots;
}

std::string fact(const Facts &facts, const std::string &name) {
  auto found = facts.find(name);
  return found == facts.end() ? "(none)" : found->second;
}

struct MapEntry {
  uint64_t start, end;  // end is exclusive
  std::string type;
};

std::vector<MapEntry> memoryMapOf(const Facts &facts) {
  std::vector<MapEntry> map;
  auto [from, to] = facts.equal_range("memmap");
  for (auto it = from; it != to; ++it) {
    std::istringstream in(it->second);
    std::string start, end, type;
    in >> start >> end;
    std::getline(in >> std::ws, type);
    map.push_back({std::stoull(start, nullptr, 16), std::stoull(end, nullptr, 16) + 1, type});
  }
  return map;
}

// The map's type for every byte of [base, end): empty when some byte of it is in no entry; "mixed" when the entries
// over it differ.
std::string typeOver(const std::vector<MapEntry> &map, uint64_t base, uint64_t end, bool &holes) {
  std::string type;
  holes = false;
  for (uint64_t at = base; at < end;) {
    const MapEntry *over = nullptr;
    for (const MapEntry &e : map) {
      if (e.start <= at && at < e.end) over = &e;
    }
    if (over == nullptr) {
      holes = true;
      uint64_t next = end;
      for (const MapEntry &e : map) {
        if (e.start > at && e.start < next) next = e.start;
      }
      at = next;
      continue;
    }
    type = type.empty() || type == over->type ? over->type : "mixed";
    at = over->end;
  }
  return type;
}

// Every byte of RAM in [base, end) is in an entry that keeps it RAM, for the OS or for the firmware.
void expectRamCovered(const std::vector<MapEntry> &map, uint64_t base, uint64_t end) {
  for (uint64_t at = base; at < end;) {
    const MapEntry *over = nullptr;
    for (const MapEntry &e : map) {
      if (e.start <= at && at < e.end) over = &e;
    }
    // The legacy window between 640 KiB and 1 MiB is the VGA's and the option ROMs', not RAM the OS could have.
    if (over == nullptr && at >= 0xA0000 && at < 0x100000) {
      at = 0x100000;
      continue;
    }
    ASSERT_NE(over, nullptr) << "RAM at " << hexString(at) << " is in no entry of the map";
    EXPECT_TRUE(over->type == "System RAM" || over->type == "ACPI Tables" ||
                over->type == "ACPI Non-volatile Storage" || over->type == "Reserved")
        << over->type << " at " << hexString(at);
    at = over->end;
  }
}

struct Mtrr {
  uint64_t base, size;
  std::string type;
};

// /proc/mtrr's lines: "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back".
std::vector<Mtrr> mtrrsOf(const Facts &facts) {
  std::vector<Mtrr> mtrrs;
  static const std::regex kLine(R"(base=0x([0-9a-f]+) .*size= *([0-9]+)([KMG])B, count=[0-9]+: (\S+))");
  auto [from, to] = facts.equal_range("mtrr");
  for (auto it = from; it != to; ++it) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(it->second, m, kLine)) << it->second;
    if (m.empty()) continue;
    unsigned shift = m[3] == "K" ? 10 : m[3] == "M" ? 20 : 30;
    mtrrs.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2]) << shift, m[4]});
  }
  return mtrrs;
}

// The memory type at an address above the first MiB: uncached where any range says so, else the range's, else the
// default the firmware chose (uncached).
std::string mtrrTypeAt(const std::vector<Mtrr> &mtrrs, uint64_t address) {
  std::string type = "uncachable";
  bool matched = false;
  for (const Mtrr &m : mtrrs) {
    if ((address & ~(m.size - 1)) != m.base) continue;
    if (m.type == "uncachable") return m.type;
    if (!matched) type = m.type;
    matched = true;
  }
  return type;
}

struct GuestCase {
  const char *name;
  const char *machine;
  const char *memory;
  unsigned smp;
  const char *tpm;
  const char *setupKeys;  // a setup commit before the boot, "" for a fresh state
  const char *mode;       // the screen's mode the kernel's efifb has, "WxH"
  bool reboot;
};

// Each dimension at least once, in few boots: a Q35 with RAM above 4 GiB, four processors, a CRB TPM and a mode
// setup committed; a Q35 that reboots through the firmware; an i440FX with four processors and a TIS TPM.
const GuestCase kCases[] = {
    {"q35-4g-smp4-crb-1024x768", "q35", "4G", 4, "crb", "enter,down,down,enter,down,enter", "1024x768", false},
    {"q35-2g-smp1-reboot", "q35", "2G", 1, "none", "", "800x600", true},
    {"pc-2g-smp4-tis", "pc", "2G", 4, "tis", "", "800x600", false},
};

TEST(GuestViewQemu, TheOsSeesWhatTheFirmwareDid) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  DebianGuest debian = debianGuest(fs::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu" / "debian");
  if (debian.empty()) GTEST_SKIP() << "Debian's packages could not be fetched (no network or apt)";
  fs::path initrd = kWork / "initrd.cpio";
  writeFile(initrd, debian.initramfs(kInit));
  for (const GuestCase &c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path state = kWork / c.name;
    fs::remove_all(state);
    if (*c.setupKeys != '\0') {
      CommandRun setup = runCommand({"qemu", "setup", "--machine", c.machine, "--tpm", "none", "--state",
                                     state.string(), "--keys", c.setupKeys, "--json", "--timeout", "30"},
                                    seconds(60));
      ASSERT_EQ(setup.status, 0) << setup.err;
      ASSERT_EQ(setup.json()["setup"]["end"], "reset after commit");
    }
    std::vector<std::string> machine = {
        "qemu",  "--machine", c.machine, "--memory",     c.memory, "--smp",     std::to_string(c.smp),
        "--tpm", c.tpm,       "--state", state.string(), "--json", "--timeout", "90"};
    std::vector<std::string> arguments = machine;
    arguments.insert(arguments.end(), {"--kernel", debian.kernel().string(), "--initrd", initrd.string(), "--append",
                                       c.reboot ? "console=ttyS0 hearth.reboot" : "console=ttyS0"});
    if (c.reboot) arguments.push_back("--reboot");
    CommandRun run = runCommand(arguments, seconds(150));
    fs::remove_all(state);
    ASSERT_EQ(run.status, 0) << run.err;
    // The DXE report is written at ready to boot, before the kernel starts: the DXE tokens and SMRAM as the boot
    // manager left them.
    Json report = run.json();
    std::string serial = report["serial"].get<std::string>();
    // poweroff -f ends QEMU through ACPI: the guest's power-off, not a reset nor the firmware's own end.
    EXPECT_EQ(report["result"], "powered off") << serial;
    EXPECT_EQ(report["machine"]["smp"], c.smp);
    std::vector<Facts> boots = bootsOf(serial);
    // A reboot comes back through the firmware: a second SEC, a second kernel, a second /init.
    size_t expected = c.reboot ? 2 : 1;
    ASSERT_EQ(boots.size(), expected) << serial;
    EXPECT_EQ(report["qemu"]["resets"], expected - 1);
    const std::string &log = report["foundationLog"].get<std::string>();
    size_t secs = 0, efis = 0;
    for (size_t at = 0; (at = log.find("SEC: PEI core at", at)) != std::string::npos; ++at) ++secs;
    for (size_t at = 0; (at = serial.find("efi: EFI v2.70 by Hearth", at)) != std::string::npos; ++at) ++efis;
    EXPECT_EQ(secs, expected);
    EXPECT_EQ(efis, expected) << serial;
    // Nothing the kernel calls faults, the runtime services included.
    EXPECT_EQ(serial.find("BUG: "), std::string::npos) << serial;
    EXPECT_EQ(serial.find("[Firmware Bug]"), std::string::npos) << serial;
    EXPECT_EQ(serial.find("EFI Runtime Services are disabled"), std::string::npos) << serial;
    // The MTRRs are set, and with them PAT; the TPM is started before the OS asks it anything.
    EXPECT_EQ(serial.find("MTRRs disabled"), std::string::npos) << serial;
    EXPECT_EQ(serial.find("CPU MTRRs all blank"), std::string::npos) << serial;
    EXPECT_EQ(serial.find("A TPM error"), std::string::npos) << serial;
    if (std::string(c.tpm) != "none") {
      std::string started = std::string("HearthPlatformDxe: TPM started through ") +
                            (std::string(c.tpm) == "crb" ? "CRB" : "FIFO") + " (TPM2_Startup, clear)";
      EXPECT_NE(report["foundationLog"].get<std::string>().find(started), std::string::npos) << started;
    }

    uint64_t low = hexValue(report["memory"]["lowBytes"]), high = hexValue(report["memory"]["highBytes"]);
    EXPECT_EQ(low + high, hexValue(report["machine"]["memoryBytes"])) << "the RAM SEC found is what QEMU was given";
    bool q35 = std::string(c.machine) == "q35";
    const Json &tokens = report["dxe"]["tokens"];
    std::string mode = std::to_string(tokens["34"].get<int>()) + "x" + std::to_string(tokens["30"].get<int>());
    EXPECT_EQ(mode, c.mode) << "the mode the DXE phase read from setup's choice";
    std::string tpmInterface = "(no token 12)";
    for (const Json &token : report["pei"]["tpmTokens"]) {
      // The interface TpmScout found: 0 none, 1 TIS, 2 CRB.
      if (token["number"] == 12)
        tpmInterface = token["value"] == "00" ? "none" : token["value"] == "01" ? "tis" : "crb";
    }
    EXPECT_EQ(tpmInterface, c.tpm);

    for (size_t boot = 0; boot < boots.size(); ++boot) {
      SCOPED_TRACE("boot " + std::to_string(boot + 1));
      const Facts &facts = boots[boot];
      EXPECT_EQ(fact(facts, "boot"), std::to_string(boot));
      EXPECT_EQ(fact(facts, "efi"), "yes");
      EXPECT_EQ(fact(facts, "end"), c.reboot && boot == 0 ? "reboot" : "poweroff");

      // All of QEMU's RAM is in the map, and TSEG, the top of low RAM on the Q35, is kept from the OS.
      std::vector<MapEntry> map = memoryMapOf(facts);
      expectRamCovered(map, 0, low);
      expectRamCovered(map, 1ULL << 32, (1ULL << 32) + high);
      if (q35) {
        uint64_t tseg = hexValue(report["pei"]["chipset"]["smram"]["tsegBase"]);
        bool holes = false;
        EXPECT_EQ(typeOver(map, tseg, low, holes), "Reserved") << "TSEG " << hexString(tseg);
        EXPECT_FALSE(holes);
        EXPECT_LT(tseg, low);
      }

      // SMRAM as the OS finds it: as the firmware left it, locked and closed, and so it stays.
      const Json &smram = report["dxe"]["smram"];
      if (q35) {
        EXPECT_EQ(fact(facts, "hostbridge"), "29c0");
        char expected9d9e[8];
        std::snprintf(expected9d9e, sizeof expected9d9e, "%02x %02x",
                      static_cast<unsigned>(hexValue(smram["smramControl"])),
                      static_cast<unsigned>(hexValue(smram["extendedSmramControl"])));
        EXPECT_EQ(fact(facts, "smram"), expected9d9e);
        EXPECT_EQ(fact(facts, "smram"), "1a 3f") << "D_LCK, G_SMRAME and the C_BASE_SEG of 0x9D; T_EN in 0x9E";
        EXPECT_EQ(fact(facts, "smram-written"), expected9d9e) << "a write of D_OPEN or of T_EN clear was taken";
      } else {
        EXPECT_EQ(fact(facts, "hostbridge"), "1237");
      }

      std::string width = std::string(c.mode).substr(0, std::string(c.mode).find('x'));
      std::string height = std::string(c.mode).substr(width.size() + 1);
      EXPECT_EQ(fact(facts, "fb"), width + "," + height);
      EXPECT_EQ(fact(facts, "efifb"), std::string("efifb: mode is ") + c.mode + "x32");
      EXPECT_EQ(fact(facts, "tpm"), std::string(c.tpm) == "none" ? "none" : std::string("tpm_") + c.tpm);
      EXPECT_EQ(fact(facts, "cpus"), c.smp == 1 ? "0" : "0-" + std::to_string(c.smp - 1));

      // RAM write-back, below 4 GiB and above, and every hole uncached: the PCI windows, the PCI Express window,
      // the framebuffer, the APICs, the TPM and the flash.
      EXPECT_EQ(fact(facts, "pat"), "x86/PAT: Configuration [0-7]: WB WC UC- UC WB WP UC- WT");
      std::vector<Mtrr> mtrrs = mtrrsOf(facts);
      EXPECT_FALSE(mtrrs.empty());
      std::vector<std::pair<uint64_t, bool>> points = {{0x100000, true},
                                                       {low / 2, true},
                                                       {low - 1, true},
                                                       {low, false},
                                                       {0xB0000000, false},
                                                       {0xE0000000, false},
                                                       {0xFEC00000, false},
                                                       {0xFED40000, false},
                                                       {0xFEE00000, false},
                                                       {0xFFC00000, false},
                                                       {(1ULL << 32) + high, false}};
      if (high != 0) points.insert(points.end(), {{1ULL << 32, true}, {(1ULL << 32) + high - 1, true}});
      for (auto [at, ram] : points)
        EXPECT_EQ(mtrrTypeAt(mtrrs, at), ram ? "write-back" : "uncachable") << hexString(at);

      // The PCI Express window the Q35's PCIEXBAR maps, described in MCFG and taken by the kernel.
      if (q35) {
        EXPECT_NE(serial.find("PCI: MMCONFIG for domain 0000 [bus 00-ff] at [mem 0xb0000000-0xbfffffff]"),
                  std::string::npos)
            << serial;
        EXPECT_EQ(fact(facts, "mmconfig"), "b0000000-bfffffff : PCI MMCONFIG 0000 [bus 00-ff]");
      } else {
        EXPECT_EQ(fact(facts, "mmconfig"), "");
      }
    }
  }
  fs::remove_all(kWork);
}

}  // namespace
}  // namespace hearth::cli
