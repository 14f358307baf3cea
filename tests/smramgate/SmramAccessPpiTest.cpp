// The SMM access PPI as SmramGate installs it: open, close and lock against the host bridge's read-back, and
// the SMRAM map from the recorded states and the registers as they read now.
#include <gtest/gtest.h>

#include "SmramTestSupport.h"

namespace hearth::test {
namespace {

// Runs SmramGate on a simulated Q35 machine and calls the PPI it installs, checking the returned
// status, the recorded LockState and OpenState, and the register traffic. start() builds a bench,
// runs the module, locates the PPI and empties the access log, so a trace begins with the test's
// own calls. Tests go round the module through hostBridge() to change registers or their write
// masks. map() itself reads registers and adds to the log, so a trace must be taken before it or
// after another clearAccesses().
class SmramAccessPpiTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // A failed ASSERT returns from start() alone. When SetUp() made the call, gtest then skips the
  // test body too.
  void start(const SmramCase &c) {
    bench = smramBench(c);
    ModuleRun run = bench->run("SmramGate");
    ASSERT_FALSE(run.halt) << run.halt->expression;
    ppi = bench->locate<EFI_PEI_MM_ACCESS_PPI>(guidOf(kMmAccessGuid));
    ASSERT_NE(ppi, nullptr);
    bench->machine().clearAccesses();
  }

  // Any letter other than O and C locks; the tests write it as 'L'.
  EFI_STATUS call(char operation, UINTN index = 0) {
    switch (operation) {
      case 'O':
        return ppi->Open(nullptr, ppi, index);
      case 'C':
        return ppi->Close(nullptr, ppi, index);
      default:
        return ppi->Lock(nullptr, ppi, index);
    }
  }

  std::vector<EFI_SMRAM_DESCRIPTOR> map() {
    std::vector<EFI_SMRAM_DESCRIPTOR> descriptors(2);
    // Two descriptors of 32 bytes. GetCapabilities takes the size in and out, so it is set again
    // for each call.
    UINTN size = 64;
    EXPECT_EQ(ppi->GetCapabilities(nullptr, ppi, &size, descriptors.data()), EFI_SUCCESS);
    return descriptors;
  }

  std::vector<std::string> trace() { return registerTrace(bench->machine().accesses()); }

  Q35HostBridge &hostBridge() { return *bench->board().q35(); }

  std::unique_ptr<ModuleBench> bench;
  EFI_PEI_MM_ACCESS_PPI *ppi = nullptr;
};

TEST_F(SmramAccessPpiTest, SequencesOfOpenCloseAndLock) {
  struct Step {
    char operation;
    EFI_STATUS status;
    bool lock, open;
    // RegionState adds 1 for open, 2 for closed, 4 for locked, 8 for cacheable and 0x10 for
    // allocated. The first page is allocated, so closed reads 0x1A there and 0x0A in the rest;
    // locking adds 4, giving 0x1E and 0x0E.
    uint64_t state0, state1;  // the map's region states afterwards
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"open, close", {{'O', EFI_SUCCESS, false, true, 0x19, 0x09}, {'C', EFI_SUCCESS, false, false, 0x1A, 0x0A}}},
      {"lock while open is refused",
       {{'O', EFI_SUCCESS, false, true, 0x19, 0x09}, {'L', EFI_DEVICE_ERROR, false, true, 0x19, 0x09}}},
      {"close, lock", {{'C', EFI_SUCCESS, false, false, 0x1A, 0x0A}, {'L', EFI_SUCCESS, true, false, 0x1E, 0x0E}}},
      // The locked device keeps TSEG enabled, so the read-back after Open shows it still closed.
      {"lock, open",
       {{'L', EFI_SUCCESS, true, false, 0x1E, 0x0E},
        {'O', EFI_DEVICE_ERROR, true, false, 0x1E, 0x0E},
        {'C', EFI_SUCCESS, true, false, 0x1E, 0x0E}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A lock outlasts the steps that follow it, so each case needs a new machine.
    start({});
    for (const Step &step : c.steps) {
      SCOPED_TRACE(std::string(1, step.operation));
      EXPECT_EQ(call(step.operation), step.status);
      EXPECT_EQ(ppi->LockState != 0, step.lock);
      EXPECT_EQ(ppi->OpenState != 0, step.open);
      // The map is checked after refused steps too: it must go on agreeing with the recorded
      // states.
      std::vector<EFI_SMRAM_DESCRIPTOR> descriptors = map();
      EXPECT_EQ(descriptors[0].RegionState, step.state0);
      EXPECT_EQ(descriptors[1].RegionState, step.state1);
    }
  }
}

TEST_F(SmramAccessPpiTest, LockClosesThenLocksThenReadsBothStates) {
  EXPECT_EQ(call('L'), EFI_SUCCESS);
  // TSEG is closed from start-up, so the closing write puts back the same 3D. Locking then adds
  // 0x10 to 0A. The last two reads decide the result: 1A shows the lock took, 3D that TSEG is
  // closed.
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "cfg R8 00.0:9E = 3D",
                         "cfg W8 00.0:9E = 3D",
                         "cfg R8 00.0:9D = A",
                         "cfg W8 00.0:9D = 1A",
                         "cfg R8 00.0:9D = 1A",
                         "cfg R8 00.0:9E = 3D",
                     }));
}

