// The command against outside input it cannot trust: names that are not text, files that are not files, and a
// state it cannot write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "HearthCommand.h"
#include "hearth/format/HexText.h"
#include "state/StateDirectory.h"

namespace hearth::cli {
namespace {

const GuidBytes kVendor = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class HearthBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hearth-bounds-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Bounded in time, so that a read that never ends fails the test instead of holding it.
  CommandRun hearth(const std::string &arguments) { return runHearth(arguments, dir_ / "stderr", "timeout 120 "); }
  static void write(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> read(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The shipped description's image with one byte of a token's name made 0xFF.
  std::filesystem::path imageWithBrokenName(const std::string &name) {
    std::filesystem::path image = dir_ / "broken.pcd";
    EXPECT_EQ(hearth("pcd build '" HEARTH_PLATFORM_FILE "' -o '" + image.string() + "'").status, 0);
    std::vector<uint8_t> bytes = read(image);
    auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    EXPECT_NE(at, bytes.end());
    at[static_cast<std::ptrdiff_t>(std::string("TOKEN_TPM_").size())] = 0xFF;
    write(image, bytes);
    return image;
  }

  std::filesystem::path dir_;
};

TEST_F(HearthBoundsTest, NamesThatAreNotTextReachEveryReportLosslessly) {
  std::filesystem::path state = dir_ / "state";
  std::filesystem::create_directories(state);
  VariableStore variables;
  variables.set(
      u"A\xD800"
      u"B",
      kVendor, 0x7, {1});
  variables.set(u"Smile\xD83D\xDE00", kVendor, 0x7, {2});
  write(state / "variables.bin", encodeVariableStore(variables));
  std::filesystem::path image = imageWithBrokenName("TOKEN_TPM_INTERFACE_TYPE");
  std::string options = "--state '" + state.string() + "' --pcd-image '" + image.string() + "'";

  CommandRun json = hearth("boot --json " + options);
  ASSERT_EQ(json.status, 0) << json.err;
  Json report = json.json();
  ASSERT_EQ(report["variables"].size(), 2u);
  EXPECT_EQ(report["variables"][0]["name"], Json({{"utf16", "410000d84200"}}));
  EXPECT_EQ(report["variables"][1]["name"], "Smile\xF0\x9F\x98\x80");
  Json broken = {{"hex", hex({'T', 'O', 'K', 'E', 'N', '_', 'T', 'P', 'M', '_', 0xFF, 'N',
                              'T', 'E', 'R', 'F', 'A', 'C', 'E', '_', 'T', 'Y', 'P',  'E'})}};
  bool changed = false;
  for (const Json &token : report["pei"]["changedTokens"]) changed |= token["number"] == 12 && token["name"] == broken;
  EXPECT_TRUE(changed) << report["pei"]["changedTokens"].dump();

  CommandRun text = hearth("boot " + options);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("12 TOKEN_TPM_\\xFFNTERFACE_TYPE: 0xFF -> 0x2"), std::string::npos) << text.out;
  CommandRun listing = hearth("pcd show '" + image.string() + "'");
  EXPECT_NE(listing.out.find("HearthPlatformTokenSpace.TOKEN_TPM_\\xFFNTERFACE_TYPE"), std::string::npos)
      << listing.out;
  CommandRun shown = hearth("state show --state '" + state.string() + "'");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("A\\uD800B  "), std::string::npos) << shown.out;

