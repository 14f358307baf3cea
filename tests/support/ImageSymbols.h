// Finds a routine inside a loaded module image by its symbol, so a test can call a library copy that the image
// carries but does not export.
#pragma once

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/ModuleImage.h"

namespace hearth::test {

#if UINTPTR_MAX == 0xFFFFFFFFu
using ElfHeader = Elf32_Ehdr;
using ElfSection = Elf32_Shdr;
using ElfSymbol = Elf32_Sym;
#else
using ElfHeader = Elf64_Ehdr;
using ElfSection = Elf64_Shdr;
using ElfSymbol = Elf64_Sym;
#endif

// The address in the loaded image of the symbol named `symbol` (mangled) in the image file's symbol table.
template <typename Function>
Function imageRoutine(const ModuleImage &image, const std::filesystem::path &file, const std::string &symbol) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](size_t offset, size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw std::runtime_error("truncated image " + file.string());
    return bytes.data() + offset;
  };
  ElfHeader header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    ElfSection section;
    std::memcpy(&section, at(header.e_shoff + i * sizeof section, sizeof section), sizeof section);
    if (section.sh_type != SHT_SYMTAB) continue;
    ElfSection strings;
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * sizeof strings, sizeof strings), sizeof strings);
    for (size_t s = 0; s < section.sh_size / sizeof(ElfSymbol); ++s) {
      ElfSymbol entry;
      std::memcpy(&entry, at(section.sh_offset + s * sizeof entry, sizeof entry), sizeof entry);
      if (entry.st_name < strings.sh_size && symbol == at(strings.sh_offset + entry.st_name, 1)) {
        return reinterpret_cast<Function>(image.imageBase() + entry.st_value);
      }
    }
  }
  throw std::runtime_error(file.string() + " has no symbol " + symbol);
}

}  // namespace hearth::test
