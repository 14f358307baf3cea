// The state directory keeps the variable store, VARS.fd, whole across crashes, takes an older store over, refuses
// damage and serialises runs.
#include <Platform/HearthMemoryMap.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "machine/FlashVariableImage.h"
#include "state/StateDirectory.h"

namespace hearth {
namespace {

const GuidBytes kVendor = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kNvBsRt = 0x7;

std::string directoryPrefix() { return "hearth-state-test-" + std::to_string(getpid()) + "-"; }

std::filesystem::path freshDirectory(const std::string &name) {
  auto dir = std::filesystem::temp_directory_path() / (directoryPrefix() + name);
  std::filesystem::remove_all(dir);
  return dir;
}

// The directories the tests made go when the program ends.
class RemoveTestDirectories : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().rfind(directoryPrefix(), 0) == 0) std::filesystem::remove_all(entry.path());
    }
  }
};
[[maybe_unused]] ::testing::Environment *const kRemoveTestDirectories =
    ::testing::AddGlobalTestEnvironment(new RemoveTestDirectories);

VariableStore storeWith(uint8_t value) {
  VariableStore store;
  store.set(u"PlatformConfig", kVendor, kNvBsRt, {value, 0, 0, 0, value, 0, 0, 0});
  store.set(u"Scratch", kVendor, 0x2, {value});  // volatile: never persisted
  return store;
}

// The unit as a run that set those variables leaves it.
std::vector<uint8_t> imageWith(uint8_t value) { return flashVariableImage(storeWith(value)); }

std::vector<uint8_t> fileBytes(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(StateDirectoryTest, SavesNonVolatileVariablesOnly) {
  StateDirectory state(freshDirectory("roundtrip"));
  EXPECT_TRUE(state.load().all().empty());
  state.save(imageWith(7));
  VariableStore loaded = state.load();
  ASSERT_EQ(loaded.all().size(), 1u);
  EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->data[0], 7);
  EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->attributes, kNvBsRt);
}

void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// VARS.fd is the one store: QEMU maps the file flashStore() names, what the firmware writes there is what the host
// world loads next, and a save that changes nothing leaves the file as the firmware left it.
TEST(StateDirectoryTest, VarsFdIsTheOneStoreOfBothWorlds) {
  StateDirectory state(freshDirectory("one-store"));
  EXPECT_FALSE(std::filesystem::exists(state.storePath()));
  std::filesystem::path vars = state.flashStore();
  EXPECT_EQ(vars, state.storePath());
  EXPECT_EQ(fileBytes(vars), std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF)) << "an erased unit";

  state.save(imageWith(7));
  EXPECT_EQ(variablesFromFlashImage(fileBytes(vars)).find(u"PlatformConfig", kVendor)->data[0], 7);
  // The firmware on QEMU commits a choice into the mapped file.
  FlashVariableStore committed(fileBytes(vars));
  committed.set(u"PlatformConfig", kVendor, kNvBsRt, {9, 0, 0, 0, 9, 0, 0, 0});
  writeFile(vars, committed.image());
  std::vector<uint8_t> asTheFirmwareLeftIt = fileBytes(vars);
  VariableStore loaded = state.load();
  EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->data[0], 9);
  state.save(FlashVariableStore(state.loadImage()).image());
  EXPECT_EQ(fileBytes(vars), asTheFirmwareLeftIt) << "nothing changed, nothing written";
  EXPECT_FALSE(std::filesystem::exists(state.directory() / ("VARS.fd.tmp." + std::to_string(getpid()))));

  state.reset();
  EXPECT_EQ(fileBytes(vars), std::vector<uint8_t>(memory_map::kVariableStoreSize, 0xFF));
  EXPECT_TRUE(state.load().all().empty());
}

// A state of the older kind keeps its variables: variables.bin is written into VARS.fd (over what an earlier QEMU
// run made from it) and removed, once.
TEST(StateDirectoryTest, AnOlderStoreIsTakenOverOnce) {
  auto dir = freshDirectory("take-over");
  std::filesystem::create_directories(dir);
  VariableStore stale;
  stale.set(u"Stale", kVendor, kNvBsRt, {1});
  writeFile(dir / "VARS.fd", flashVariableImage(stale));
  writeFile(dir / "variables.bin", encodeVariableStore(storeWith(5)));
  {
    StateDirectory state(dir);
    VariableStore loaded = state.load();
    ASSERT_EQ(loaded.all().size(), 1u);
    EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->data[0], 5);
    EXPECT_FALSE(std::filesystem::exists(state.legacyStorePath()));
  }
  StateDirectory again(dir);
  std::vector<uint8_t> before = fileBytes(again.storePath());
  EXPECT_EQ(again.load().find(u"PlatformConfig", kVendor)->data[0], 5);
  EXPECT_EQ(fileBytes(again.storePath()), before);
}

