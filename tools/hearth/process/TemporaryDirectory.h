// A scoped temporary directory: made under the system's temporary directory, removed with everything in it when
// dropped, so that a run or a test leaves nothing in /tmp.
#pragma once

#include <filesystem>
#include <string>

namespace hearth::cli {

class TemporaryDirectory {
 public:
  // The directory is named `prefix` and six random characters. Throws std::runtime_error when it cannot be made.
  explicit TemporaryDirectory(const std::string &prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hearth::cli
