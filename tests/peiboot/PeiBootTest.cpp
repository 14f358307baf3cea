// Whole PEI boots of the Hearth image per machine type and TPM model: the HOBs, PPIs, tokens, chipset registers
// and debug console text a later phase would find.
#include <Guid/SmramReservedPageHob.h>
#include <Guid/TpmInstance.h>
#include <Platform/HearthMemoryMap.h>
#include <Ppi/MmAccess.h>
#include <Ppi/TpmNotice.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "machine/AccessAudit.h"
#include "machine/MachineBoot.h"

namespace hearth::test {
namespace {

const EFI_GUID kMmAccess = EFI_PEI_MM_ACCESS_PPI_GUID;
const EFI_GUID kReservedPage = SMRAM_RESERVED_PAGE_HOB_GUID;
const EFI_GUID kSelectionNotice = TPM_SELECTION_NOTICE_PPI_GUID;
const EFI_GUID kSetupFinished = TPM_SETUP_FINISHED_PPI_GUID;
const EFI_GUID kDiscreteTpm2 = DISCRETE_TPM2_DEVICE_GUID;

// Compares GUIDs as 16 raw bytes, the form in which the result keeps them, so it needs only the
// result and not the boot that made it.
bool hasPpi(const MachineBootResult &result, const EFI_GUID &guid) {
  return std::count(result.pei.ppis.begin(), result.pei.ppis.end(), guidBytes(&guid)) != 0;
}

// Returns copies in the order the boot built the HOBs. Entries that carry no name are passed over
// before `name` is dereferenced.
std::vector<HobEntry> guidHobs(const MachineBootResult &result, const EFI_GUID &guid) {
  std::vector<HobEntry> found;
  for (const HobEntry &hob : result.pei.hobs) {
    if (hob.name && *hob.name == guidBytes(&guid)) found.push_back(hob);
  }
  return found;
}

// The lines appear in this order, with anything (other modules' messages) between them.
void expectInOrder(const std::string &text, const std::vector<std::string> &lines) {
  // The search resumes just past the last match, so one stretch of text cannot satisfy two
  // entries, and a line that appears only before its predecessor counts as missing. A failed
  // ASSERT leaves this helper alone; the calling test goes on.
  size_t at = 0;
  for (const std::string &line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

// What the tokens must hold after a boot with a given TPM model: `interfaceType` is compared with
// token 12 and `idleBypass` with token 2. `detected` selects the device GUID, the PPI and the
// console line.
struct TpmExpectation {
  TpmModel model;
  uint8_t interfaceType, idleBypass;
  bool detected;
};

// In the two CRB rows the interface type is 2 and only the idle bypass value differs; the other
// rows all expect 0xFF there. Floating is the one model that must end undetected.
const TpmExpectation kTpmCases[] = {
    {TpmModel::Floating, 3, 0xFF, false}, {TpmModel::Tis13, 0, 0xFF, true},      {TpmModel::Fifo, 1, 0xFF, true},
    {TpmModel::Crb, 2, 0, true},          {TpmModel::CrbIdleBypass, 2, 1, true},
};

// Shared by the Q35 and PC tests. It calls through the token PPI after the run has ended, so
// `boot` must still be alive. A test may pass its own expectation instead of a table row, as the
// never-granting case does.
void expectTpmOutcome(MachineBoot &boot, const MachineBootResult &result, const TpmExpectation &c) {
  const PCD_ACCESS_PPI *tokens = boot.tokens();
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->ReadUint8(12), c.interfaceType);
  EXPECT_EQ(tokens->ReadUint8(2), c.idleBypass);
  const auto *device = static_cast<const uint8_t *>(tokens->ReadPointer(9));
  EFI_GUID zero{};
  // Token 9 holds a 16-byte GUID: the discrete TPM 2.0 device when one was found, otherwise all
  // zero bytes.
  EXPECT_EQ(std::memcmp(device, c.detected ? &kDiscreteTpm2 : &zero, 16), 0);
  EXPECT_TRUE(hasPpi(result, kSelectionNotice));
  // The selection notice is installed in either case, but the finished notice only when no TPM was
  // detected.
  EXPECT_EQ(hasPpi(result, kSetupFinished), !c.detected);
  expectInOrder(result.pei.console,
                {"TpmScoutEntryPoint\r\n",
                 c.detected ? "TpmScoutEntryPoint: TPM2 detected\r\n" : "TpmScoutEntryPoint: no TPM2 detected\r\n"});
}

TEST(PeiBoot, Q35EndToEndForEachTpmModel) {
  for (const TpmExpectation &c : kTpmCases) {
    SCOPED_TRACE(tpmModelName(c.model));
    MachineConfig config;
    config.tpm = c.model;
    EmulatedMachine board(config);
    MachineBoot boot(board);
    MachineBootResult result = boot.run();
    ASSERT_TRUE(result.completed()) << result.pei.console;
    std::vector<std::string> names;
    for (const ModuleRun &step : result.pei.steps) names.push_back(step.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport",
                                               "EndOfPei"}));
    EXPECT_EQ(result.step("SmramGate")->status, EFI_SUCCESS);

    // 2 GiB below 4 GiB and the platform's 16 MiB of TSEG at its top, closed and unlocked.
    Q35HostBridge &hb = *board.q35();
    // 2 GiB is 0x80000000; less 16 MiB (0x01000000) that leaves 0x7F000000 as the start of TSEG.
    // These registers are read before the Open call further down, which may change the closed
    // state they show.
    EXPECT_EQ(hb.peek32(0xAC), 0x7F000000u);
    EXPECT_EQ(hb.peek8(0x9E), 0x3F);
    EXPECT_EQ(hb.peek8(0x9D), 0x0A);
    EXPECT_EQ(hb.peek16(0xB0), 0x8000);
    EXPECT_EQ(board.pmBlock().decodedBase(), 0x600);
    std::vector<HobEntry> page = guidHobs(result, kReservedPage);
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(page.size(), 1u);
    EFI_SMRAM_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, page[0].data().data(), sizeof descriptor);
    // The reserved page is the first 4 KiB of TSEG. The remainder is the second map entry checked
    // in the console text: it starts at 0x7F001000 and is 0xFFF000 bytes long, and the two sizes
    // add up to 16 MiB.
    EXPECT_EQ(descriptor.PhysicalStart, 0x7F000000u);
    EXPECT_EQ(descriptor.PhysicalSize, 0x1000u);
    // State 0x1A is the 0xA printed for the free remainder plus 0x10, the allocated flag, so no
    // later user takes this page for free SMRAM.
    EXPECT_EQ(descriptor.RegionState, 0x1Au);
    auto *mmAccess = static_cast<EFI_PEI_MM_ACCESS_PPI *>(boot.pei().foundation().locatePpi(guidBytes(&kMmAccess)));
    ASSERT_NE(mmAccess, nullptr);
    EXPECT_EQ(mmAccess->Open(nullptr, mmAccess, 0), EFI_SUCCESS) << "a later module can still open SMRAM";

