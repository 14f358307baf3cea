// HearthReport on the emulated machine, read back by the report reader: what the channel carries is the state
// the host sees through the foundation and the devices, and a report damaged on the way is never taken.
#include <Ppi/MmAccess.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReportWriter.h"
#include "hearth/format/Json.h"
#include "hearth/report/ReportJson.h"
#include "hearth/report/ReportReader.h"
#include "machine/MachineBoot.h"

namespace hearth::cli {
namespace {

// A named object is needed because the look-up below takes the GUID's address.
const EFI_GUID kMmAccess = EFI_PEI_MM_ACCESS_PPI_GUID;

// The width comes from a report that has been read, and the reader refuses register widths other
// than 1, 2 and 4. The last branch therefore stands for 4.
uint32_t peek(PciFunction &function, uint8_t offset, unsigned width) {
  return width == 1 ? function.peek8(offset) : width == 2 ? function.peek16(offset) : function.peek32(offset);
}

// Compares the report with what the host reads directly from the foundation, the devices and the
// token PPI, not with another copy of the report. The function returns void because the ASSERT
// macros need it: a fatal failure leaves this function, and the calling test goes on.
void expectReportIsTheHostsView(EmulatedMachine &board, MachineBoot &boot, const MachineBootResult &result,
                                const PeiReportData &report) {
  EXPECT_EQ(report.hobList, result.pei.hobList);
  ASSERT_TRUE(report.ppis.has_value());
  EXPECT_EQ(*report.ppis, result.pei.ppis);
  ASSERT_TRUE(report.database.has_value());
  EXPECT_EQ(*report.database, result.pei.database);

  PciFunction &host = board.hostBridge();
  EXPECT_EQ(report.hostBridgeDeviceId, host.peek16(0x02));
  std::vector<uint8_t> offsets;
  for (const ReportRegister &reg : report.hostBridge) {
    offsets.push_back(reg.offset);
    EXPECT_EQ(reg.value, peek(host, reg.offset, reg.width)) << "register " << int(reg.offset);
  }
  // The offsets were collected in report order, so this checks the order as well as the set. A
  // board that is not a Q35 reports just the device ID at 0x02.
  const std::vector<uint8_t> q35 = {0x02, 0x52, 0x9D, 0x9E, 0xA4, 0xA8, 0xAC, 0xB0}, other = {0x02};
  EXPECT_EQ(offsets, board.q35() ? q35 : other);

  auto *access = static_cast<EFI_PEI_MM_ACCESS_PPI *>(boot.pei().foundation().locatePpi(guidBytes(&kMmAccess)));
  // Checked in both directions: a map in the report without the PPI is as wrong as a PPI without a
  // map. Without the PPI there is nothing further to compare.
  ASSERT_EQ(report.smramMap.has_value(), access != nullptr);
  if (access != nullptr) {
    EFI_SMRAM_DESCRIPTOR map[4] = {};
    // The size goes in as the capacity in bytes and comes back as the bytes used, hence the
    // division below. More than four descriptors would not fit and would fail the status check.
    UINTN size = sizeof map;
    auto **services = const_cast<EFI_PEI_SERVICES **>(boot.pei().foundation().services());
    ASSERT_EQ(access->GetCapabilities(services, access, &size, map), EFI_SUCCESS);
    ASSERT_EQ(report.smramMap->descriptors.size(), size / sizeof map[0]);
    for (size_t i = 0; i < report.smramMap->descriptors.size(); ++i) {
      const ReportSmramDescriptor &d = report.smramMap->descriptors[i];
      EXPECT_EQ(d.physicalStart, map[i].PhysicalStart);
      EXPECT_EQ(d.cpuStart, map[i].CpuStart);
      EXPECT_EQ(d.physicalSize, map[i].PhysicalSize);
      EXPECT_EQ(d.regionState, map[i].RegionState);
    }
    EXPECT_EQ(report.smramMap->lockState, access->LockState != 0);
    EXPECT_EQ(report.smramMap->openState, access->OpenState != 0);
  }

  const PCD_ACCESS_PPI *tokens = boot.tokens();
  ASSERT_EQ(report.tpmTokens.size(), 3u);
  for (const ReportToken &token : report.tpmTokens) {
    // Fatal, because the value is dereferenced two lines further down.
    ASSERT_TRUE(token.value.has_value()) << token.number;
    // The PPI gives a pointer and a separate size for a token, and the vector is built from
    // exactly that many bytes.
    const auto *value = static_cast<const uint8_t *>(tokens->ReadPointer(token.number));
    EXPECT_EQ(*token.value, std::vector<uint8_t>(value, value + tokens->ReadSize(token.number))) << token.number;
  }
}

TEST(ReportRoundTrip, TheChannelCarriesTheMachineStateTheHostSees) {
  // Varies machine type, TPM model and memory size together: 2, 4 and 8 GiB. The shift is done on
  // an unsigned 64-bit value, since 4 << 30 does not fit a 32-bit int.
  const struct {
    MachineType type;
    TpmModel tpm;
    uint64_t memory;
  } cases[] = {{MachineType::Q35, TpmModel::Crb, 2ULL << 30},
               {MachineType::Pc, TpmModel::Floating, 4ULL << 30},
               {MachineType::Q35, TpmModel::Tis13, 8ULL << 30}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(machineTypeName(c.type)) + " " + tpmModelName(c.tpm));
    MachineConfig config;
    config.type = c.type;
    config.tpm = c.tpm;
    config.memoryBytes = c.memory;
    EmulatedMachine board(config);
    MachineBoot boot(board);
    MachineBootResult result = boot.run();
    ASSERT_TRUE(result.completed()) << result.pei.console;
    // Checked before parsing, so that a silent channel fails here and not as a reader error.
    ASSERT_FALSE(result.pei.report.empty());
    PeiReportData report = readReport(result.pei.report);
    expectReportIsTheHostsView(board, boot, result, report);

    // The HOBs of the JSON are the foundation's own walk of the list.
    Json hobs = peiStateJson(report, {}, {})["hobs"];
    // Offsets, lengths and types must agree entry by entry. The sizes are compared first and
    // fatally, because the loop indexes both lists.
    std::vector<HobEntry> expected = boot.pei().foundation().hobs();
    ASSERT_EQ(hobs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(hobs[i]["offset"], expected[i].offset);
      EXPECT_EQ(hobs[i]["length"], expected[i].length);
      EXPECT_EQ(hobs[i]["type"], hobTypeName(expected[i].type));
    }
  }
}

TEST(ReportRoundTrip, ADamagedReportIsRefusedWhereverTheDamageIs) {
  MachineConfig config;
  config.tpm = TpmModel::Crb;
  EmulatedMachine board(config);
  MachineBoot boot(board);
  ASSERT_TRUE(boot.run().completed());
  const std::string text = board.reportText();
  ASSERT_NO_THROW(readReport(text));
  size_t lines = 0;
  // Makes two cuts at each line feed before the last: one keeps the feed, so the report ends after
  // a whole line, and one drops it. The final line feed ends the loop, because the text up to it
  // is the complete report.
  for (size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1)) {
    ++lines;
    EXPECT_THROW(readReport(text.substr(0, at + 1)), ReportError) << "cut after line " << lines;
    EXPECT_THROW(readReport(text.substr(0, at)), ReportError) << "cut inside line " << lines;
  }
  // One hex digit in each data line turned into something else.
  size_t damaged = 0;
  for (size_t at = text.find("\ndata "); at != std::string::npos; at = text.find("\ndata ", at + 1), ++damaged) {
    std::string copy = text;
    // The match begins at the line feed, and "\ndata " is six characters long, so offset 6 is the
    // first digit. A fresh copy each time means one damaged digit per try.
    copy[at + 6] = 'g';
    EXPECT_THROW(readReport(copy), ReportError) << "data line at " << at;
  }
  // Guards against a loop that passes because it found next to nothing to damage.
  EXPECT_GT(damaged, 100u);
}

