// Image loading for the host world: dlopen of a private copy in a memory file, entry point from the ELF header.
#include "ModuleImage.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/BoundedFile.h"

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

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
          if (segment.p_type == PT_LOAD)
            s->end = std::max<uintptr_t>(s->end, s->base + segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &search);
  return search.end;
}

// The image's bytes in a memory file: it lives as long as the descriptor or a mapping of it, so no copy outlives
// the process, whichever way the process ends.
int memoryCopy(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  int fd = memfd_create(("hearth-" + path.filename().string()).c_str(), MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot load " + path.string() + ": memfd_create: " + std::strerror(errno));
  for (size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("cannot load " + path.string() + ": " + error);
    }
    written += static_cast<size_t>(n);
  }
  return fd;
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
  std::vector<uint8_t> bytes = readBoundedFile(path, file_kind::kModuleImage);
  ElfHeader header{};
  if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error("not an image: " + path.string());
  }
  std::memcpy(&header, bytes.data(), sizeof header);

  // The dynamic loader shares one copy per file; a private copy gives every load its own globals.
  std::unique_ptr<ModuleImage> image(new ModuleImage);
  image->name_ = path.stem().string();
  image->copyFd_ = memoryCopy(path, bytes);
  image->handle_ = dlopen(procPath(image->copyFd_).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image->handle_ == nullptr) throw std::runtime_error("cannot load " + path.string() + ": " + dlerror());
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
  if (copyFd_ < 0) return;
  // The loader knows an image by the path it was opened by. While an image stays loaded after dlclose, its
  // descriptor stays open, so its number, and with it the path, is never another image's.
  std::string path = procPath(copyFd_);
  if (void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return;
  }
  ::close(copyFd_);
}

}  // namespace hearth
