// hearth boot --pcd-image: an image the inspector finds unsound is refused before any module runs, with the
// inspector's reason; --unchecked boots it, and a module that faults on it is reported like a halt.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "HearthCommand.h"
#include "SanitizedBuild.h"
#include "hearth/format/Files.h"
#include "hearth/format/HexText.h"
#include "imagetools/Format.h"

namespace hearth::cli {
namespace {

class PcdImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hearth-pcd-image-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    CommandRun built = hearth("pcd build '" + std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml' -o '" +
                              (dir_ / "Hearth.pcd").string() + "'");
    ASSERT_EQ(built.status, 0) << built.err;
    image_ = readFile((dir_ / "Hearth.pcd").string(), file_kind::kDatabaseImage);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CommandRun hearth(const std::string &arguments) { return runHearth(arguments, dir_ / "stderr"); }
  // The image with a change, written beside its VPD region.
  std::string imageWith(const std::string &name, const std::function<void(std::vector<uint8_t> &)> &change) {
    std::vector<uint8_t> bytes = image_;
    change(bytes);
    std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::copy_file(dir_ / "Hearth.pcd.vpd", path.string() + ".vpd");
    return path.string();
  }
  CommandRun boot(const std::string &image, const std::string &options = "") {
    return hearth("boot --state '" + (dir_ / "state").string() + "' --pcd-image '" + image + "' " + options);
  }

  static void put(std::vector<uint8_t> &bytes, size_t at, uint32_t value, size_t width = 4) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  static uint32_t get(const std::vector<uint8_t> &bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  }
  // Token 9's slot moved to `offset`: TpmScout writes its 16 bytes there.
  static void moveToken9(std::vector<uint8_t> &bytes, uint32_t offset) {
    size_t word = get(bytes, pcd::kTokenWordTableAt) + 4 * 8;
    put(bytes, word, (get(bytes, word) & ~pcd::kOffsetMask) | offset);
  }

  std::filesystem::path dir_;
  std::vector<uint8_t> image_;
};

TEST_F(PcdImageTest, AnUnsoundImageIsRefusedBeforeAnyModuleRuns) {
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    const char *reason;
  } cases[] = {
      {"table offset", [](auto &b) { put(b, pcd::kTokenWordTableAt, 0x7FFFFFF0); },
       "TokenWordTable at 0x7FFFFFF0 (76 bytes) lies outside the bytes"},
      {"GUID count", [](auto &b) { put(b, pcd::kGuidCountAt, 0xFFFF, 2); }, "GuidList at"},
      {"ImageLength past the section", [](auto &b) { put(b, pcd::kImageLengthAt, 0x2000); },
       "truncated: ImageLength is 8192 but only"},
      // Inside the section's bytes but past the live database: the write would land on the next HOB.
      {"pointer slot past the live database",
       [](auto &b) { moveToken9(b, get(b, pcd::kImageLengthAt) + get(b, pcd::kZeroAreaSizeAt)); },
       "token 9: its value at"},
      {"not an image at all", [](auto &b) { b.assign(b.size(), 'x'); }, "not the database signature"},
      {"an empty file", [](auto &b) { b.clear(); }, "only 0 bytes"},
  };
  for (const Case &c : cases) {
    CommandRun run = boot(imageWith("image", c.change));
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("is not a sound database image: "), std::string::npos) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    std::filesystem::remove(dir_ / "image");
    std::filesystem::remove(dir_ / "image.vpd");
  }
  EXPECT_EQ(boot((dir_ / "Hearth.pcd").string()).status, 0);
}

TEST_F(PcdImageTest, AModuleThatFaultsOnAnUncheckedImageIsReportedLikeAHalt) {
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    const char *module, *access, *image;
    size_t returned;      // modules that returned before it
    const char *console;  // the console up to the fault ends with this
  } cases[] = {
      {"table offset", [](auto &b) { put(b, pcd::kTokenWordTableAt, 0x7FFFFFF0); }, "TokenVault", "reading",
       "TokenVault", 0, ""},
      {"pointer slot far outside", [](auto &b) { moveToken9(b, 0x20E00000); }, "TpmScout", "writing", "TokenVault", 3,
       "TpmScoutEntryPoint: TPM2 detected\r\n"},
  };
  for (const Case &c : cases) {
    std::string image = imageWith(std::string("image-") + c.module, c.change);
    CommandRun text = boot(image, "--unchecked");
    std::string halt = std::string(c.module) + " faulted: SIGSEGV " + c.access + " 0x";
    if (test::kSanitized) {
      // The sanitizer's region check may see a wild copy before the processor faults on it; either way the boot
      // fails and says where.
      EXPECT_NE(text.status, 0) << c.what;
      EXPECT_TRUE(text.err.find("ERROR: AddressSanitizer") != std::string::npos ||
                  text.err.rfind("hearth: " + halt, 0) == 0)
          << c.what << ": " << text.err;
      continue;
    }
    EXPECT_EQ(text.status, 2) << c.what << ": " << text.err;
    EXPECT_EQ(text.err.rfind("hearth: " + halt, 0), 0u) << c.what << ": " << text.err;
    EXPECT_NE(text.err.find(std::string("(instruction at ") + c.image + "+0x"), std::string::npos) << text.err;
    EXPECT_NE(text.out.find("faulted: SIGSEGV"), std::string::npos) << text.out;

    CommandRun json = boot(image, "--unchecked --json");
    EXPECT_EQ(json.status, 2) << c.what;
    Json report = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << c.what << ": " << json.out << json.err;
    EXPECT_FALSE(report["completed"].get<bool>());
    EXPECT_EQ(report["halt"].get<std::string>().rfind(halt, 0), 0u) << report["halt"];
    const Json &modules = report["pei"]["modules"];
    ASSERT_EQ(modules.size(), c.returned + 1) << modules.dump();
    for (size_t i = 0; i < c.returned; ++i) EXPECT_EQ(modules[i]["result"], "returned") << modules[i].dump();
    const Json &faulted = modules.back();
    EXPECT_EQ(faulted["name"], c.module);
    EXPECT_EQ(faulted["result"], "faulted");
    EXPECT_EQ(faulted["fault"]["image"], c.image);
    EXPECT_TRUE(report["dxe"].is_null());
    std::string console = report["console"].get<std::string>();
    EXPECT_EQ(console.substr(console.size() - std::strlen(c.console)), c.console) << console;
  }
}

// Past the section the module reads the flash's next bytes, as on the machine, never the host's memory.
TEST_F(PcdImageTest, AnUncheckedImageLengthPastTheSectionReadsOnlyTheVolume) {
  CommandRun json = boot(imageWith("long", [](auto &b) { put(b, pcd::kImageLengthAt, 0x2000); }), "--unchecked --json");
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<uint8_t> database = unhex(Json::parse(json.out)["pei"]["database"].get<std::string>());
  ASSERT_GE(database.size(), 0x2000u);
  // After the section: its user-interface section, the other files' headers and names, the volume's erased bytes.
  std::u16string name = u"TokenVault";
  std::string utf16(reinterpret_cast<const char *>(name.data()), name.size() * 2);
  std::string after(database.begin() + static_cast<std::ptrdiff_t>(image_.size()), database.begin() + 0x2000);
  EXPECT_NE(after.find(utf16), std::string::npos);
  EXPECT_EQ(after.substr(after.size() - 64), std::string(64, '\xFF'));
}

}  // namespace
}  // namespace hearth::cli
