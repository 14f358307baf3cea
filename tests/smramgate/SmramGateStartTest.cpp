// SmramGate start-up: host bridge programming from the CMOS and token 11, the map print, the reserved-page
// HOB, the PPI, and the stops that must come before any register is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "SmramTestSupport.h"
#include "machine/AccessAudit.h"

namespace hearth::test {
namespace {

// Boots SmramGate on simulated machines and checks what it leaves behind: register writes, console
// text, the reserved-page HOB, the PPI and the returned status. A test sets the CMOS bytes, token
// 11 or registers first, then runs the module once and inspects the bench. The order under test is
// platform check, CMOS read, stolen-memory writes, token read, TSEG base, control registers, map,
// HOB and PPI. The failure tests stop that chain at different points and check that the later
// steps left no trace.
TEST(SmramGateStart, TwoGibibytesAndEightMebibytesOfTseg) {
  auto bench = smramBench({});
  // CMOS 0x35 and 0x34 give 0x7F00 units of 64 KiB above 16 MiB: 0x7F000000 + 0x01000000 =
  // 0x80000000, the top of low RAM. Register B0 takes its upper 16 bits, A4 and A8 the whole
  // address, and AC that address less 8 MiB, 0x7F800000. The first read of 9E serves both the
  // SMRAM check and the later write, which turns 38 into 3D. The reads after the control writes
  // are the read-back and then the map.
  ModuleRun run = bench->run("SmramGate");
  ASSERT_FALSE(run.halt) << run.halt->expression;
  EXPECT_EQ(run.status, EFI_SUCCESS);

  // Each register once, of its width, in program order.
  EXPECT_EQ(registerTrace(bench->machine().accesses()), (std::vector<std::string>{
                                                            "cfg R16 00.0:02 = 29C0",
                                                            "cfg R8 00.0:9E = 38",
                                                            "io W8 70 = 34",
                                                            "io R8 71 = 0",
                                                            "io W8 70 = 35",
                                                            "io R8 71 = 7F",
                                                            "cfg W16 00.0:52 = 2",
                                                            "cfg W16 00.0:B0 = 8000",
                                                            "cfg W32 00.0:A4 = 80000000",
                                                            "cfg W32 00.0:A8 = 80000000",
                                                            "cfg W32 00.0:AC = 7F800000",
                                                            "cfg W8 00.0:9E = 3D",
                                                            "cfg R8 00.0:9D = 2",
                                                            "cfg W8 00.0:9D = A",
                                                            "cfg R8 00.0:9D = A",
                                                            "cfg R8 00.0:9E = 3D",
                                                            "cfg R32 00.0:AC = 7F800000",
                                                            "cfg R8 00.0:9E = 3D",
                                                        }));
  PciWindowAudit audit = PciWindowAudit::of(bench->machine().accesses());
  EXPECT_TRUE(audit.violations().empty()) << audit.violations().front();
  // One read of the token serves the base, the size code and the map.
  EXPECT_EQ(bench->tokens().log(), std::vector<std::string>{"ReadUint16(11)"});

  EXPECT_EQ(bench->console(),
            "SmramGateEntryPoint: SMRAM map follows, 2 entries\r\n"
            "   PhysicalStart(0x)     PhysicalSize(0x)         CpuStart(0x)      RegionState(0x)\r\n"
            "            7F800000                 1000             7F800000                   1A\r\n"
            "            7F801000               7FF000             7F801000                    A\r\n");

  std::vector<HobEntry> hobs = guidHobs(bench->pei(), kReservedPageHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_GUID_EXTENSION);
  // 8 bytes of HOB header, 16 of GUID and the 32-byte descriptor.
  EXPECT_EQ(hobs[0].length, 56);
  EFI_SMRAM_DESCRIPTOR page;
  ASSERT_EQ(hobs[0].data().size(), sizeof page);
  std::memcpy(&page, hobs[0].data().data(), sizeof page);
  EXPECT_EQ(page.PhysicalStart, 0x7F800000u);
  EXPECT_EQ(page.CpuStart, 0x7F800000u);
  EXPECT_EQ(page.PhysicalSize, 0x1000u);
  // The HOB describes the map's first entry: allocated, cacheable and closed.
  EXPECT_EQ(page.RegionState, 0x1Au);

  auto *ppi = bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid));
  ASSERT_NE(ppi, nullptr);
  // The flags come from the read-back: 0A has no lock bit, and 3D has the enable bit that closes
  // TSEG.
  EXPECT_FALSE(ppi->LockState);
  EXPECT_FALSE(ppi->OpenState);
}

