// Every file a tool reads: a regular file no larger than its kind allows, or refused with a message naming it.
// A device, a FIFO or a directory (or a link to one) is refused after it is opened, before anything is read, so
// /dev/zero or a FIFO with no writer cannot hold the tool; a file that grows while it is read is refused too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace hearth {

struct FileKind {
  const char *what;  // in the message: "platform description", ...
  uint64_t limit;    // bytes
};

// The limits, each well above what the kind ever holds.
namespace file_kind {
// A TOML description; the shipped one is a few KiB.
inline constexpr FileKind kDescription{"platform description", 1u << 20};
// A database image or its VPD region: the raw section and the VPD fit the 1 MiB boot volume.
inline constexpr FileKind kDatabaseImage{"database image", 1u << 20};
inline constexpr FileKind kVpdRegion{"VPD region", 1u << 20};
// VARS.fd is the unit's 128 KiB exactly; its size is checked after reading.
inline constexpr FileKind kVariableStore{"variable store image", 1u << 20};
// variables.bin holds only what one bank of VARS.fd can take (see kMaxFlashVariableBytes).
inline constexpr FileKind kLegacyVariableStore{"variable store", 1u << 20};
// A `hearth boot --json` report: tens of KiB.
inline constexpr FileKind kBootReport{"boot report", 64u << 20};
// Module images, SEC and PE32 images, screen dumps, logs the tools' own children write.
inline constexpr FileKind kModuleImage{"module image", 64u << 20};
inline constexpr FileKind kScreenImage{"screen image", 64u << 20};
inline constexpr FileKind kLog{"log", 64u << 20};
}  // namespace file_kind

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's bytes; throws FileError naming the path when it cannot be opened, is not a regular file, or is
// larger than kind.limit.
std::vector<uint8_t> readBoundedFile(const std::filesystem::path &path, const FileKind &kind);
std::string readBoundedText(const std::filesystem::path &path, const FileKind &kind);

}  // namespace hearth
