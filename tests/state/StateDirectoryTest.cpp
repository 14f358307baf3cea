// The state directory keeps the variable store whole across crashes, refuses damage and serialises runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

std::vector<uint8_t> fileBytes(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(StateDirectoryTest, SavesNonVolatileVariablesOnly) {
  StateDirectory state(freshDirectory("roundtrip"));
  EXPECT_TRUE(state.load().all().empty());
  state.save(storeWith(7));
  VariableStore loaded = state.load();
  ASSERT_EQ(loaded.all().size(), 1u);
  EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->data[0], 7);
  EXPECT_EQ(loaded.find(u"PlatformConfig", kVendor)->attributes, kNvBsRt);
}

// VARS.fd is made from variables.bin once and then lives on by itself, until a reset drops it.
TEST(StateDirectoryTest, TheFlashStoreStartsFromTheVariablesAndLivesOnByItself) {
  StateDirectory state(freshDirectory("flash"));
  EXPECT_TRUE(state.loadFlashStore().all().empty()) << "absent";
  state.save(storeWith(7));
  std::filesystem::path vars = state.flashStore();
  EXPECT_EQ(vars, state.flashStorePath());
  ASSERT_EQ(state.loadFlashStore().all().size(), 1u);
  EXPECT_EQ(state.loadFlashStore().find(u"PlatformConfig", kVendor)->data[0], 7);
  EXPECT_FALSE(std::filesystem::exists(state.directory() / ("VARS.fd.tmp." + std::to_string(getpid()))));

  state.save(storeWith(9));
  std::vector<uint8_t> before = fileBytes(vars);
  EXPECT_EQ(state.flashStore(), vars);
  EXPECT_EQ(fileBytes(vars), before) << "made once";
  EXPECT_EQ(state.loadFlashStore().find(u"PlatformConfig", kVendor)->data[0], 7);

  state.reset();
  EXPECT_FALSE(std::filesystem::exists(vars));
  std::ofstream(vars, std::ios::binary) << "short";
  EXPECT_THROW(state.loadFlashStore(), StateError);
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
      state.save(storeWith(1));
      state.save(storeWith(2), c.step);
    }
    StateDirectory reopened(dir);  // a later run: the crash's leftovers are cleared
    EXPECT_EQ(reopened.load().find(u"PlatformConfig", kVendor)->data[0], c.expected);
    size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);  // the store and the lock
  }
}

TEST(StateDirectoryTest, ADamagedStoreIsRefusedAndKept) {
  auto dir = freshDirectory("damaged");
  StateDirectory state(dir);
  state.save(storeWith(3));
  std::vector<uint8_t> good = fileBytes(state.storePath());
  const std::vector<std::pair<const char *, std::vector<uint8_t>>> damages = {
      {"not a Hearth variable store", {'n', 'o', 'p', 'e'}},
      {"checksum mismatch", [&] { auto b = good; b.back() ^= 0x40; return b; }()},
      {"length does not match", std::vector<uint8_t>(good.begin(), good.end() - 3)},
  };
  for (const auto &[message, bytes] : damages) {
    SCOPED_TRACE(message);
    std::ofstream(state.storePath(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                               static_cast<std::streamsize>(bytes.size()));
    try {
      state.load();
      ADD_FAILURE() << "damaged store accepted";
    } catch (const StateError &error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("hearth state reset"), std::string::npos);
    }
    EXPECT_EQ(fileBytes(state.storePath()), bytes);
  }
  state.reset();
  EXPECT_TRUE(state.load().all().empty());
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
        VariableStore store = state.load();
        const Variable *counter = store.find(u"Counter", kVendor);
        uint32_t value = counter == nullptr ? 0 : counter->data[0] | counter->data[1] << 8;
        ++value;
        store.set(u"Counter", kVendor, kNvBsRt, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
        state.save(store);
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

}  // namespace
}  // namespace hearth