    expectInOrder(result.pei.console,
                  {"SmramGateEntryPoint: SMRAM map follows, 2 entries\r\n",
                   "            7F001000               FFF000             7F001000                    A\r\n"});
    expectTpmOutcome(boot, result, c);
    // Every configuration access of the whole boot, by every module, in its own window.
    PciWindowAudit audit = PciWindowAudit::of(board.machine().accesses());
    // The streamed text is evaluated only when the expectation fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
    // Without a lower bound the audit would also pass on a record that held no configuration
    // accesses.
    EXPECT_GT(audit.windows(), 20u);
  }
}

TEST(PeiBoot, PcWithoutSmramGateRunsEndToEndOnThePiix4Timer) {
  for (const TpmExpectation &c : kTpmCases) {
    SCOPED_TRACE(tpmModelName(c.model));
    MachineConfig config;
    config.type = MachineType::Pc;
    config.tpm = c.model;
    EmulatedMachine board(config);
    MachineBoot boot(board);
    MachineBootResult result = boot.run();
    ASSERT_TRUE(result.completed()) << result.pei.console;
    // step() gives null for a module that did not run, which is the expected outcome on this
    // machine type. The reserved page HOB and the MM access PPI must be absent with it.
    EXPECT_EQ(result.step("SmramGate"), nullptr);
    EXPECT_EQ(board.pmBlock().decodedBase(), 0xB000);
    EXPECT_TRUE(guidHobs(result, kReservedPage).empty());
    EXPECT_FALSE(hasPpi(result, kMmAccess));
    expectTpmOutcome(boot, result, c);
    PciWindowAudit audit = PciWindowAudit::of(board.machine().accesses());
    EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
  }
}

