// Image loading for the host world: dlopen of a private copy, entry point from the ELF header.
#include "ModuleImage.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef HEARTH_DEFAULT_MODULE_DIR
#define HEARTH_DEFAULT_MODULE_DIR "modules"
#endif

namespace hearth {

namespace {
#if UINTPTR_MAX == 0xFFFFFFFFu
using ElfHeader = Elf32_Ehdr;
#else
using ElfHeader = Elf64_Ehdr;
#endif

std::atomic<unsigned> gLoadCount{0};

struct LoadedRange {
  uintptr_t end;
  std::string name;
};
// The images loaded now, by the first address of each; few, so a lookup per traced access costs little.
std::map<uintptr_t, LoadedRange> &loadedImages() {
  static std::map<uintptr_t, LoadedRange> images;
  return images;
}

// The end of the segments an object loaded at `base` occupies.
uintptr_t loadedEnd(uintptr_t base) {
  struct Search {
    uintptr_t base, end;
  } search{base, base};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (info->dlpi_addr != s->base) return 0;
        for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
          const auto &segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) s->end = std::max<uintptr_t>(s->end, s->base + segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &search);
  return search.end;
}
}  // namespace

std::string imageNameAt(uintptr_t address) {
  const auto &images = loadedImages();
  auto it = images.upper_bound(address);
  if (it == images.begin()) return {};
  --it;
  return address < it->second.end ? it->second.name : std::string();
}

std::filesystem::path moduleDirectory() {
  if (const char *dir = std::getenv("HEARTH_MODULE_DIR")) return dir;
  return HEARTH_DEFAULT_MODULE_DIR;
}

std::filesystem::path modulePath(const std::string &name) { return moduleDirectory() / (name + ".so"); }

std::unique_ptr<ModuleImage> ModuleImage::load(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  ElfHeader header{};
  if (!file.read(reinterpret_cast<char *>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error("not an image: " + path.string());
  }

  // The dynamic loader shares one copy per path; a private copy gives every load its own globals.
  std::unique_ptr<ModuleImage> image(new ModuleImage);
  image->name_ = path.stem().string();
  image->copy_ = std::filesystem::temp_directory_path() /
                 ("hearth-" + std::to_string(getpid()) + "-" + std::to_string(gLoadCount++) + "-" + path.filename().string());
  std::filesystem::copy_file(path, image->copy_, std::filesystem::copy_options::overwrite_existing);
  image->handle_ = dlopen(image->copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image->handle_ == nullptr) {
    std::string error = dlerror();
    std::filesystem::remove(image->copy_);
    throw std::runtime_error("cannot load " + path.string() + ": " + error);
  }
  link_map *map = nullptr;
  dlinfo(image->handle_, RTLD_DI_LINKMAP, &map);
  image->base_ = map->l_addr;
  image->entry_ = reinterpret_cast<void *>(map->l_addr + header.e_entry);
  image->end_ = loadedEnd(image->base_);
  if (image->end_ > image->base_) loadedImages()[image->base_] = {image->end_, image->name_};
  return image;
}

ModuleImage::~ModuleImage() {
  if (end_ > base_) loadedImages().erase(base_);
  if (handle_ != nullptr) dlclose(handle_);
  std::error_code ignored;
  std::filesystem::remove(copy_, ignored);
}

}  // namespace hearth
