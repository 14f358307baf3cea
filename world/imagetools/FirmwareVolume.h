// Writes PI firmware volumes: a volume header with its block map, 8-byte-aligned FFS files, 4-byte-aligned sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Format.h"

namespace hearth::fv {

constexpr uint8_t kFileTypeRaw = 0x01;
constexpr uint8_t kFileTypePeiCore = 0x04;
constexpr uint8_t kFileTypeDxeCore = 0x05;
constexpr uint8_t kFileTypePeim = 0x06;
constexpr uint8_t kFileTypeDriver = 0x07;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionRaw = 0x19;
constexpr uint32_t kBlockSize = 0x1000;

struct Section {
  uint8_t type = kSectionRaw;
  std::vector<uint8_t> data;
};

struct File {
  pcd::Guid name{};
  uint8_t type = kFileTypePeim;
  std::vector<Section> sections;
};

// A user-interface section holds the file's name as NUL-terminated UTF-16.
Section userInterfaceSection(const std::string &name);

// A stable file name for a module without one: the name's bytes folded into a GUID.
pcd::Guid derivedFileName(const std::string &moduleName);

// Erase polarity 1, as flash erases to all ones; the space after the last file stays erased. The volume is as many
// blocks as the files need, or exactly `length` bytes (a multiple of kBlockSize) when given, as a volume that
// fills its flash range; std::length_error when the files do not fit it.
std::vector<uint8_t> buildVolume(const std::vector<File> &files, std::optional<size_t> length = std::nullopt);

}  // namespace hearth::fv
