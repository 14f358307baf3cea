// Reading the files options name.
#include "Files.h"

#include <filesystem>
#include <system_error>

namespace hearth::cli {

std::vector<uint8_t> readFile(const std::string &path, const FileKind &kind) { return readBoundedFile(path, kind); }

std::vector<uint8_t> readOptionalFile(const std::string &path, const FileKind &kind) {
  std::error_code error;
  // A dangling link is absent; a link to something that is not a file is read, and refused.
  if (!std::filesystem::exists(path, error)) return {};
  return readBoundedFile(path, kind);
}

}  // namespace hearth::cli