TEST(PeiBoot, PcCarryingSmramGateStopsAtItsWrongPlatformAssertion) {
  MachineConfig config;
  config.type = MachineType::Pc;
  // Replaces the module list the machine type would otherwise get, to put SmramGate on a host
  // bridge it does not support.
  config.peiModules = std::vector<std::string>{"SmramGate", "TpmScout"};
  EmulatedMachine board(config);
  MachineBootResult result = bootMachine(board);
  EXPECT_FALSE(result.completed());
  const ModuleRun *smram = result.step("SmramGate");
  ASSERT_NE(smram, nullptr);
  // `halt` is set only for a module that stopped at an assertion, so it is checked before its
  // fields are read.
  ASSERT_TRUE(smram->halt);
  // This is the text FALSE expands to, so the expression shows an unconditional ASSERT (FALSE) and
  // not a failed comparison.
  EXPECT_EQ(smram->halt->expression, "((BOOLEAN)(0==1))");
  EXPECT_EQ(smram->halt->file, "SmmAccess/SmramGate.cpp");
  expectInOrder(result.pei.console,
                {"SmramGateEntryPoint: no SMRAM with host bridge DID=0x1237; only DID=0x29C0 (Q35) is supported\r\n",
                 "ASSERT SmmAccess/SmramGate.cpp("});
  EXPECT_EQ(board.i440fx()->peek8(0x72), 0x02) << "the host bridge is untouched";
  EXPECT_TRUE(guidHobs(result, kReservedPage).empty());
}

