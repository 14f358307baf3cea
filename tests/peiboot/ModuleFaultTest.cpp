// A module that runs wild: the world's memory lies between guard pages, so a read or write past it faults, and the
// fault report names the signal, the address, the image whose code faulted and the module being dispatched. Each
// boot that faults runs in a child process, as the PEI runner does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "SanitizedBuild.h"
#include "imagetools/Builder.h"
#include "imagetools/Format.h"
#include "common/ByteOrder.h"
#include "machine/MachineBoot.h"
#include "machine/PhysicalRegion.h"
#include "pei/FaultReport.h"

namespace hearth::test {
namespace {

struct ChildEnd {
  int signal = 0;  // the signal that ended it, else 0
  int status = 0;  // its exit status otherwise
  std::string output;
};

// Runs `work` in a child whose fault report goes to a pipe.
ChildEnd inChild(const std::function<void()> &work) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    fault::installReport(pipeFds[1]);
    try {
      work();
    } catch (...) {
      _exit(100);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) end.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  return end;
}

#if defined(__SANITIZE_ADDRESS__)
// These tests are about the processor's faults and the runner's own handler: AddressSanitizer's handler would
// take the signal first.
extern "C" const char *__asan_default_options() { return "handle_segv=0:handle_sigbus=0"; }
#endif

// The signal a child dies of when it touches the byte at `at` (0: it does not die).
int touching(volatile uint8_t *at, bool write) {
  pid_t child = fork();
  if (child == 0) {
    if (write) {
      *at = 1;
    } else {
      (void)*at;
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(ModuleFaultTest, RegionsLieBetweenGuardPages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  PhysicalRegion anywhere(100);
  EXPECT_EQ(touching(anywhere.data() + page - 1, true), 0);
  EXPECT_EQ(touching(anywhere.data() + page, false), SIGSEGV);
  EXPECT_EQ(touching(anywhere.data() - 1, true), SIGSEGV);

  // Fixed regions end to end, as the flash's blocks are: no guard between them, one at each outer end, and the
  // guard of a region whose neighbour goes comes back.
  const uint64_t base = 0x60000000;
  auto first = std::make_unique<PhysicalRegion>(2 * page, base);
  auto *firstBytes = reinterpret_cast<volatile uint8_t *>(first->data());
  EXPECT_EQ(touching(firstBytes + 2 * page, false), SIGSEGV);
  {
    PhysicalRegion second(page, base + 2 * page);
    EXPECT_EQ(touching(firstBytes + 2 * page, true), 0);
    EXPECT_EQ(touching(firstBytes + 3 * page, true), SIGSEGV);
    EXPECT_EQ(touching(firstBytes - 1, false), SIGSEGV);
  }
  EXPECT_EQ(touching(firstBytes + 2 * page, true), SIGSEGV);
  first.reset();
  // Nothing of the guards is left behind: the range can be placed again.
  EXPECT_NO_THROW(PhysicalRegion(3 * page, base - page));
}

// The shipped image with one change, booted on a Q35 machine with a CRB TPM (which TpmScout records in token 9),
// away from the machine's addresses.
ChildEnd bootWith(const std::function<void(std::vector<uint8_t> &)> &change) {
  pcd::BuiltImage built =
      pcd::buildImage(pcd::loadDescription(std::string(HEARTH_SOURCE_DIR) + "/platform/Hearth.toml"));
  PeiBootConfig config;
  config.databaseImage = built.image;
  config.vpdRegion = built.vpd;
  change(config.databaseImage);
  return inChild([&] {
    MachineConfig machine;
    machine.tpm = TpmModel::Crb;
    EmulatedMachine board(machine);
    board.makeCurrent();
    board.machine().setRecording(false);
    MachineBoot boot(board, config);
    boot.run();
  });
}

void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) { hearth::storeLe32(&bytes[at], value); }
uint32_t get32(const std::vector<uint8_t> &bytes, size_t at) { return hearth::loadLe32(&bytes[at]); }

// A sanitized build's checks see these wild accesses (a pointer sum past the address space, a copy out of its
// buffer) before the processor can fault, and report them themselves; the runner's report is a plain build's.
constexpr const char *kSanitizersSeeItFirst = "the sanitizers report the wild access before the processor faults";

TEST(ModuleFaultTest, AFaultIsReportedWithItsModuleAndAddress) {
  if (kSanitized) GTEST_SKIP() << kSanitizersSeeItFirst;
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    const char *access, *image, *module;
  } cases[] = {
      // Start-up reads the token table 2 GiB past the database.
      {"table offset far outside the image",
       [](std::vector<uint8_t> &b) { put32(b, pcd::kTokenWordTableAt, 0x7FFFFFF0); }, "read", "TokenVault",
       "TokenVault"},
      // Start-up copies ImageLength bytes of its section: past a volume that is not at its flash address, that is
      // past the world's memory, into the guard page rather than the host's own memory.
      {"ImageLength past the section and the volume",
       [](std::vector<uint8_t> &b) { put32(b, pcd::kImageLengthAt, 0xFF00); }, "read", "TokenVault", "TokenVault"},
      // TpmScout writes token 9 through TokenVault's PPI: the store runs in TokenVault's code, for TpmScout.
      {"pointer slot far past the database",
       [](std::vector<uint8_t> &b) {
         size_t word = get32(b, pcd::kTokenWordTableAt) + 4 * 8;
         put32(b, word, (get32(b, word) & ~pcd::kOffsetMask) | 0x20E00000u);
       },
       "write", "TokenVault", "TpmScout"},
  };
  for (const Case &c : cases) {
    ChildEnd end = bootWith(c.change);
    EXPECT_EQ(end.signal, 0) << c.what;
    EXPECT_EQ(end.status, fault::kFaultExitStatus) << c.what << "\n" << end.output;
    nlohmann::json line = nlohmann::json::parse(end.output, nullptr, false);
    ASSERT_TRUE(line.is_object()) << c.what << ": " << end.output;
    const nlohmann::json &fault = line["fault"];
    EXPECT_EQ(fault["signal"], "SIGSEGV") << c.what;
    EXPECT_EQ(fault["access"], c.access) << c.what;
    EXPECT_EQ(fault["image"], c.image) << c.what;
    EXPECT_EQ(fault["module"], c.module) << c.what;
    EXPECT_EQ(fault["offset"].get<std::string>().rfind("0x", 0), 0u) << c.what;
    EXPECT_NE(fault["address"], "0x0") << c.what;
    EXPECT_EQ(end.output.back(), '\n');
  }
}

// The modules that returned before the fault are in the line, with their statuses.
TEST(ModuleFaultTest, TheLineListsTheModulesThatReturnedFirst) {
  if (kSanitized) GTEST_SKIP() << kSanitizersSeeItFirst;
  ChildEnd end = bootWith([](std::vector<uint8_t> &b) {
    size_t word = get32(b, pcd::kTokenWordTableAt) + 4 * 8;
    put32(b, word, (get32(b, word) & ~pcd::kOffsetMask) | 0x20E00000u);
  });
  nlohmann::json line = nlohmann::json::parse(end.output, nullptr, false);
  ASSERT_TRUE(line.is_object()) << end.output;
  std::vector<std::string> names;
  for (const auto &run : line["modules"]) {
    names.push_back(run["name"]);
    EXPECT_EQ(run["status"], 0) << run.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate"}));
}

}  // namespace
}  // namespace hearth::test
