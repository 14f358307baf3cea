// Disk images for the tests that boot from disks: a GPT disk whose one partition is an EFI system partition
// formatted FAT32, filled from files, made with Debian's sfdisk, mkfs.fat and mtools under the build tree; and the
// boot loaders Debian packages (GRUB's EFI image maker and modules, systemd-boot), fetched with apt-get download and
// unpacked with dpkg -x there, never installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "DebianGuest.h"

namespace hearth::cli {

// The sectors of the partition espImage makes for files of `bytes` bytes.
inline uint64_t espSectors(uint64_t bytes) { return std::max<uint64_t>(64, 2 * bytes / (1 << 20) + 8) * 2048; }

inline bool haveDiskTools() {
  return std::system(
             "command -v sfdisk >/dev/null 2>&1 && command -v mkfs.fat >/dev/null 2>&1 && "
             "command -v mcopy >/dev/null 2>&1") == 0;
}

// `image` becomes a GPT disk with an EFI system partition from 1 MiB to 1 MiB before the end, holding `files` (a
// path on the partition such as "EFI/BOOT/BOOTX64.EFI", and its bytes). The partition is at least 64 MiB, FAT32's
// least with its default clusters, and has room for the files twice over; `uuid` is the partition's unique GUID when
// given (sfdisk makes one up otherwise). FALSE when a tool failed.
inline bool espImage(const std::filesystem::path &image, const std::map<std::string, std::string> &files,
                     const std::string &uuid = "") {
  namespace fs = std::filesystem;
  using std::chrono::seconds;
  fs::path staging = image.string() + ".files", volume = image.string() + ".fat";
  fs::remove_all(staging);
  uint64_t bytes = 0;
  for (const auto &[name, data] : files) {
    writeFile(staging / name, data);
    bytes += data.size();
  }
  uint64_t sectors = espSectors(bytes), mebibytes = sectors / 2048;
  fs::remove(image);
  fs::remove(volume);
  std::string quoted = "'" + image.string() + "'", fat = "'" + volume.string() + "'";
  bool made = shell("truncate -s " + std::to_string(mebibytes + 2) + "M " + quoted +
                        " && printf 'label: gpt\\nstart=2048, size=" + std::to_string(sectors) +
                        ", type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B" + (uuid.empty() ? "" : ", uuid=" + uuid) +
                        "\\n' | sfdisk -q " + quoted + " && mkfs.fat -F 32 -C " + fat + " " +
                        std::to_string(sectors / 2) + " >/dev/null && cd '" + staging.string() + "' && mcopy -s -i " +
                        fat + " * ::/ && dd if=" + fat + " of=" + quoted + " bs=512 seek=2048 conv=notrunc status=none",
                    seconds(120));
  fs::remove_all(staging);
  fs::remove(volume);
  return made;
}

// Debian's boot loaders unpacked under `dir`: systemd-boot's EFI image, and grub-mkstandalone with GRUB's x86_64-efi
// modules (the libraries it links that the host may lack beside it).
struct BootLoaders {
  std::filesystem::path dir;
  bool empty() const { return dir.empty(); }
  std::filesystem::path systemdBoot() const { return dir / "unpacked/usr/lib/systemd/boot/efi/systemd-bootx64.efi"; }
  // A standalone GRUB for x86_64-efi with `config` as its memdisk's grub.cfg, written to `out`.
  bool grubStandalone(const std::filesystem::path &config, const std::filesystem::path &out) const {
    std::string unpacked = (dir / "unpacked").string();
    return shell("LD_LIBRARY_PATH='" + unpacked + "/usr/lib/x86_64-linux-gnu' '" + unpacked +
                     "/usr/bin/grub-mkstandalone' -O x86_64-efi -d '" + unpacked +
                     "/usr/lib/grub/x86_64-efi' --locales= --fonts= --themes= -o '" + out.string() +
                     "' 'boot/grub/grub.cfg=" + config.string() + "' >/dev/null 2>&1",
                 std::chrono::seconds(120));
  }
};

// Fetched and unpacked once; empty when apt or the network is not there.
inline BootLoaders bootLoaders(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  using std::chrono::seconds;
  BootLoaders loaders{dir};
  fs::path done = dir / "unpacked" / ".complete";
  if (fs::exists(done)) return loaders;
  if (!haveApt()) return {};
  fs::create_directories(dir);
  std::string in = "cd '" + dir.string() + "' && ";
  if (!shell(in + "apt-get download systemd-boot-efi grub-efi-amd64-bin grub-common libefivar1 libefiboot1 "
                  ">/dev/null 2>&1",
             seconds(300)))
    return {};
  if (!shell(in + "for p in *.deb; do dpkg -x \"$p\" unpacked || exit 1; done && touch unpacked/.complete",
             seconds(120)))
    return {};
  return loaders;
}

}  // namespace hearth::cli
