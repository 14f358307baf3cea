// Making and removing a temporary directory.
#include "TemporaryDirectory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace hearth::cli {

// Makes a uniquely named directory and removes it with its contents on destruction; mkdtemp fills
// in the X's in place, so path_ is set only afterwards, and a failed removal is ignored rather
// than thrown.
TemporaryDirectory::TemporaryDirectory(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace hearth::cli
