// Disks for the partition and FAT tests: an image in memory behind the libraries' block and byte interfaces, and
// images made by Debian's sfdisk, mkfs.fat and mtools in a directory of the test's own.
#pragma once

#include <Library/FatLib.h>
#include <Library/PartitionLib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MachineFixture.h"

namespace hearth::disk {

using Bytes = std::vector<uint8_t>;

// Blocks in memory; a transfer that leaves them, or a buffer that misses IoAlign, fails the test.
struct MemoryDisk {
  Bytes bytes;
  uint32_t blockSize = 512;
  uint32_t ioAlign = 0;
  Bytes bounce;
  uint32_t transfers = 0;

  PARTITION_DISK partitionDisk() {
    bounce.assign(blockSize * 2, 0);
    PARTITION_DISK disk = {};
    disk.Context = this;
    disk.Transfer = &MemoryDisk::transfer;
    disk.BlockSize = blockSize;
    disk.IoAlign = ioAlign;
    disk.LastBlock = bytes.size() / blockSize - 1;
    // The bounce block meets the alignment, as the driver's pool buffer does.
    uintptr_t at = reinterpret_cast<uintptr_t>(bounce.data());
    uintptr_t align = ioAlign > 1 ? ioAlign : 1;
    disk.Bounce = bounce.data() + ((align - at % align) % align);
    return disk;
  }
  FAT_DISK fatDisk() {
    FAT_DISK disk = {};
    disk.Context = this;
    disk.Io = &MemoryDisk::io;
    disk.Size = bytes.size();
    return disk;
  }

  static EFI_STATUS transfer(VOID *context, BOOLEAN write, UINT64 lba, UINTN count, VOID *buffer) {
    auto *self = static_cast<MemoryDisk *>(context);
    self->transfers++;
    uint64_t offset = lba * self->blockSize, size = uint64_t(count) * self->blockSize;
    EXPECT_LE(offset + size, self->bytes.size());
    if (self->ioAlign > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % self->ioAlign, 0u);
    }
    if (offset + size > self->bytes.size()) return EFI_DEVICE_ERROR;
    if (write)
      std::memcpy(self->bytes.data() + offset, buffer, size);
    else
      std::memcpy(buffer, self->bytes.data() + offset, size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS io(VOID *context, BOOLEAN write, UINT64 offset, UINTN size, VOID *buffer) {
    auto *self = static_cast<MemoryDisk *>(context);
    if (offset > self->bytes.size() || size > self->bytes.size() - offset) return EFI_DEVICE_ERROR;
    if (write)
      std::memcpy(self->bytes.data() + offset, buffer, size);
    else
      std::memcpy(buffer, self->bytes.data() + offset, size);
    return EFI_SUCCESS;
  }
};

// The libraries' messages go to the debug console of a current machine.
using DiskTest = test::MachineFixture;

inline std::u16string u16(const std::string &text) { return std::u16string(text.begin(), text.end()); }
inline const CHAR16 *c16(const std::u16string &text) { return reinterpret_cast<const CHAR16 *>(text.c_str()); }
inline std::string narrow(const CHAR16 *text) {
  std::string out;
  for (; *text != 0; text++) out.push_back(static_cast<char>(*text));
  return out;
}

// A Debian tool by name, found on PATH or in the sbin directories a non-root PATH leaves out; "" when missing.
inline std::string tool(const std::string &name) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
  return "";
}

// A directory of the test's own under the build tree, removed with everything in it at the end.
class ImageDirectory {
 public:
  explicit ImageDirectory(const std::string &name) : path_(std::filesystem::current_path() / ("disk-images-" + name)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ImageDirectory() { std::filesystem::remove_all(path_); }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs a shell command; its output, and whether it exited 0.
inline bool run(const std::string &command, std::string *output = nullptr) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
  FILE *pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  if (status != 0) ADD_FAILURE() << command << ":\n" << text;
  return status == 0;
}

inline Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hearth::disk