TEST(ReportRoundTrip, WithoutTheChannelNothingIsWrittenAndTheBootGoesOn) {
  MachineConfig config;
  config.reportConsole = false;
  config.tpm = TpmModel::Floating;
  EmulatedMachine board(config);
  MachineBoot boot(board);
  MachineBootResult result = boot.run();
  ASSERT_TRUE(result.completed());
  EXPECT_EQ(result.step(PeiBoot::kReport)->status, EFI_SUCCESS);
  size_t probes = 0;
  for (const Access &access : board.machine().accesses()) {
    // Whatever touches port 0x403 must be a read, so a single report byte written there fails the
    // test. Exactly one read in total means the port is probed once and then left alone.
    if (access.address != 0x403) continue;
    EXPECT_EQ(access.kind, AccessKind::PortRead);
    ++probes;
  }
  EXPECT_EQ(probes, 1u);
}

// At a halt the host plays the debugger and runs the module's writer itself; what is missing says so.
TEST(ReportRoundTrip, TheWriterReportsAMachineStoppedBeforeTheDatabaseExisted) {
  MachineConfig config;
  config.tpm = TpmModel::Floating;
  EmulatedMachine board(config);
  PeiBootConfig base = platformBootConfig(hearthPlatformDescription());
  base.databaseImage[0x10] = 6;  // a format TokenVault halts on
  MachineBoot boot(board, base);
  MachineBootResult result = boot.run();
  ASSERT_FALSE(result.completed());
  EXPECT_TRUE(board.reportText().empty());
  // The boot stopped before anything reached the channel, as the check above shows, so the text
  // read next comes from this call alone.
  HearthReportWrite(boot.pei().foundation().services());
  PeiReportData report = readReport(board.reportText());
  EXPECT_EQ(report.hobList, boot.pei().foundation().hobListBytes());
  ASSERT_TRUE(report.ppis.has_value());
  EXPECT_EQ(report.ppis->size(), 1u) << "the variable service alone";
  EXPECT_FALSE(report.database.has_value());
  EXPECT_FALSE(report.smramMap.has_value());
  ASSERT_EQ(report.tpmTokens.size(), 3u);
  // A token that cannot be looked up is still listed, without a value. The count stays at three,
  // and the missing database becomes an empty string in the JSON.
  for (const ReportToken &token : report.tpmTokens) EXPECT_FALSE(token.value.has_value()) << token.number;
  EXPECT_EQ(peiStateJson(report, base.databaseImage, base.vpdRegion)["database"], "");
}

}  // namespace
}  // namespace hearth::cli
