// Firmware volume writer: the same layout that the foundation core parses.
#include "FirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/ByteOrder.h"
namespace hearth::fv {

namespace {

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3
const pcd::Guid kFileSystem2 = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr uint32_t kSignature = 0x4856465F;  // "_FVH"
constexpr uint32_t kErasePolarity = 0x00000800;
constexpr uint32_t kReadWriteStatus = 0x0000000F;  // read/write enabled and status
constexpr uint16_t kHeaderLength = 56 + 16;        // fixed header plus one block map entry and its terminator
constexpr uint8_t kFileHeaderConstruction = 0x01;
constexpr uint8_t kFileHeaderValid = 0x02;
constexpr uint8_t kFileDataValid = 0x04;
constexpr uint8_t kFixedFileChecksum = 0xAA;

void put24(uint8_t *out, size_t value) {
  if (value > 0xFFFFFF) throw std::length_error("FFS size does not fit 24 bits");
  storeLe(out, value, 3);
}

std::vector<uint8_t> fileBytes(const File &file) {
  std::vector<uint8_t> bytes(24, 0);
  for (const Section &section : file.sections) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    size_t start = bytes.size();
    bytes.resize(start + 4 + section.data.size());
    put24(&bytes[start], 4 + section.data.size());
    bytes[start + 3] = section.type;
    // std::copy, not memcpy: an empty section's data() may be null, which memcpy must never be handed.
    std::copy(section.data.begin(), section.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start + 4));
  }
  std::memcpy(bytes.data(), file.name.data(), 16);
  bytes[18] = file.type;
  bytes[19] = 0;  // no attributes: fixed file checksum, not a large file
  put24(&bytes[20], bytes.size());
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[16] = static_cast<uint8_t>(-sum);
  bytes[17] = kFixedFileChecksum;
  // Erase polarity 1: a state bit is set by clearing it.
  bytes[23] = static_cast<uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));
  return bytes;
}

}  // namespace

Section userInterfaceSection(const std::string &name) {
  Section section{kSectionUserInterface, {}};
  for (char c : name) {
    section.data.push_back(static_cast<uint8_t>(c));
    section.data.push_back(0);
  }
  section.data.push_back(0);
  section.data.push_back(0);
  return section;
}

pcd::Guid derivedFileName(const std::string &moduleName) {
  pcd::Guid guid{};
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (int round = 0; round < 2; ++round) {
    for (char c : moduleName) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL;
    for (int i = 0; i < 8; ++i) guid[round * 8 + i] = static_cast<uint8_t>(hash >> (8 * i));
  }
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x50);  // a name-based GUID
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

std::vector<uint8_t> buildVolume(const std::vector<File> &files, std::optional<size_t> length) {
  std::vector<uint8_t> body;
  for (const File &file : files) {
    while ((kHeaderLength + body.size()) % 8 != 0) body.push_back(0xFF);
    std::vector<uint8_t> bytes = fileBytes(file);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  size_t used = kHeaderLength + body.size();
  size_t blocks = (used + kBlockSize - 1) / kBlockSize;
  if (blocks == 0) blocks = 1;
  if (length) {
    if (*length % kBlockSize != 0 || *length == 0) throw std::invalid_argument("volume length is not whole blocks");
    if (used > *length) throw std::length_error("the files do not fit the volume");
    blocks = *length / kBlockSize;
  }
  std::vector<uint8_t> volume(blocks * kBlockSize, 0xFF);
  std::fill(volume.begin(), volume.begin() + kHeaderLength, 0);
  std::memcpy(volume.data() + 16, kFileSystem2.data(), 16);
  storeLe64(&volume[32], volume.size());
  storeLe32(&volume[40], kSignature);
  storeLe32(&volume[44], kErasePolarity | kReadWriteStatus);
  storeLe16(&volume[48], kHeaderLength);
  storeLe16(&volume[52], 0);  // no extended header
  volume[55] = 2;             // revision
  storeLe32(&volume[56], static_cast<uint32_t>(blocks));
  storeLe32(&volume[60], kBlockSize);
  storeLe32(&volume[64], 0);
  storeLe32(&volume[68], 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < kHeaderLength; i += 2) sum = static_cast<uint16_t>(sum + loadLe16(&volume[i]));
  storeLe16(&volume[50], static_cast<uint16_t>(-sum));
  std::copy(body.begin(), body.end(), volume.begin() + kHeaderLength);
  return volume;
}

}  // namespace hearth::fv