  // A path is bytes too: it goes to the PEI runner and back in the same form.
  std::filesystem::path description = dir_ / "platform\xFF.toml";
  std::filesystem::copy_file(HEARTH_PLATFORM_FILE, description);
  CommandRun described =
      hearth("boot --json --state '" + state.string() + "' --platform '" + description.string() + "'");
  ASSERT_EQ(described.status, 0) << described.err;
  EXPECT_TRUE(described.json()["completed"].get<bool>());
}

// Whatever stands where a file is read, a device or a link to one, the command refuses it at once.
TEST_F(HearthBoundsTest, EveryFileItReadsIsARegularFileOrRefused) {
  std::filesystem::path image = dir_ / "image.pcd";
  ASSERT_EQ(hearth("pcd build '" HEARTH_PLATFORM_FILE "' -o '" + image.string() + "'").status, 0);
  std::filesystem::path linked = dir_ / "linked.pcd";
  std::filesystem::copy_file(image, linked);
  std::filesystem::create_symlink("/dev/zero", dir_ / "linked.pcd.vpd");
  for (const char *file : {"variables.bin", "VARS.fd"}) {
    std::filesystem::create_directories(dir_ / file);
    std::filesystem::create_symlink("/dev/zero", dir_ / file / file);
  }
  const std::string cases[] = {
      "pcd show /dev/zero",
      "pcd show '" + image.string() + "' --vpd /dev/zero",
      "pcd show --report /dev/zero",
      "pcd build /dev/zero -o '" + (dir_ / "out.pcd").string() + "'",
      "boot --state '" + (dir_ / "state").string() + "' --pcd-image '" + linked.string() + "'",
      "boot --state '" + (dir_ / "variables.bin").string() + "'",
      "boot --state '" + (dir_ / "VARS.fd").string() + "'",
  };
  for (const std::string &arguments : cases) {
    SCOPED_TRACE(arguments);
    CommandRun run = hearth(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  }
}

// A read-only state directory: a boot that changes nothing boots and reports; one that changes a variable says
// which directory it could not write. Root writes through permissions, so the read-only view is a bind mount in a
// mount namespace of the command's own, where the system lets a test make one. (A full file system is the state
// test's: the command's module copies could not be made under the file size limit that stands for one.)
TEST_F(HearthBoundsTest, AReadOnlyStateServesABootThatChangesNothing) {
  auto quoted = [](const std::filesystem::path &path) { return "\"" + path.string() + "\""; };
  bool mounts =
      std::system(("unshare -rm sh -c 'mount --bind -o ro " + quoted(dir_) + " " + quoted(dir_) + "' >/dev/null 2>&1")
                      .c_str()) == 0;
  if (!mounts && geteuid() == 0)
    GTEST_SKIP() << "no read-only view to be had: no mount namespace, and root writes anyway";
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "a state used before" : "a fresh state");
    std::filesystem::path state = dir_ / (used ? "used" : "fresh");
    std::filesystem::create_directories(state);
    if (used) {
      VariableStore variables;
      variables.set(u"Earlier", kVendor, 0x7, {1});
      write(state / "variables.bin", encodeVariableStore(variables));
      ASSERT_EQ(hearth("state show --state '" + state.string() + "'").status, 0) << "takes the older store over";
      ASSERT_TRUE(std::filesystem::exists(state / "VARS.fd"));
    }
    std::vector<uint8_t> before = read(state / "VARS.fd");
    auto readOnly = [&](const std::string &arguments) {
      std::string command = "timeout 120 " HEARTH_COMMAND " " + arguments + " --state " + quoted(state);
      if (!mounts) {
        std::filesystem::permissions(state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        CommandRun run = runShell(command, dir_ / "stderr");
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        return run;
      }
      return runShell(
          "unshare -rm sh -c 'mount --bind -o ro " + quoted(state) + " " + quoted(state) + " && exec " + command + "'",
          dir_ / "stderr");
    };
    CommandRun boot = readOnly("boot --json");
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_TRUE(boot.json()["completed"].get<bool>());
    CommandRun setup = readOnly("setup --keys enter,down,down,enter,down,enter");
    EXPECT_EQ(setup.status, 1);
    EXPECT_NE(setup.err.find("the state in " + state.string() + " cannot be written"), std::string::npos) << setup.err;
    EXPECT_EQ(read(state / "VARS.fd"), before) << "left as it was";
  }
}

}  // namespace
}  // namespace hearth::cli
