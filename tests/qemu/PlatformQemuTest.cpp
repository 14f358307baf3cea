// HearthPlatformDxe on QEMU, q35 and pc: the PCI resources assigned before the display driver runs (its framebuffer
// where the host world has it), QEMU's ACPI tables installed from its table-loader script with every table QEMU
// provides reached from the RSDP and checked, and SMBIOS installed, as the foundation log tells it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "HearthRun.h"

namespace hearth::cli {
namespace {

bool haveQemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

struct PlatformCase {
  const char *name;
  std::vector<std::string> options;
  const char *display;  // where -device VGA lands: the first free slot
  std::vector<std::string> tables;
};

void PrintTo(const PlatformCase &c, std::ostream *out) { *out << c.name; }

class PlatformQemuTest : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformQemuTest, TheOsFindsPciAcpiAndSmbiosSetUp) {
  if (!haveQemu()) GTEST_SKIP() << "no qemu-system-x86_64";
  const PlatformCase &c = GetParam();
  std::vector<std::string> arguments = {"qemu", "--json", "--timeout", "30"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  CommandRun run = runCommand(arguments, std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  ASSERT_EQ(report["dxe"]["completed"], true);
  std::string log = report["foundationLog"].get<std::string>();
  auto has = [&log](const std::string &pattern) { return std::regex_search(log, std::regex(pattern)); };

  // The display's BAR where the host world's display driver would have put it, before that driver ran.
  EXPECT_TRUE(has(std::string("HearthPlatformDxe: PCI ") + c.display +
                  " BAR 0x10 prefetchable, 0x1000000 bytes at 0xE0000000\r?\n"))
      << log;
  EXPECT_TRUE(has("HearthPlatformDxe: PCI 1 buses, [0-9]+ resources, 0 not placed")) << log;
  EXPECT_LT(log.find("HearthPlatformDxe returned Success"), log.find("BochsDisplayDxe at")) << log;
  EXPECT_EQ(report["dxe"]["graphics"]["device"]["framebuffer"], "0xE0000000");

  EXPECT_TRUE(has("HearthPlatformDxe: ACPI RSDP at 0x[0-9A-F]+, revision [0-9]+, checksum valid")) << log;
  for (const std::string &table : c.tables) {
    EXPECT_TRUE(has("HearthPlatformDxe: ACPI " + table + " at 0x[0-9A-F]+, 0x[0-9A-F]+ bytes, " +
                    (table == "FACS" ? "no checksum" : "checksum valid")))
        << table << "\n"
        << log;
  }
  EXPECT_EQ(log.find("WRONG"), std::string::npos) << log;
  EXPECT_EQ(log.find("outside the loaded files"), std::string::npos) << log;
  EXPECT_TRUE(
      has("HearthPlatformDxe: SMBIOS (2\\.1|3\\.0) entry point at 0x[0-9A-F]+, version [0-9]+\\.[0-9]+, "
          "[1-9][0-9]* structures in 0x[0-9A-F]+ bytes at 0x[0-9A-F]+, checksum valid"))
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PlatformQemuTest,
    ::testing::Values(PlatformCase{"Q35",
                                   {"--machine", "q35", "--tpm", "crb"},
                                   "00:01.0",
                                   {"RSDT", "FACP", "DSDT", "FACS", "APIC", "HPET", "TPM2", "WAET"}},
                      PlatformCase{"Pc",
                                   {"--machine", "pc", "--tpm", "tis", "--memory", "3584M"},
                                   "00:02.0",
                                   {"RSDT", "FACP", "DSDT", "FACS", "APIC", "HPET", "TPM2", "WAET"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hearth::cli
