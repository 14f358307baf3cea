// A Debian guest for the QEMU tests: Debian's packaged cloud kernel and busybox-static, fetched with apt-get download
// and unpacked with dpkg -x under the build tree once, and busybox initramfs archives built around an /init script.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hearth/process/ChildProcess.h"

namespace hearth::cli {

inline bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }
inline bool haveApt() {
  return std::system("command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1") == 0;
}

inline void writeFile(const std::filesystem::path &file, const std::string &bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An entry of a cpio archive in the newc format the kernel unpacks its initramfs from: directories before the files
// in them.
struct CpioEntry {
  std::string name;
  unsigned mode;
  std::string data;
};

inline std::string newcArchive(const std::vector<CpioEntry> &entries) {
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
inline bool shell(const std::string &line, std::chrono::seconds deadline) {
  ProcessRun run = runProcess({"sh", "-c", line}, RunSetup{.ownGroup = true, .deadline = deadline});
  return !run.timedOut && run.exitStatus() == 0;
}

// The unpacked packages under `dir`: `dir`/vmlinuz, and busybox and the kernel's modules under `dir`/unpacked.
struct DebianGuest {
  std::filesystem::path dir;
  std::filesystem::path kernel() const { return dir / "vmlinuz"; }
  std::filesystem::path busybox() const { return dir / "unpacked" / "bin" / "busybox"; }
  bool empty() const { return dir.empty(); }

  // An initramfs of busybox (its applets in /bin) with `init` as /init, and `files` besides.
  std::string initramfs(const std::string &init, const std::vector<CpioEntry> &files = {}) const {
    std::vector<CpioEntry> entries = {{"bin", 040755, ""},
                                      {"dev", 040755, ""},
                                      {"proc", 040755, ""},
                                      {"sys", 040755, ""},
                                      {"bin/busybox", 0100755, readFile(busybox())},
                                      {"init", 0100755, init}};
    entries.insert(entries.end(), files.begin(), files.end());
    return newcArchive(entries);
  }
};

// Debian's cloud kernel (the metapackage names the image package) and busybox-static, fetched and unpacked under
// `dir` once; empty when apt or the network is not there.
inline DebianGuest debianGuest(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  using std::chrono::seconds;
  DebianGuest guest{dir};
  if (fs::exists(guest.busybox()) && fs::exists(guest.kernel())) return guest;
  if (!haveApt()) return {};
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
  return guest;
}

}  // namespace hearth::cli