TEST(StateDirectoryTest, ASaveCutShortAtAnyStepLeavesTheOldStoreOrTheNew) {
  const struct {
    SaveStep step;
    uint8_t expected;
  } cases[] = {{SaveStep::AfterTempCreated, 1}, {SaveStep::AfterPartialWrite, 1}, {SaveStep::AfterFullWrite, 1},
               {SaveStep::AfterSync, 1},        {SaveStep::AfterRename, 2},       {SaveStep::None, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    auto dir = freshDirectory("crash");
    {
      StateDirectory state(dir);
      state.save(imageWith(1));
      state.save(imageWith(2), c.step);
    }
    StateDirectory reopened(dir);  // a later run: the crash's leftovers are cleared
    EXPECT_EQ(reopened.load().find(u"PlatformConfig", kVendor)->data[0], c.expected);
    size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);  // the store and the lock
  }
}

// A damaged store is refused and kept as it is, whichever kind: an older store that does not decode, a VARS.fd
// that is not the unit's size (one with no valid bank is an empty store, as the firmware reads it).
TEST(StateDirectoryTest, ADamagedStoreIsRefusedAndKept) {
  auto dir = freshDirectory("damaged");
  std::vector<uint8_t> good = encodeVariableStore(storeWith(3));
  const struct {
    const char *message;
    const char *file;
    std::vector<uint8_t> bytes;
  } damages[] = {
      {"not a Hearth variable store", "variables.bin", {'n', 'o', 'p', 'e'}},
      {"checksum mismatch", "variables.bin",
       [&] {
         auto b = good;
         b.back() ^= 0x40;
         return b;
       }()},
      {"length does not match", "variables.bin", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"is not a variable store image", "VARS.fd", std::vector<uint8_t>(0x1000, 0xFF)},
  };
  for (const auto &c : damages) {
    SCOPED_TRACE(c.message);
    StateDirectory state(dir);
    writeFile(dir / c.file, c.bytes);
    try {
      state.load();
      ADD_FAILURE() << "damaged store accepted";
    } catch (const StateError &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("`hearth state reset --state " + dir.string() + "`"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(fileBytes(dir / c.file), c.bytes);
    state.reset();
    EXPECT_TRUE(state.load().all().empty());
    EXPECT_FALSE(std::filesystem::exists(state.legacyStorePath()));
  }
  StateDirectory state(dir);
  writeFile(state.storePath(), std::vector<uint8_t>(memory_map::kVariableStoreSize, 0));
  EXPECT_TRUE(state.load().all().empty()) << "no valid bank";
}

// A directory where a store or the state belongs is named as such, and left as it is.
TEST(StateDirectoryTest, ADirectoryWhereAFileBelongsIsRefusedInWords) {
  auto dir = freshDirectory("directories");
  for (const char *file : {"VARS.fd", "variables.bin"}) {
    SCOPED_TRACE(file);
    StateDirectory state(dir);
    std::filesystem::create_directories(dir / file);
    try {
      state.load();
      ADD_FAILURE() << "a directory was read as a store";
    } catch (const StateError &error) {
      EXPECT_EQ(std::string(error.what()), (dir / file).string() +
                                               " is a directory, not a variable store (left "
                                               "untouched; move it away)");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / file));
    std::filesystem::remove(dir / file);
  }
  auto file = freshDirectory("a-file");
  writeFile(file, {1});
  try {
    StateDirectory state(file);
    ADD_FAILURE() << "a file was taken for a state directory";
  } catch (const StateError &error) {
    EXPECT_EQ(std::string(error.what()), "state directory " + file.string() + " is a file, not a directory");
  }
}

TEST(StateDirectoryTest, ConcurrentRunsLoseNoWrite) {
  auto dir = freshDirectory("concurrent");
  constexpr int kRuns = 4, kIncrements = 25;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        StateDirectory state(dir);
        FlashVariableStore store(state.loadImage());
        const Variable *counter = store.find(u"Counter", kVendor);
        uint32_t value = counter == nullptr ? 0 : counter->data[0] | counter->data[1] << 8;
        ++value;
        store.set(u"Counter", kVendor, kNvBsRt, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
        state.save(store.image());
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  StateDirectory state(dir);
  VariableStore final = state.load();
  const Variable *counter = final.find(u"Counter", kVendor);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->data[0] | counter->data[1] << 8, kRuns * kIncrements);
}

// A run that finds the state locked names the holder and the state: it waits and says so, or with no waiting it is
// refused at once. The holder is a child process, which keeps the lock until the parent writes to its pipe.
TEST(StateDirectoryTest, ARunOnALockedStateSaysWhoseLockItIs) {
  auto dir = freshDirectory("locked");
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    StateDirectory state(dir);
    char byte = 1;
    (void)!write(locked[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  std::string expected = "held by pid " + std::to_string(holder) + " (state " + dir.string() + ")";

  try {
    StateDirectory refused(dir, LockPolicy{.wait = false});
    ADD_FAILURE() << "a locked state was taken without waiting";
  } catch (const StateError &error) {
    EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
  }

  std::vector<std::string> notices;
  LockPolicy waiting{.wait = true, .onWait = [&](const std::string &notice) {
                       notices.push_back(notice);
                       (void)!write(release[1], &byte, 1);  // told first, then the holder lets go
                     }};
  { StateDirectory state(dir, waiting); }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "waiting for the state lock " + expected);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  notices.clear();
  { StateDirectory state(dir, waiting); }
  EXPECT_TRUE(notices.empty()) << "a free lock needs no notice";
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace hearth
