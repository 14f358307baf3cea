// A loaded image's private copy is a memory file: nothing of it is on disk, so nothing stays behind when the
// process that loaded it is killed, and a load and its reload are still two images.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "loader/ModuleImage.h"

namespace hearth {
namespace {

// The entries of the temporary directory and the private copies a process maps.
size_t diskCopies(pid_t pid) {
  size_t count = 0;
  std::string prefix = "hearth-" + std::to_string(pid) + "-";
  for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

size_t memoryCopies(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    // Each image maps several segments of one memory file; count the first, the one at offset 0.
    if (line.find("/memfd:hearth-Probe") != std::string::npos && line.find(" 00000000 ") != std::string::npos) ++count;
  }
  return count;
}

TEST(ImageCopyTest, AKilledProcessLeavesNoCopyBehind) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto a = ModuleImage::load(modulePath("ProbeImageA"));
    auto again = ModuleImage::load(modulePath("ProbeImageA"));
    auto b = ModuleImage::load(modulePath("ProbeImageB"));
    char fresh = a->imageBase() != again->imageBase() ? 'y' : 'n';
    if (write(ready[1], &fresh, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char fresh = 0;
  ASSERT_EQ(read(ready[0], &fresh, 1), 1);
  close(ready[0]);
  EXPECT_EQ(fresh, 'y') << "each load is an image of its own";
  EXPECT_EQ(memoryCopies(child), 3u);
  EXPECT_EQ(diskCopies(child), 0u);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(diskCopies(child), 0u);
}

// An image unloaded and loaded again is a fresh image, though the memory file's descriptor number comes round again.
TEST(ImageCopyTest, AReloadAfterAnUnloadIsAFreshImage) {
  for (int round = 0; round < 3; ++round) {
    auto image = ModuleImage::load(modulePath("ProbeImageB"));
    ASSERT_NE(image->entryPoint(), nullptr);
    EXPECT_EQ(memoryCopies(getpid()), 1u);
  }
  EXPECT_EQ(memoryCopies(getpid()), 0u);
}

}  // namespace
}  // namespace hearth
