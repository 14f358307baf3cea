// Loads a module image (a self-contained shared object) as a foundation loads an image, and finds its entry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace hearth {

class ModuleImage {
 public:
  // Each load is a fresh image with its own globals, even when the same file is loaded twice.
  static std::unique_ptr<ModuleImage> load(const std::filesystem::path &path);
  ~ModuleImage();
  ModuleImage(const ModuleImage &) = delete;
  ModuleImage &operator=(const ModuleImage &) = delete;

  const std::string &name() const { return name_; }
  // The image's entry point, from its ELF header, as a firmware loader takes it from the PE header.
  void *entryPoint() const { return entry_; }
  uintptr_t imageBase() const { return base_; }
  template <typename Function>
  Function entry() const {
    return reinterpret_cast<Function>(entry_);
  }

 private:
  ModuleImage() = default;
  std::string name_;
  int copyFd_ = -1;  // the private copy, a memory file
  void *handle_ = nullptr;
  void *entry_ = nullptr;
  uintptr_t base_ = 0;
  uintptr_t end_ = 0;
};

// The name of the loaded image whose code holds `address` (its name as loaded, "TokenVault"); empty when no image
// loaded here does.
std::string imageNameAt(uintptr_t address);

// Where the build put the module images (HEARTH_MODULE_DIR overrides it).
std::filesystem::path moduleDirectory();
std::filesystem::path modulePath(const std::string &name);

}  // namespace hearth
