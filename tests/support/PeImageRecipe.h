// A small PE32 or PE32+ image built in memory, laid out as a linker lays one out, for tests of the loader and of
// whatever loads images with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/ByteOrder.h"

namespace hearth::test {

constexpr uint32_t kLinkedBase = 0x00400000;
// Where the X64 images are linked: above 4 GiB, so that loading one below moves it down.
constexpr uint64_t kLinkedBasePlus = 0x140000000;
constexpr uint32_t kLfanew = 0x40;
constexpr uint32_t kCoff = kLfanew + 4;
constexpr uint32_t kOptional = kCoff + 20;
constexpr uint32_t kDirectories = 16;
constexpr uint32_t kSectionTable = kOptional + 96 + kDirectories * 8;
// In a PE32+ optional header ImageBase is 64 bits at 24 and NumberOfRvaAndSizes at 108; directories follow at 112.
constexpr uint32_t kSectionTablePlus = kOptional + 112 + kDirectories * 8;
constexpr uint32_t kCode = 0x60000020;    // code, execute, read
constexpr uint32_t kData = 0xC0000040;    // initialized data, read, write
constexpr uint32_t kRelocs = 0x42000040;  // initialized data, discardable, read
constexpr uint16_t kHighLow = 0x3000;     // relocation types in an entry's top four bits
constexpr uint16_t kDir64 = 0xA000;

inline void put16(std::vector<uint8_t> &out, size_t at, uint16_t value) { hearth::storeLe16(&out[at], value); }
inline void put32(std::vector<uint8_t> &out, size_t at, uint32_t value) { hearth::storeLe32(&out[at], value); }
inline void put64(std::vector<uint8_t> &out, size_t at, uint64_t value) { hearth::storeLe64(&out[at], value); }

struct Section {
  uint32_t address;
  uint32_t virtualSize;
  std::vector<uint8_t> raw;
  uint32_t flags;
};

// A small image as a linker lays one out: .text with two absolute addresses (4 bytes each in a PE32 image, 8 in
// a PE32+ one), .data whose tail the file does not supply, and .reloc with one block of HIGHLOW (DIR64) entries
// padded by an ABSOLUTE one.
struct ImageRecipe {
  bool plus = false;
  uint64_t imageBase = kLinkedBase;
  uint32_t entry = 0x1000;
  uint16_t characteristics = 0x0102;  // executable, 32-bit machine
  std::vector<Section> sections;
  uint32_t relocationRva = 0x3000;
  uint32_t relocationSize = 0;
  uint16_t subsystem = 11;  // EFI boot service driver
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;

  explicit ImageRecipe(bool pe32Plus = false) : plus(pe32Plus) {
    uint32_t word = wordSize();
    if (plus) {
      imageBase = kLinkedBasePlus;
      characteristics = 0x0022;  // executable, large-address aware
    }
    std::vector<uint8_t> text(2 * word + 8, 0x90);
    std::vector<uint8_t> words(2 * word);
    if (plus) {
      put64(words, 0, imageBase + 0x1000 + 2 * word);  // an address inside .text
      put64(words, 8, imageBase + 0x2000);             // the start of .data
    } else {
      put32(words, 0, static_cast<uint32_t>(imageBase) + 0x1000 + 2 * word);
      put32(words, 4, static_cast<uint32_t>(imageBase) + 0x2000);
    }
    std::copy(words.begin(), words.end(), text.begin());
    sections.push_back({0x1000, static_cast<uint32_t>(text.size()), text, kCode});
    sections.push_back({0x2000, 0x100, std::vector<uint8_t>(0x10, 0xD7), kData});
    sections.push_back({0x3000, 0, {}, kRelocs});
    uint16_t type = plus ? kDir64 : kHighLow;
    setRelocations({{0x1000, {type, static_cast<uint16_t>(type | word), 0x0000}}});
  }

  uint32_t wordSize() const { return plus ? 8 : 4; }
  uint32_t optionalFixedSize() const { return plus ? 112 : 96; }
  uint32_t sectionTable() const { return plus ? kSectionTablePlus : kSectionTable; }

  // Each block: the page, then the 16-bit entries (type in the top four bits).
  void setRelocations(const std::vector<std::pair<uint32_t, std::vector<uint16_t>>> &blocks) {
    std::vector<uint8_t> table;
    for (const auto &[page, entries] : blocks) {
      size_t at = table.size();
      table.resize(at + 8 + entries.size() * 2);
      put32(table, at, page);
      put32(table, at + 4, static_cast<uint32_t>(8 + entries.size() * 2));
      for (size_t i = 0; i < entries.size(); ++i) put16(table, at + 8 + i * 2, entries[i]);
    }
    sections.back().raw = table;
    sections.back().virtualSize = static_cast<uint32_t>(table.size());
    relocationSize = static_cast<uint32_t>(table.size());
  }

  std::vector<uint8_t> build() const {
    uint32_t fixed = optionalFixedSize();
    uint32_t headers = (sectionTable() + 40 * static_cast<uint32_t>(sections.size()) + 0x1FF) & ~0x1FFu;
    std::vector<uint8_t> file(headers, 0);
    put16(file, 0, 0x5A4D);
    put32(file, 0x3C, kLfanew);
    put32(file, kLfanew, 0x00004550);
    put16(file, kCoff, plus ? 0x8664 : 0x014C);
    put16(file, kCoff + 2, static_cast<uint16_t>(sections.size()));
    put16(file, kCoff + 16, static_cast<uint16_t>(fixed + kDirectories * 8));
    put16(file, kCoff + 18, characteristics);
    put16(file, kOptional, plus ? 0x020B : 0x010B);
    put32(file, kOptional + 16, entry);
    if (plus) {
      put64(file, kOptional + 24, imageBase);
    } else {
      put32(file, kOptional + 28, static_cast<uint32_t>(imageBase));
    }
    put32(file, kOptional + 32, sectionAlignment);
    put32(file, kOptional + 36, fileAlignment);
    uint32_t end = 0;
    for (const Section &s : sections) end = std::max(end, s.address + std::max<uint32_t>(s.virtualSize, s.raw.size()));
    put32(file, kOptional + 56, (end + 0xFFF) & ~0xFFFu);
    put32(file, kOptional + 60, headers);
    put16(file, kOptional + 68, subsystem);
    put32(file, kOptional + fixed - 4, kDirectories);
    put32(file, kOptional + fixed + 5 * 8, relocationRva);
    put32(file, kOptional + fixed + 5 * 8 + 4, relocationSize);
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section &s = sections[i];
      size_t header = sectionTable() + 40 * i;
      // The last section's data ends the file, so any cut of the file cuts something the image needs.
      while (i + 1 < sections.size() && file.size() % 0x200 != 0) file.push_back(0);
      std::memcpy(&file[header], i == 0 ? ".text" : i == 1 ? ".data" : ".reloc", 6);
      put32(file, header + 8, s.virtualSize);
      put32(file, header + 12, s.address);
      put32(file, header + 16, static_cast<uint32_t>(s.raw.size()));
      put32(file, header + 20, s.raw.empty() ? 0 : static_cast<uint32_t>(file.size()));
      put32(file, header + 36, s.flags);
      file.insert(file.end(), s.raw.begin(), s.raw.end());
    }
    return file;
  }
};

}  // namespace hearth::test