TEST(PeiBoot, NeverGrantingTpmCostsThreeQuartersOfAVirtualSecondAndStaysInItsWindows) {
  MachineConfig config;
  config.tpm = TpmModel::Fifo;
  config.tpmGrant.afterPolls = TpmGrant::kNever;
  EmulatedMachine board(config);
  Machine &machine = board.machine();
  // Millions of accesses: audited as they stream by instead of recorded.
  PciWindowAudit audit;
  // Recording and observer are both set before the boot is run, so the audit sees the stream from
  // the first module on.
  machine.setRecording(false);
  machine.setObserver([&audit](const Access &access) { audit.observe(access); });
  MachineBoot boot(board);
  MachineBootResult result = boot.run();
  // The observer holds a reference to `audit`, which is declared after `board` and therefore
  // destroyed before it. Detaching it here keeps the machine from calling into a dead object.
  machine.setObserver(nullptr);
  // Must follow the last access and precede the reading of the violations.
  audit.finish();
  ASSERT_TRUE(result.completed()) << result.pei.console;
  EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
  // 750'000'000'000 ps is 0.75 s. Spread over the 25000 polls checked below that is 30
  // microseconds a poll; the upper bound leaves 150 ms for the rest of the boot.
  EXPECT_GT(result.virtualPicoseconds, 750'000'000'000ULL);
  EXPECT_LT(result.virtualPicoseconds, 900'000'000'000ULL);
  EXPECT_EQ(board.tpmArbiter()->pollsSinceRequest(0), 25000u);
  // The interface type is still recorded as FIFO (1) although the chip never grants access: only
  // detection fails, so the device GUID stays zero and the finished notice appears.
  expectTpmOutcome(boot, result, {TpmModel::Fifo, 1, 0xFF, false});
}

TEST(PeiBoot, MachineBootModeAndDebugConsoleReachTheBoot) {
  MachineConfig config;
  config.bootMode = 0x11;  // BOOT_ON_S3_RESUME
  config.debugConsole = false;
  config.sev = SevState::Sev;
  config.tpm = TpmModel::Floating;  // no TPM, and no 750 ms of polls for one
  EmulatedMachine board(config);
  MachineBootResult result = bootMachine(board);
  ASSERT_TRUE(result.completed());
  ASSERT_FALSE(result.pei.hobs.empty());
  const HobEntry &handoff = result.pei.hobs.front();
  EXPECT_EQ(handoff.type, EFI_HOB_TYPE_HANDOFF);
  uint32_t bootMode;
  // The handoff HOB begins with an 8-byte generic header and a 4-byte version, which puts the boot
  // mode at offset 12. The copy avoids an unaligned read from the byte vector.
  std::memcpy(&bootMode, handoff.bytes.data() + 12, sizeof bootMode);
  EXPECT_EQ(bootMode, 0x11u);
  EXPECT_EQ(result.pei.console, "");
  // With the console absent nothing is written to its port, unrolled or not.
  for (const Access &access : board.machine().accesses()) {
    bool write = access.kind == AccessKind::PortWrite && access.address == 0x402;
    ASSERT_FALSE(write);
  }
}

TEST(PeiBoot, MemoryEncryptionDecidesHowTheConsoleTextIsWrittenNotWhatItSays) {
  struct Case {
    SevState state;
    bool unrolled;  // SEV without SEV-ES cannot hand string I/O to the hypervisor
  } cases[] = {
      {SevState::NoHypervisor, false}, {SevState::Hypervisor, false}, {SevState::Sev, true}, {SevState::SevEs, false}};
  std::string reference;
  for (const Case &c : cases) {
    SCOPED_TRACE(sevStateName(c.state));
    MachineConfig config;
    config.sev = c.state;
    config.tpm = TpmModel::Floating;
    EmulatedMachine board(config);
    MachineBootResult result = bootMachine(board);
    ASSERT_TRUE(result.completed());
    // The first case supplies the text that the later ones are held to.
    if (reference.empty()) reference = result.pei.console;
    EXPECT_EQ(result.pei.console, reference);
    size_t singles = 0, strings = 0;
    for (const Access &access : board.machine().accesses()) {
      if (access.kind != AccessKind::PortWrite || access.address != 0x402) continue;
      (access.string ? strings : singles) += 1;
    }
    // Unrolled output makes one port write per character, so the count equals the length of the
    // text; with string I/O no single write may remain.
    EXPECT_EQ(singles, c.unrolled ? reference.size() : 0u);
    // Holds both ways: no string write at all under plain SEV, and at least one in every other
    // state.
    EXPECT_EQ(strings == 0, c.unrolled);
  }
}

}  // namespace
}  // namespace hearth::test

namespace hearth::test {
namespace {

// The boot's variables reach the modules through the machine's second flash unit, written and read back by the
// store library, as VARS.fd on QEMU: the variable-backed token 8 reads "Timeout", and the unit holds the store.
TEST(PeiBoot, VariablesAreServedFromTheFlashStore) {
  // In memory order: the first three GUID fields are little-endian, so the leading four bytes read
  // as 0x8BE4DF61.
  const GuidBytes global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  MachineConfig config;
  EmulatedMachine board(config);
  PeiBootConfig base = platformBootConfig(hearthPlatformDescription());
  // The value is the 16-bit number 9, low byte first, as the ReadUint16 below must return it. It
  // has to be in the configuration before MachineBoot is constructed from it.
  base.variables.set(u"Timeout", global, 7, {9, 0});
  MachineBoot boot(board, base);
  MachineBootResult result = boot.run();
  ASSERT_TRUE(result.completed()) << result.pei.console;
  const PCD_ACCESS_PPI *tokens = boot.tokens();
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->ReadUint16(8), 9);
  // Read little-endian, 0x52415648 is the byte sequence 48 56 41 52, the letters of the signature
  // in address order.
  EXPECT_EQ(board.machine().mmioRead(memory_map::kVariableStoreBase, 4), 0x52415648u) << "\"HVAR\"";
}

}  // namespace
}  // namespace hearth::test