TEST(SmramGateStart, TsegSizeAndPlacementFollowTheCmosAndTheToken) {
  struct Case {
    SmramCase setup;
    // The top of low RAM shifted right by 16, so 0x21000000 gives 0x2100.
    uint16_t lowUsableTop;
    uint32_t stolenBase, tsegBase;
    // 0x38 as found, the enable bit 0x01, and a size code: 0x00 for 1 MiB, 0x02 for 2 MiB, 0x04
    // for 8 MiB and 0x06 for other sizes. 3 MiB and 16 MiB therefore both give 0x3F.
    uint8_t extSmram;
    // The TSEG size less the reserved 4 KiB page. For 3 MiB that is 0x300000 - 0x1000 = 0x2FF000,
    // which the size code alone could not tell.
    uint64_t freeSize;
  } cases[] = {
      {{MachineType::Q35, 0x00, 0x00, 8}, 0x0100, 0x01000000, 0x00800000, 0x3D, 0x7FF000},
      {{MachineType::Q35, 0x00, 0x7F, 16}, 0x8000, 0x80000000, 0x7F000000, 0x3F, 0xFFF000},
      {{MachineType::Q35, 0x00, 0x7F, 1}, 0x8000, 0x80000000, 0x7FF00000, 0x39, 0x0FF000},
      {{MachineType::Q35, 0x00, 0x7F, 2}, 0x8000, 0x80000000, 0x7FE00000, 0x3B, 0x1FF000},
      {{MachineType::Q35, 0x00, 0x20, 3}, 0x2100, 0x21000000, 0x20D00000, 0x3F, 0x2FF000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "CMOS 0x35 " << hex(c.setup.cmos35) << ", token 11 = " << c.setup.tsegMegabytes);
    auto bench = smramBench(c.setup);
    ModuleRun run = bench->run("SmramGate");
    ASSERT_FALSE(run.halt) << run.halt->expression;
    Q35HostBridge &hb = *bench->board().q35();
    EXPECT_EQ(hb.peek16(0x52), 0x0002);
    EXPECT_EQ(hb.peek16(0xB0), c.lowUsableTop);
    EXPECT_EQ(hb.peek32(0xA4), c.stolenBase);
    EXPECT_EQ(hb.peek32(0xA8), c.stolenBase);
    // The stolen base less the token's MiB: 0x21000000 - 0x00300000 = 0x20D00000 in the last case.
    EXPECT_EQ(hb.peek32(0xAC), c.tsegBase);
    EXPECT_EQ(hb.peek8(0x9E), c.extSmram);
    EXPECT_EQ(hb.peek8(0x9D), 0x0A);
    EFI_SMRAM_DESCRIPTOR map[2];
    UINTN size = sizeof map;
    auto *ppi = bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid));
    ASSERT_EQ(ppi->GetCapabilities(nullptr, ppi, &size, map), EFI_SUCCESS);
    // Ties the map to the registers: a wrong base or size code would show here as well as in the
    // peeks above.
    EXPECT_EQ(map[0].PhysicalStart, c.tsegBase);
    EXPECT_EQ(map[1].PhysicalSize, c.freeSize);
  }
}

TEST(SmramGateStart, AnAlreadyLockedDeviceKeepsItsStateAndIsRecordedLocked) {
  auto bench = smramBench({});
  Q35HostBridge &hb = *bench->board().q35();
  hb.poke8(0x9D, 0x1A);
  hb.poke8(0x9E, 0x3F);
  hb.poke32(0xAC, 0x7F000000);
  // Must come before the run. 16 MiB matches the registers set above: the extended size code in
  // 0x3F, and a base of 2 GiB - 16 MiB = 0x7F000000.
  bench->tokens().define16(kTokenTsegMegabytes, 16);
  ModuleRun run = bench->run("SmramGate");
  ASSERT_FALSE(run.halt) << run.halt->expression;
  auto *ppi = bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid));
  // Lock() was not called: the module learns of the lock from its read-back of 0x9D.
  EXPECT_TRUE(ppi->LockState);
  EXPECT_FALSE(ppi->OpenState);
  EXPECT_EQ(hb.peek8(0x9D), 0x1A) << "the lock bit cannot be written back to 0";
  EFI_SMRAM_DESCRIPTOR page;
  std::memcpy(&page, guidHobs(bench->pei(), kReservedPageHobGuid).at(0).data().data(), sizeof page);
  // 0x1A with the locked bit 4 added. The HOB is built after the read-back, so it carries the lock
  // too.
  EXPECT_EQ(page.RegionState, 0x1Eu);
}

