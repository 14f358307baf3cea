// Disks built by hand, byte by byte, for the edge cases the tools do not make and for the fuzz targets' starting
// inputs: a small FAT12 volume and a GPT disk of any block size.
#pragma once

#include <Library/FlashVariableLib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace hearth::disk {

// A FAT12 volume: 512-byte sectors, one per cluster, one reserved, two FATs of one sector, a root of 16 entries,
// 100 sectors. The root holds FILE.BIN (clusters 2 and 3, 1000 bytes) and DIR (cluster 4) with its "." and "..",
// and DIR holds "Long name.txt" (cluster 5, 13 bytes) behind one long-name slot.
inline std::vector<uint8_t> handFat12Volume() {
  std::vector<uint8_t> image(100 * 512, 0);
  const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'H', 'E', 'A', 'R', 'T', 'H', ' ',  ' ', 0x00,
                          0x02, 1,    1,    0,   2,   16,  0,   100, 0,   0xF8, 1,   0};
  std::copy(std::begin(boot), std::end(boot), image.begin());
  image[510] = 0x55, image[511] = 0xAA;
  // Cluster 2 -> 3 -> end; 4 -> end; 5 -> end.
  const uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (size_t copy : {512u, 1024u}) std::copy(std::begin(fat), std::end(fat), image.begin() + copy);
  auto entry = [&](size_t at, const char *name, uint8_t attributes, uint16_t cluster, uint32_t size) {
    std::memcpy(&image[at], name, 11);
    image[at + 11] = attributes;
    std::memcpy(&image[at + 26], &cluster, 2);
    std::memcpy(&image[at + 28], &size, 4);
  };
  const size_t root = 1536, data = root + 512, dir = data + 2 * 512;
  entry(root, "FILE    BIN", 0x20, 2, 1000);
  entry(root + 32, "DIR        ", 0x10, 4, 0);
  entry(dir, ".          ", 0x10, 4, 0);
  entry(dir + 32, "..         ", 0x10, 0, 0);
  // The long-name slot: ordinal 1 | last, its name in three runs, the short name's checksum.
  const char shortName[] = "LONGNA~1TXT";
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  // Thirteen characters fill the slot: no NUL, no padding.
  const char16_t name[] = u"Long name.txt";
  uint8_t *slot = &image[dir + 64];
  slot[0] = 0x41, slot[11] = 0x0F, slot[13] = sum;
  for (int i = 0; i < 13; i++) {
    size_t at = i < 5 ? 1 + 2 * i : i < 11 ? 14 + 2 * (i - 5) : 28 + 2 * (i - 11);
    std::memcpy(slot + at, &name[i], 2);
  }
  entry(dir + 96, shortName, 0x20, 5, 13);
  std::memcpy(&image[data + 3 * 512], "hello, disks\n", 13);
  for (size_t i = 0; i < 1000; i++) image[data + i] = static_cast<uint8_t>(i);
  return image;
}

// A GPT disk of `blocks` blocks of `blockSize` bytes: the protective MBR, both headers and both entry arrays of
// `entries` entries, an EFI system partition (entry 1) and a Linux one (entry 2) in the usable blocks.
inline std::vector<uint8_t> handGptDisk(uint32_t blockSize, uint64_t blocks, uint32_t entries = 128) {
  std::vector<uint8_t> image(blockSize * blocks, 0);
  auto put = [&](uint64_t at, const void *value, size_t size) { std::memcpy(&image[at], value, size); };
  auto put32 = [&](uint64_t at, uint32_t value) { put(at, &value, 4); };
  auto put64 = [&](uint64_t at, uint64_t value) { put(at, &value, 8); };
  image[446 + 4] = 0xEE;
  put32(446 + 8, 1);
  put32(446 + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFF)));
  image[510] = 0x55, image[511] = 0xAA;
  const uint64_t arrayBlocks = (uint64_t(entries) * 128 + blockSize - 1) / blockSize;
  const uint64_t first = 2 + arrayBlocks, last = blocks - 2 - arrayBlocks;
  const uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                           0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  const uint8_t linux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                             0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  std::vector<uint8_t> array(arrayBlocks * blockSize, 0);
  auto entry = [&](int index, const uint8_t type[16], uint8_t unique, uint64_t start, uint64_t end, const char *name) {
    uint8_t *at = &array[index * 128];
    std::memcpy(at, type, 16);
    std::memset(at + 16, unique, 16);
    std::memcpy(at + 32, &start, 8);
    std::memcpy(at + 40, &end, 8);
    for (size_t i = 0; name[i] != 0; i++) at[56 + 2 * i] = static_cast<uint8_t>(name[i]);
  };
  const uint64_t middle = first + (last - first) / 2;
  entry(0, esp, 0x11, first, middle - 1, "EFI system");
  if (entries > 1) entry(1, linux, 0x22, middle, last, "root");
  const uint32_t arrayCrc = FlashVariableCrc32(0, array.data(), uint64_t(entries) * 128);
  for (bool primary : {true, false}) {
    const uint64_t self = primary ? 1 : blocks - 1, arrayLba = primary ? 2 : blocks - 1 - arrayBlocks;
    std::copy(array.begin(), array.end(), image.begin() + static_cast<long>(arrayLba * blockSize));
    const uint64_t header = self * blockSize;
    put(header, "EFI PART", 8);
    put32(header + 8, 0x00010000);
    put32(header + 12, 92);
    put64(header + 24, self);
    put64(header + 32, primary ? blocks - 1 : 1);
    put64(header + 40, first);
    put64(header + 48, last);
    std::memset(&image[header + 56], 0x5A, 16);
    put64(header + 72, arrayLba);
    put32(header + 80, entries);
    put32(header + 84, 128);
    put32(header + 88, arrayCrc);
    put32(header + 16, FlashVariableCrc32(0, &image[header], 92));
  }
  return image;
}

}  // namespace hearth::disk
