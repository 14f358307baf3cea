// The files the hearth command's options name (descriptions, database and store images), read within their bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/BoundedFile.h"

namespace hearth::cli {

// Throws std::runtime_error naming the file when it cannot be read, is not a regular file or is larger than its
// kind allows (world/common/BoundedFile.h).
std::vector<uint8_t> readFile(const std::string &path, const FileKind &kind);
// A file that may be absent, such as an image's VPD region beside it: empty when there is none.
std::vector<uint8_t> readOptionalFile(const std::string &path, const FileKind &kind);

}  // namespace hearth::cli