TEST(SmramGateStart, ALockedDeviceStillTakesTheTsegBaseAndTheMapFollowsIt) {
  // An earlier stage locked a 16 MiB TSEG at 2 GiB - 32 MiB; token 11 asks for 8 MiB at 2 GiB - 8 MiB.
  auto bench = smramBench({});
  Q35HostBridge &hb = *bench->board().q35();
  hb.poke8(0x9D, 0x1A);
  hb.poke8(0x9E, 0x3F);
  // Differs from the base the module works out, so the check of 0xAC after the run shows whether
  // its write took effect.
  hb.poke32(0xAC, 0x7E000000);
  ModuleRun run = bench->run("SmramGate");
  ASSERT_FALSE(run.halt) << run.halt->expression;
  EXPECT_EQ(hb.peek32(0xAC), 0x7F800000u) << "the lock does not cover the TSEG base";
  EXPECT_EQ(hb.peek8(0x9E), 0x3F) << "but it keeps the extended size code and TSEG closed";
  EXPECT_EQ(hb.peek8(0x9D), 0x1A);
  auto *ppi = bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid));
  ASSERT_NE(ppi, nullptr);
  EXPECT_TRUE(ppi->LockState);
  EXPECT_FALSE(ppi->OpenState);
  EFI_SMRAM_DESCRIPTOR map[2];
  UINTN size = sizeof map;
  ASSERT_EQ(ppi->GetCapabilities(nullptr, ppi, &size, map), EFI_SUCCESS);
  EXPECT_EQ(map[0].PhysicalStart, 0x7F800000u);
  // Closed and locked, as read back from a device whose control registers kept their earlier
  // values.
  EXPECT_EQ(map[0].RegionState, 0x1Eu);
  EXPECT_EQ(map[1].PhysicalStart, 0x7F801000u);
  // For the extended code the map takes the module's own count, not the device's 16 MiB.
  EXPECT_EQ(map[1].PhysicalSize, 0x7FF000u);
  // The device still decodes 16 MiB, while the map above covers 8 MiB: its 0x7FF000 bytes and the
  // 4 KiB page before them.
  EXPECT_EQ(hb.tsegBytes(), 16ULL << 20);
  EFI_SMRAM_DESCRIPTOR page;
  std::memcpy(&page, guidHobs(bench->pei(), kReservedPageHobGuid).at(0).data().data(), sizeof page);
  EXPECT_EQ(page.PhysicalStart, 0x7F800000u);
  EXPECT_EQ(page.RegionState, 0x1Eu);
}

// Both controls are read, changed and written. In 0x9E the low three bits are replaced: 0x3E loses
// 0x06 and gains 0x05, giving 0x3D. In 0x9D bit 3 is set and the other bits stay as found, so 0x62
// becomes 0x6A and 0x0A stays the same.
TEST(SmramGateStart, TheControlWritesKeepTheBitsTheyDoNotOwn) {
  struct Case {
    uint8_t extSmram, smram;                // as found
    uint8_t extSmramWritten, smramWritten;  // as written
  } cases[] = {
      {0xF8, 0x62, 0xFD, 0x6A},  // H_SMRAME and E_SMERR kept; D_OPEN and D_CLS kept
      {0xB8, 0x22, 0xBD, 0x2A},
      {0x78, 0x0A, 0x7D, 0x0A},
      {0x3E, 0x02, 0x3D, 0x0A},  // the old size code and enable bit replaced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "0x9E " << hex(c.extSmram) << ", 0x9D " << hex(c.smram));
    auto bench = smramBench({});
    bench->board().q35()->poke8(0x9E, c.extSmram);
    bench->board().q35()->poke8(0x9D, c.smram);
    // The pokes must precede the run, since the module bases its writes on the values it finds.
    ASSERT_FALSE(bench->run("SmramGate").halt);
    std::vector<std::string> controls;
    // The trace shows the value written; a peek afterwards would show what the device made of it.
    for (const std::string &line : registerTrace(bench->machine().accesses())) {
      if (line.find(":9D") != std::string::npos || line.find(":9E") != std::string::npos) controls.push_back(line);
    }
    auto line = [](const char *access, uint8_t value) {
      char text[32];
      std::snprintf(text, sizeof text, "cfg %s = %X", access, value);
      return std::string(text);
    };
    // Guards the indexing below. More lines follow the first four, from the read-back and the map.
    ASSERT_GE(controls.size(), 4u);
    EXPECT_EQ(controls[0], line("R8 00.0:9E", c.extSmram));
    EXPECT_EQ(controls[1], line("W8 00.0:9E", c.extSmramWritten));
    EXPECT_EQ(controls[2], line("R8 00.0:9D", c.smram));
    EXPECT_EQ(controls[3], line("W8 00.0:9D", c.smramWritten));
  }
}