TEST_F(SmramAccessPpiTest, LockThatDoesNotLatchFailsOnTheReadBackAndIsRecordedUnlocked) {
  // Mask 0x68 lets a write change bits 3, 5 and 6. Bit 4, the lock, lies outside it, so the 1A
  // written below reads back as 0A.
  hostBridge().setWriteMask8(0x9D, 0x68);  // a device whose D_LCK never takes
  EXPECT_EQ(call('L'), EFI_DEVICE_ERROR);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "cfg R8 00.0:9E = 3D",
                         "cfg W8 00.0:9E = 3D",
                         "cfg R8 00.0:9D = A",
                         "cfg W8 00.0:9D = 1A",
                         "cfg R8 00.0:9D = A",
                         "cfg R8 00.0:9E = 3D",
                     }));
  EXPECT_FALSE(ppi->LockState);
  EXPECT_FALSE(ppi->OpenState);
  std::vector<EFI_SMRAM_DESCRIPTOR> descriptors = map();
  // Closed (2) without locked (4): the record follows the read-back, not the value written.
  EXPECT_EQ(descriptors[0].RegionState, 0x1Au);
  EXPECT_EQ(descriptors[1].RegionState, 0x0Au);
  // Still closed and unlocked as recorded, so SMRAM can be opened again.
  EXPECT_EQ(call('O'), EFI_SUCCESS);
}

TEST_F(SmramAccessPpiTest, RefusedCallsTouchNoRegister) {
  // 2 is the first index past the map. The largest UINTN would slip through a bounds check that
  // adds to the index and wraps.
  for (UINTN index : {UINTN(2), UINTN(3), ~UINTN(0)}) {
    for (char operation : {'O', 'C', 'L'}) {
      EXPECT_EQ(call(operation, index), EFI_INVALID_PARAMETER) << operation << " " << index;
    }
  }
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // trace.
  EXPECT_TRUE(trace().empty()) << trace().front();
  EXPECT_FALSE(ppi->OpenState);
  EXPECT_EQ(hostBridge().peek8(0x9E), 0x3D);
  EXPECT_EQ(call('O', 1), EFI_SUCCESS) << "index 1 names the second descriptor of the same TSEG";
  bench->machine().clearAccesses();
  // The recorded OpenState alone refuses this call, before the close step or any read-back.
  EXPECT_EQ(call('L'), EFI_DEVICE_ERROR);
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(hostBridge().peek8(0x9D), 0x0A);
}

TEST_F(SmramAccessPpiTest, CloseOfATsegLockedOpenFailsOnTheReadBack) {
  // An earlier stage locked the device with TSEG open; nothing can close it now.
  hostBridge().poke8(0x9E, 0x3C);
  // 0x3C is the closed value 0x3D without the enable bit, and 0x1A is 0x0A with the lock bit. The
  // device ignores Close's write, so the read-back still finds TSEG open.
  hostBridge().poke8(0x9D, 0x1A);
  EXPECT_EQ(call('C'), EFI_DEVICE_ERROR);
  // Both flags were false after start(). Close takes both from the read-back even when it fails,
  // so the record now matches the device.
  EXPECT_TRUE(ppi->OpenState);
  EXPECT_TRUE(ppi->LockState);
}

