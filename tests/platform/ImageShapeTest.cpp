// Module images on the host: self-contained, one export and one import, separate globals, observable halts.
#include <Base.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "SanitizedBuild.h"
#include "hearth/process/ChildProcess.h"
#include "loader/ModuleImage.h"

namespace hearth::test {
namespace {

using ProbeEntry = EFI_STATUS(EFIAPI *)(VOID *Command, VOID *Argument);
// These numbers must stay equal to PROBE_COMMAND in ProbeImage.cpp. The image's switch has no
// default and returns EFI_SUCCESS for an unknown command, so a mismatch would not show in the
// status.
constexpr uintptr_t kPrint = 0, kAssert = 1, kStatus = 2, kCopy = 3;

// Matches PROBE_COPY_REQUEST in order and width, because the image reads it through a bare
// pointer.
struct CopyRequest {
  void *destination;
  const void *source;
  uintptr_t length;
};

// The argument's meaning depends on the command: a message count for kPrint, a status for kStatus,
// the address of a CopyRequest for kCopy. kAssert ignores it.
EFI_STATUS runProbe(const ModuleImage &image, uintptr_t command, uintptr_t argument) {
  return image.entry<ProbeEntry>()(reinterpret_cast<VOID *>(command), reinterpret_cast<VOID *>(argument));
}

// Counts reads of port 0x402 only; writes to the port are in the same record and must not be
// counted.
size_t consoleProbes(const Machine &machine) {
  size_t probes = 0;
  for (const Access &access : machine.accesses()) {
    if (access.kind == AccessKind::PortRead && access.address == 0x402) ++probes;
  }
  return probes;
}

class ImageShapeTest : public MachineFixture {};

TEST_F(ImageShapeTest, EachImageProbesTheConsoleOnceWithItsOwnCache) {
  auto a = ModuleImage::load(modulePath("ProbeImageA"));
  auto b = ModuleImage::load(modulePath("ProbeImageB"));
  EXPECT_EQ(runProbe(*a, kPrint, 3), EFI_SUCCESS);
  EXPECT_EQ(runProbe(*b, kPrint, 2), EFI_SUCCESS);
  // The second call on the same image adds no probe: three calls, two images, two probes. The
  // answer is therefore kept in each image's own globals.
  EXPECT_EQ(runProbe(*a, kPrint, 1), EFI_SUCCESS);
  EXPECT_EQ(consoleProbes(machine), 2u);
  EXPECT_EQ(console->text(),
            "ProbeImageA: message 0\r\nProbeImageA: message 1\r\nProbeImageA: message 2\r\n"
            "ProbeImageB: message 0\r\nProbeImageB: message 1\r\nProbeImageA: message 0\r\n");

  // A second load of the same file is a new image with globals fresh from its data section.
  auto again = ModuleImage::load(modulePath("ProbeImageA"));
  runProbe(*again, kPrint, 1);
  // The new image starts without a cached answer, so the count goes from 2 to 3.
  EXPECT_EQ(consoleProbes(machine), 3u);
}

TEST_F(ImageShapeTest, WithoutAConsoleNothingIsWrittenAndAssertionsStillHalt) {
  // Neither value may be taken for a console's answer.
  for (uint32_t probeValue : {0xE8u, 0xFFu}) {
    SCOPED_TRACE(probeValue);
    Machine bare;
    bare.makeCurrent();
    bare.setUnclaimedPortValue(probeValue);
    // A new image for each value: one that had already probed would reuse its cached answer and
    // never see the second value.
    auto image = ModuleImage::load(modulePath("ProbeImageA"));
    runProbe(*image, kPrint, 2);
    AssertionReport report = expectHalt([&] { runProbe(*image, kAssert, 0); });
    EXPECT_EQ(report.expression, "b");
    for (const Access &access : bare.accesses()) EXPECT_NE(access.kind, AccessKind::PortWrite);
    // The print and the assertion share one probe, even when its answer was that no console is
    // there.
    EXPECT_EQ(consoleProbes(bare), 1u);
    // The fixture's machine takes over again while bare still exists, since bare is destroyed at
    // the end of the round.
    machine.makeCurrent();
  }
}

TEST_F(ImageShapeTest, AHaltStopsTheImageOrIsReleasedLikeADebuggerWould) {
  auto image = ModuleImage::load(modulePath("ProbeImageB"));
  AssertionReport report = expectHalt([&] { runProbe(*image, kAssert, 0); });
  // File, line and expression are the literals the probe passes to DebugPortAssert, carried
  // unchanged into the report and the console text.
  EXPECT_EQ(report.file, "a");
  EXPECT_EQ(report.line, 7u);
  EXPECT_EQ(console->text(), "ASSERT a(7): b\r\n");

  std::vector<AssertionReport> halts;
  // Starts as an error, so the EFI_SUCCESS below can only come from the entry point running on
  // past the released halt and returning.
  EFI_STATUS status = EFI_LOAD_ERROR;
  halts = releasedHalts([&] { status = runProbe(*image, kStatus, EFI_DEVICE_ERROR); });
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(halts[0].expression, "!EFI_ERROR (Status)");
}

std::string commandOutput(const std::vector<std::string> &argv) {
  try {
    return cli::runProcess(argv, cli::RunSetup{.captureErrors = false}).out;
  } catch (const std::runtime_error &) {
    return "";
  }
}

// Section names of an image: a firmware loader runs no constructors, so an image must carry none.
std::string sectionHeaders(const std::filesystem::path &file) {
  return commandOutput({"readelf", "-SW", file.string()});
}

// The symbol names nm lists, the last field of each line.
std::set<std::string> dynamicSymbols(const std::filesystem::path &file, const char *which) {
  std::set<std::string> symbols;
  std::istringstream lines(commandOutput({"nm", "-D", which, file.string()}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field, last;
    while (fields >> field) last = field;
    if (!last.empty()) symbols.insert(last);
  }
  return symbols;
}

// A sanitized build's images also call into the sanitizer runtimes, which the loading process carries, and
// register their globals with AddressSanitizer from a constructor of its own; the plain images hold the rule.
std::set<std::string> withoutSanitizerImports(std::set<std::string> symbols) {
  if (!kSanitized) return symbols;
  std::erase_if(symbols,
                [](const std::string &name) { return name.starts_with("__asan_") || name.starts_with("__ubsan_"); });
  return symbols;
}

TEST_F(ImageShapeTest, EveryImageExportsOnlyItsEntryImportsOnlyTheMachineBusAndHasNoConstructors) {
  size_t images = 0;
  for (const auto &entry : std::filesystem::directory_iterator(moduleDirectory())) {
    if (entry.path().extension() != ".so") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++images;
    std::set<std::string> exported = dynamicSymbols(entry.path(), "--defined-only");
    EXPECT_EQ(exported.size(), 1u) << "exports more than its entry point";
    EXPECT_EQ(withoutSanitizerImports(dynamicSymbols(entry.path(), "--undefined-only")),
              std::set<std::string>{"HostMachineBus"});
    std::string sections = sectionHeaders(entry.path());
    // Shows that readelf really listed sections; with empty output the two searches for
    // constructor sections below would pass without proving anything.
    EXPECT_NE(sections.find(".text"), std::string::npos);
    if (!kSanitized) {
      EXPECT_EQ(sections.find(".init_array"), std::string::npos) << "has global constructors";
      EXPECT_EQ(sections.find(".ctors"), std::string::npos) << "has global constructors";
    }
    auto image = ModuleImage::load(entry.path());
    EXPECT_NE(image->entryPoint(), nullptr);
  }
  // Keeps the test from passing on an empty or wrong directory, where the loop would check
  // nothing.
  EXPECT_GE(images, 3u);
}

TEST_F(ImageShapeTest, TheImagesOwnBlockCopyMovesTheBytes) {
  auto image = ModuleImage::load(modulePath("ProbeImageA"));
  const char source[] = "probe copy";
  // sizeof counts the terminator: 10 characters and a zero make 11 bytes.
  char destination[sizeof source] = {};
  CopyRequest request{destination, source, sizeof source};
  EXPECT_EQ(runProbe(*image, kCopy, reinterpret_cast<uintptr_t>(&request)), EFI_SUCCESS);
  EXPECT_STREQ(destination, source);
}

#if defined(HEARTH_SANITIZED)
// The compiler's block routines in an image are string instructions too; a copy past its buffer is reported from
// inside the image.
TEST_F(ImageShapeTest, AWildCopyInsideAnImageIsReported) {
  // The threadsafe style runs the test binary afresh for the death test instead of continuing in a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto image = ModuleImage::load(modulePath("ProbeImageA"));
  auto small = std::make_unique<uint8_t[]>(16);
  auto large = std::make_unique<uint8_t[]>(64);
  // 20 bytes into a block of 16 run 4 past its end, while the 64-byte source is large enough. Only
  // the write is out of bounds, which is what the pattern expects.
  CopyRequest past{small.get(), large.get(), 20};
  EXPECT_DEATH(runProbe(*image, kCopy, reinterpret_cast<uintptr_t>(&past)),
               "heap-buffer-overflow.*WRITE of size 20 .*memcpy");
}
#endif

}  // namespace
}  // namespace hearth::test