TEST(SmramGateStart, WrongPlatformStopsBeforeAnyRegisterWrite) {
  struct Case {
    const char *what;
    MachineType type;
    bool clearSmramBits;
    const char *message;
  } cases[] = {
      {"i440FX host bridge", MachineType::Pc, false,
       "SmramGateEntryPoint: no SMRAM with host bridge DID=0x1237; only DID=0x29C0 (Q35) is supported\r\n"},
      {"Q35 without SMRAM", MachineType::Q35, true, "SmramGateEntryPoint: this Q35 implementation lacks SMRAM\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Only the machine type is set; the other members keep their defaults, so the platform is the
    // one reason to stop.
    auto bench = smramBench({c.type});
    // The default 0x38 passes the module's SMRAM check and 0 fails it. The register belongs to the
    // Q35 bridge, so the i440FX case leaves it alone.
    if (c.clearSmramBits) bench->board().q35()->poke8(0x9E, 0x00);
    ModuleRun run = bench->run("SmramGate");
    ASSERT_TRUE(run.halt);
    EXPECT_EQ(run.halt->expression, "((BOOLEAN)(0==1))");
    EXPECT_EQ(run.halt->file, "SmmAccess/SmramGate.cpp");
    // The line number comes from the halt itself, so edits that move the assertion in the module
    // do not break this test.
    EXPECT_EQ(bench->console(), std::string(c.message) + "ASSERT SmmAccess/SmramGate.cpp(" +
                                    std::to_string(run.halt->line) + "): ((BOOLEAN)(0==1))\r\n");
    EXPECT_TRUE(configWrites(registerTrace(bench->machine().accesses())).empty());
    // The token is read only after the platform check and the CMOS, so an early stop leaves the
    // token log empty.
    EXPECT_TRUE(bench->tokens().log().empty());
    EXPECT_TRUE(bench->installedGuids().size() == 1) << "only the scripted PCD_ACCESS_PPI";
  }
}

// Three guards in turn. CMOS 0x0001 gives 0x01010000, which leaves 0x10000 over a 1 MiB boundary.
// CMOS 0xFF00 gives exactly 0x100000000, 4 GiB. Token 11 must then lie between 1 and the MiB of
// low RAM: 16 for CMOS 0x0000, 2048 for 0x7F00, so 17 and 2049 are each one too many.
TEST(SmramGateStart, CmosAndTokenValuesThatWouldWrapStopBeforeTheirRegisterWrites) {
  struct Case {
    SmramCase setup;
    const char *expression;
    // 4 stands for the writes to 52, B0, A4 and A8, which need only the CMOS. The first two guards
    // run before them, the token's guard after.
    size_t writesBefore;  // configuration writes made before the stop
  } cases[] = {
      // 64 KiB units that do not end on a 1 MiB boundary.
      {{MachineType::Q35, 0x01, 0x00, 8}, "(TopOfLowRam & (0x00100000 - 1)) == 0", 0},
      // 0xFF00 units and more put the top of low RAM at or above 4 GiB: it would wrap in 32 bits.
      {{MachineType::Q35, 0x00, 0xFF, 8}, "TopOfLowRam64 < BASE_4GB", 0},
      {{MachineType::Q35, 0xF0, 0xFF, 8}, "TopOfLowRam64 < BASE_4GB", 0},
      // TSEG of 0 MiB would wrap the map's second size, one a MiB larger than low RAM the base. The stolen-memory
      // writes come first.
      {{MachineType::Q35, 0x00, 0x7F, 0}, "0 < SmramTsegMegabytes && SmramTsegMegabytes <= (TopOfLowRam >> 20)", 4},
      {{MachineType::Q35, 0x00, 0x00, 17}, "0 < SmramTsegMegabytes && SmramTsegMegabytes <= (TopOfLowRam >> 20)", 4},
      {{MachineType::Q35, 0x00, 0x7F, 2049}, "0 < SmramTsegMegabytes && SmramTsegMegabytes <= (TopOfLowRam >> 20)", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expression);
    auto bench = smramBench(c.setup);
    ModuleRun run = bench->run("SmramGate");
    ASSERT_TRUE(run.halt);
    EXPECT_EQ(run.halt->expression, c.expression);
    std::vector<std::string> writes = configWrites(registerTrace(bench->machine().accesses()));
    EXPECT_EQ(writes.size(), c.writesBefore);
    // The TSEG base must not be among the writes made, since a wrapped value would put TSEG at a
    // wrong address.
    for (const std::string &write : writes) EXPECT_EQ(write.find(":AC"), std::string::npos) << write;
  }
  // The largest TSEG that fits is all of low RAM: it starts at 0, and nothing wraps.
  const struct {
    uint8_t cmos35;
    uint16_t megabytes;
  } edges[] = {{0x00, 16}, {0x7F, 2048}};
  // 16 MiB of low RAM less 16 MiB, and 2048 less 2048, both give base 0. The upper bound is
  // inclusive.
  for (const auto &edge : edges) {
    SCOPED_TRACE(testing::Message() << "token 11 = " << edge.megabytes);
    auto bench = smramBench({MachineType::Q35, 0x00, edge.cmos35, edge.megabytes});
    EXPECT_FALSE(bench->run("SmramGate").halt);
    EXPECT_EQ(bench->board().q35()->peek32(0xAC), 0x00000000u);
    // Neither size has a code of its own, so both take the extended one.
    EXPECT_EQ(bench->board().q35()->peek8(0x9E) & 0x06, 0x06);
  }
}

TEST(SmramGateStart, MissingDatabaseStopsAfterTheStolenMemoryAndBeforeTheTsegBase) {
  MachineConfig config;
  config.type = MachineType::Q35;
  // Built directly, not through smramBench(), so that the token database can be left out. The CMOS
  // bytes have to be set by hand for the same 2 GiB layout.
  ModuleBench bench(config, false);
  bench.board().cmos().setByte(0x34, 0x00);
  bench.board().cmos().setByte(0x35, 0x7F);
  ModuleRun run = bench.run("SmramGate");
  ASSERT_TRUE(run.halt);
  // The stop comes from the PCD library, whose lookup fails with Not Found, and not from a check
  // in SmramGate.
  EXPECT_EQ(run.halt->file, "Library/PeiPcdLib/PeiPcdLib.cpp");
  EXPECT_EQ(run.halt->expression, "!EFI_ERROR (Status)");
  EXPECT_EQ(bench.console(), "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT Library/PeiPcdLib/PeiPcdLib.cpp(" +
                                 std::to_string(run.halt->line) + "): !EFI_ERROR (Status)\r\n");
  // The four stolen-memory writes are there and AC is not, which places the token read between
  // them.
  EXPECT_EQ(configWrites(registerTrace(bench.machine().accesses())),
            (std::vector<std::string>{"cfg W16 00.0:52 = 2", "cfg W16 00.0:B0 = 8000", "cfg W32 00.0:A4 = 80000000",
                                      "cfg W32 00.0:A8 = 80000000"}));
}

TEST(SmramGateStart, RefusedHobStopsAndWithTheHaltReleasedReturnsOutOfResourcesWithoutThePpi) {
  auto bench = smramBench({});
  bench->pei().armFault({PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES});
  // Release lets the module run on past the failed assertion, so its own error return can be
  // tested too.
  ModuleRun run = bench->run("SmramGate", HaltPolicy::Release);
  ASSERT_TRUE(run.halt);
  EXPECT_EQ(run.halt->expression, "Hob != ((void *) 0)");
  EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
  // The HOB comes before the PPI, so a failure there must leave nothing installed for others to
  // find.
  EXPECT_EQ(bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid)), nullptr);
  EXPECT_EQ(bench->board().q35()->peek32(0xAC), 0x7F800000u) << "the registers are already programmed";
}

TEST(SmramGateStart, InstallFailureIsReturnedAndTheHobStays) {
  auto bench = smramBench({});
  // Armed before the run, because the module installs its PPI during start-up.
  bench->pei().armFault({PeiService::InstallPpi, 1, EFI_OUT_OF_RESOURCES});
  ModuleRun run = bench->run("SmramGate");
  // Unlike a refused HOB, a failed install does not assert; the status goes back to the caller.
  ASSERT_FALSE(run.halt);
  EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
  // The HOB was created before the install was tried, and the failure does not undo it.
  EXPECT_EQ(guidHobs(bench->pei(), kReservedPageHobGuid).size(), 1u);
}

}  // namespace
}  // namespace hearth::test
