// Each module image carries the library copies built with its own options: a dropped NULL check shows as a
// fault on a NULL pointer, a kept one as a halt with its assertion report.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "ImageSymbols.h"
#include "MachineFixture.h"
#include "SanitizedBuild.h"

namespace hearth::test {
namespace {

struct VariantCase {
  const char *image;
  const char *symbol;
  // Empty when the copy has no NULL check, so a NULL pointer faults.
  const char *unit;
  const char *expression;
};

constexpr const char *kLoad16 = "_Z15LoadUnaligned16PKv";
constexpr const char *kLoad32 = "_Z15LoadUnaligned32PKv";
constexpr const char *kLoad64 = "_Z15LoadUnaligned64PKv";
constexpr const char *kAsciiLength = "_Z11AsciiLengthPKc";
constexpr const char *kUnaligned = "Library/BaseLib/Unaligned.cpp";
constexpr const char *kString = "Library/BaseLib/String.cpp";
constexpr const char *kBuffer = "Buffer != ((void *) 0)";

void PrintTo(const VariantCase &c, std::ostream *out) { *out << c.image << " " << c.symbol; }

#if UINTPTR_MAX == 0xFFFFFFFFu
const VariantCase kCases[] = {
    {"TokenVault", kLoad16, kUnaligned, kBuffer}, {"TokenVault", kLoad64, kUnaligned, kBuffer},
    {"TokenVault", kAsciiLength, "", ""},         {"SmramGate", kLoad16, "", ""},
    {"SmramGate", kLoad64, kUnaligned, kBuffer},  {"TpmScout", kLoad16, "", ""},
    {"TpmScout", kLoad32, kUnaligned, kBuffer},
};
#else
const VariantCase kCases[] = {
    {"SetupPanel", kLoad16, "", ""},
    {"SetupPanel", kLoad64, "", ""},
    {"SetupPanel", kAsciiLength, kString, "String != ((void *) 0)"},
};
#endif

class ImageVariantTest : public MachineFixture, public ::testing::WithParamInterface<VariantCase> {};

using NullTakingRoutine = uint64_t (*)(const void *);

// Every call runs in a child process, so an image built with the wrong copy fails its case and no other.
TEST_P(ImageVariantTest, NullPointerMeetsTheImagesOwnCheck) {
  const VariantCase &c = GetParam();
  auto image = ModuleImage::load(modulePath(c.image));
  auto routine = imageRoutine<NullTakingRoutine>(*image, modulePath(c.image), c.symbol);
  if (*c.unit == 0) {
    // A sanitized image reports the NULL load itself before the processor faults on it.
    if (kSanitized) {
      EXPECT_DEATH(routine(nullptr), "runtime error: .*null pointer");
    } else {
      EXPECT_EXIT(routine(nullptr), ::testing::KilledBySignal(SIGSEGV), "");
    }
    return;
  }
  auto haltsWithItsReport = [&] {
    machine.setHaltPolicy(HaltPolicy::Stop);
    try {
      routine(nullptr);
    } catch (const ModuleHalted &halted) {
      bool expected = halted.report.file == c.unit && halted.report.expression == c.expression;
      std::fprintf(stderr, "halted: %s: %s\n", halted.report.file.c_str(), halted.report.expression.c_str());
      std::_Exit(expected ? 0 : 1);
    }
    std::_Exit(2);
  };
  EXPECT_EXIT(haltsWithItsReport(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Images, ImageVariantTest, ::testing::ValuesIn(kCases), [](const auto &info) {
  return std::string(info.param.image) + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace hearth::test
