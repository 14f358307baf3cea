// A store past what one bank of VARS.fd holds is refused before any of it is written, and the state is left as it
// was; a state that cannot be written still boots when the boot changes nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "machine/FlashVariableImage.h"
#include "state/StateDirectory.h"

namespace hearth {
namespace {

const GuidBytes kVendor = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kNvBsRt = 0x7;

class StateLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hearth-state-limits-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::vector<uint8_t> bytesOf(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  static void write(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir_;
};

VariableStore manyVariables(size_t count) {
  VariableStore store;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "V" + std::to_string(i);
    store.set(std::u16string(name.begin(), name.end()), kVendor, kNvBsRt, {1});
  }
  return store;
}

// One variable whose record takes `recordBytes` of the bank.
VariableStore oneRecordOf(size_t recordBytes) {
  VariableStore store;
  store.set(u"Big", kVendor, kNvBsRt, std::vector<uint8_t>(recordBytes - 32 - 2 * 4, 0x5A));
  return store;
}

// The limits are the library's own: a record that fills the bank is written, one word more is refused, by the
// host before the library is asked.
TEST_F(StateLimitsTest, TheLimitIsWhatOneBankHolds) {
  EXPECT_EQ(flashRecordBytes(oneRecordOf(kMaxFlashVariableBytes)), kMaxFlashVariableBytes);
  std::vector<uint8_t> full = flashVariableImage(oneRecordOf(kMaxFlashVariableBytes));
  EXPECT_EQ(variablesFromFlashImage(full).find(u"Big", kVendor)->data.size(), kMaxFlashVariableBytes - 40);
  EXPECT_THROW(flashVariableImage(oneRecordOf(kMaxFlashVariableBytes + 4)), std::runtime_error);
  VariableStore three = manyVariables(3);  // "V0" with its NUL and a byte: 32 + 6 + 1, rounded up to 40
  three.set(u"Volatile", kVendor, 0x2, {1});
  EXPECT_EQ(flashRecordBytes(three), 3u * 40) << "volatile variables take no room";
}

// Past the limit, by count or by size, from either kind of store file: refused with the figures, nothing written.
TEST_F(StateLimitsTest, AStorePastTheLimitIsRefusedAndLeftUntouched) {
  std::vector<uint8_t> stored = flashVariableImage(manyVariables(3));
  const struct {
    const char *what;
    VariableStore variables;
    const char *message;
  } cases[] = {
      {"more variables than a bank holds", manyVariables(kMaxFlashVariables + 1), "more than VARS.fd can (1819)"},
      {"more bytes than a bank holds", oneRecordOf(kMaxFlashVariableBytes + 4),
       "past its 1819 variables in 65504 bytes"},
      {"80000 variables", manyVariables(80000), "larger than a variable store can be"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::vector<uint8_t> legacy = encodeVariableStore(c.variables);
    {
      StateDirectory state(dir_);
      write(state.storePath(), stored);
      write(state.legacyStorePath(), legacy);
      try {
        state.load();
        ADD_FAILURE() << "taken over";
      } catch (const StateError &error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
      EXPECT_EQ(bytesOf(state.legacyStorePath()), legacy);
      EXPECT_EQ(bytesOf(state.storePath()), stored);
      // Variables past the limit make no store, and a boot's write past it is refused by the store library with
      // the store as it was, so the save after that boot writes nothing.
      std::filesystem::remove(state.legacyStorePath());
      EXPECT_THROW(flashVariableImage(c.variables), std::runtime_error);
      FlashVariableStore unit(state.loadImage());
      EXPECT_THROW(unit.set(u"Big", kVendor, kNvBsRt, std::vector<uint8_t>(kMaxFlashVariableBytes, 1)),
                   std::runtime_error);
      state.save(unit.image());
      EXPECT_EQ(bytesOf(state.storePath()), stored);
    }
  }
}

// A file system that takes no write stands for a read-only or full one: the child process's files may not grow,
// and the signal that would end it is ignored, so each write fails as on a full disk.
int inStateThatTakesNoWrite(const std::filesystem::path &dir, bool change) {
  pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    try {
      StateDirectory state(dir);
      FlashVariableStore variables(state.loadImage());
      if (change) variables.set(u"PlatformConfig", kVendor, kNvBsRt, {1, 2, 3, 4, 5, 6, 7, 8});
      state.save(variables.image());
      _exit(0);
    } catch (const StateError &error) {
      std::string text = error.what();
      _exit(text.find("cannot be written") != std::string::npos && text.find(dir.string()) != std::string::npos ? 3
                                                                                                                : 4);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StateLimitsTest, AStateThatTakesNoWriteServesABootThatChangesNothing) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "VARS.fd written before" : "a fresh state");
    std::filesystem::remove_all(dir_);
    if (stored) StateDirectory(dir_).save(flashVariableImage(manyVariables(2)));
    EXPECT_EQ(inStateThatTakesNoWrite(dir_, false), 0) << "nothing changed: nothing to write";
    EXPECT_EQ(std::filesystem::exists(dir_ / "VARS.fd"), stored) << "a fresh state stays without a store";
    EXPECT_EQ(inStateThatTakesNoWrite(dir_, true), 3) << "a change that cannot be saved names the directory";
  }
}

}  // namespace
}  // namespace hearth