TEST_F(SmramAccessPpiTest, GetCapabilitiesReportsTheWholeMapSize) {
  struct Case {
    UINTN given;
    EFI_STATUS status;
  } cases[] = {{63, EFI_BUFFER_TOO_SMALL}, {64, EFI_SUCCESS}, {100, EFI_SUCCESS}, {0, EFI_BUFFER_TOO_SMALL}};
  for (const Case &c : cases) {
    // Room for four descriptors keeps a write past the second inside the array, where the fill
    // pattern reveals it.
    EFI_SMRAM_DESCRIPTOR descriptors[4];
    std::memset(descriptors, 0xA5, sizeof descriptors);
    UINTN size = c.given;
    EXPECT_EQ(ppi->GetCapabilities(nullptr, ppi, &size, descriptors), c.status) << c.given;
    // The size is set to 64 on success as well, so 100 comes back as 64 and a caller may pass 0 to
    // learn what to allocate.
    EXPECT_EQ(size, 64u) << c.given;
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(descriptors[0].PhysicalStart, 0xA5A5A5A5A5A5A5A5ULL) << "map untouched";
    }
    EXPECT_EQ(descriptors[2].PhysicalStart, 0xA5A5A5A5A5A5A5A5ULL) << "nothing past two descriptors";
  }
}

TEST_F(SmramAccessPpiTest, MapReadsBaseAndSizeAfreshButStatesFromTheRecord) {
  start({MachineType::Q35, 0x00, 0x7F, 16});
  struct Case {
    uint8_t sizeCode;
    // TSEG less its first 4 KiB page: code 0x02 means 2 MiB, so 0x200000 - 0x1000 = 0x1FF000. Code
    // 0x06 names no exact size, so the 16 MiB from token 11 is used, giving 0xFFF000.
    uint64_t freeSize;
  } cases[] = {{0x00, 0x0FF000}, {0x02, 0x1FF000}, {0x04, 0x7FF000}, {0x06, 0xFFF000}};
  // Behind the module's back: TSEG opened and its base register reading with low bits set.
  hostBridge().poke32(0xAC, 0x7F0ABCDE);
  for (const Case &c : cases) {
    // Bit 0 stays clear, so the device has TSEG open while the record still says closed.
    hostBridge().poke8(0x9E, static_cast<uint8_t>(0x38 | c.sizeCode));
    std::vector<EFI_SMRAM_DESCRIPTOR> descriptors = map();
    SCOPED_TRACE(testing::Message() << "size code " << hex(c.sizeCode));
    // The low 20 bits are dropped, taking 0x7F0ABCDE down to its 1 MiB boundary.
    EXPECT_EQ(descriptors[0].PhysicalStart, 0x7F000000u);
    EXPECT_EQ(descriptors[0].CpuStart, 0x7F000000u);
    EXPECT_EQ(descriptors[0].PhysicalSize, 0x1000u);
    EXPECT_EQ(descriptors[1].PhysicalStart, 0x7F001000u);
    EXPECT_EQ(descriptors[1].CpuStart, 0x7F001000u);
    EXPECT_EQ(descriptors[1].PhysicalSize, c.freeSize);
    EXPECT_EQ(descriptors[0].RegionState, 0x1Au) << "still recorded closed";
    EXPECT_EQ(descriptors[1].RegionState, 0x0Au);
  }
  // Only the base and the size code are read; the state registers are not.
  bench->machine().clearAccesses();
  map();
  // 3E is 0x38 with 0x06, left by the last case.
  EXPECT_EQ(trace(), (std::vector<std::string>{"cfg R32 00.0:AC = 7F0ABCDE", "cfg R8 00.0:9E = 3E"}));
}

}  // namespace
}  // namespace hearth::test
