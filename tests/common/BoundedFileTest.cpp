// The tools read regular files of bounded size, and refuse anything else before reading it: devices, FIFOs,
// directories and links to them, files past their kind's limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/BoundedFile.h"

namespace hearth {
namespace {

// The fixture gives the test a scratch directory, cleared before it and removed after it, and
// file() fills it with files of an exact size. The test builds a table of paths, hands each to
// readBoundedFile with a 16-byte limit, and expects either the file's bytes or a FileError. A
// row's refusal text decides which of the two outcomes is right.
class BoundedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("hearth-bounded-file-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const std::string &name, size_t size) {
    std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(BoundedFileTest, OnlyARegularFileWithinItsLimitIsRead) {
  constexpr FileKind kSmall{"small thing", 16};
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero-link");
  std::filesystem::create_directory(dir_ / "directory");
  const struct {
    const char *what;
    std::filesystem::path path;
    const char *refusal;  // nullptr: read
  } cases[] = {
      {"empty", file("empty", 0), nullptr},
      {"at the limit", file("limit", 16), nullptr},
      {"one past the limit", file("past", 17), "17 bytes, larger than a small thing can be (16 bytes)"},
      {"/dev/zero", "/dev/zero", "not a regular file"},
      {"a link to /dev/zero", dir_ / "zero-link", "not a regular file"},
      {"a FIFO with no writer", dir_ / "fifo", "not a regular file"},
      {"a directory", dir_ / "directory", "not a regular file"},
      {"nothing there", dir_ / "absent", "No such file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      std::vector<uint8_t> bytes = readBoundedFile(c.path, kSmall);
      EXPECT_EQ(c.refusal, nullptr) << "read " << bytes.size() << " bytes";
      EXPECT_EQ(bytes.size(), std::filesystem::file_size(c.path));
    } catch (const FileError &error) {
      // This must be an ASSERT: the next line would otherwise search for a null string.
      ASSERT_NE(c.refusal, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << "names the file";
    }
  }
}

}  // namespace
}  // namespace hearth
