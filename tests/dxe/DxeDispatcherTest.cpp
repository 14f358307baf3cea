// The DXE core's dispatcher on volumes of its own: drivers whose protocols come later run in a later pass,
// BEFORE and AFTER drivers right next to the one they name (and never without it), SOR drivers held until they
// are scheduled, malformed expressions never, and nothing after a driver that halted; then the BDS entry.
#include <Pi/PiDependency.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Foundation/DxeCore.h>
#include <Library/FirmwareVolumeLib.h>
#include <Protocol/Bds.h>
#include "imagetools/FirmwareVolume.h"

namespace hearth::test {
namespace {

const EFI_GUID kFirst = {0xD1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kSecond = {0xD2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
const EFI_GUID kNever = {0xD3, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

using Bytes = std::vector<uint8_t>;

Bytes guidBytes(const EFI_GUID &guid) {
  const auto *at = reinterpret_cast<const uint8_t *>(&guid);
  return Bytes(at, at + sizeof guid);
}
Bytes push(const EFI_GUID &guid) {
  Bytes code = {EFI_DEP_PUSH};
  Bytes bytes = guidBytes(guid);
  code.insert(code.end(), bytes.begin(), bytes.end());
  return code;
}
Bytes cat(std::vector<Bytes> parts) {
  Bytes code;
  for (const Bytes &part : parts) code.insert(code.end(), part.begin(), part.end());
  return code;
}
Bytes next(uint8_t opcode, const std::string &name) {
  return cat(
      {{opcode}, guidBytes(*reinterpret_cast<const EFI_GUID *>(fv::derivedFileName(name).data())), {EFI_DEP_END}});
}

// A driver: its name, its expression (none when empty), what it installs (the test itself as the interface, unless
// one is given), whether it halts.
struct Driver {
  std::string name;
  Bytes depex;
  const EFI_GUID *installs = nullptr;
  bool halts = false;
  void *interface = nullptr;
};

class DxeDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    region.reset(new uint8_t[kRegionBytes]);
    DXE_CORE_BINDING binding{};
    core = DxeCoreInitialize(region.get(), kRegionBytes, &binding);
    ASSERT_NE(core, nullptr);
  }
  void load(const std::vector<Driver> &list) {
    drivers = list;
    std::vector<fv::File> files;
    for (const Driver &driver : drivers) {
      fv::File file{fv::derivedFileName(driver.name), fv::kFileTypeDriver, {}};
      if (!driver.depex.empty()) file.sections.push_back({EFI_SECTION_DXE_DEPEX, driver.depex});
      file.sections.push_back(fv::userInterfaceSection(driver.name));
      files.push_back(std::move(file));
    }
    files.push_back({fv::derivedFileName("Peim"), fv::kFileTypePeim, {fv::userInterfaceSection("Peim")}});
    volume = fv::buildVolume(files);
    DxeCoreDispatcherInitialize(&dispatcher, volume.data());
  }
  EFI_STATUS dispatch() {
    const DXE_CORE_DRIVER_SERVICES services = {this, &DxeDispatcherTest::start};
    return DxeCoreDispatch(core, &dispatcher, &services);
  }
  static UINTN start(VOID *context, EFI_PEI_FILE_HANDLE file) {
    auto *self = static_cast<DxeDispatcherTest *>(context);
    VOID *data = nullptr;
    UINTN size = 0;
    std::string name;
    EXPECT_EQ(FvFindSection(file, EFI_SECTION_USER_INTERFACE, &data, &size), EFI_SUCCESS);
    for (UINTN at = 0; at + 1 < size && static_cast<const char *>(data)[at] != 0; at += 2)
      name.push_back(static_cast<const char *>(data)[at]);
    self->ran.push_back(name);
    for (const Driver &driver : self->drivers) {
      if (driver.name != name) continue;
      if (driver.installs != nullptr) {
        EFI_HANDLE handle = nullptr;
        EXPECT_EQ(DxeCoreInstallProtocol(self->core, &handle, driver.installs,
                                         driver.interface != nullptr ? driver.interface : self),
                  EFI_SUCCESS);
      }
      if (driver.halts) return DXE_CORE_DRIVER_HALTED;
    }
    return DXE_CORE_DRIVER_RETURNED;
  }

  static constexpr size_t kRegionBytes = 1u << 20;
  std::unique_ptr<uint8_t[]> region;
  DXE_CORE_INSTANCE *core = nullptr;
  std::vector<Driver> drivers;
  Bytes volume;
  DXE_CORE_DISPATCHER dispatcher;
  std::vector<std::string> ran;
};

TEST_F(DxeDispatcherTest, EachVolumeRunsInItsOrder) {
  struct Case {
    const char *name;
    std::vector<Driver> drivers;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"in file order without expressions", {{"A", {}}, {"B", {}}, {"C", {}}}, {"A", "B", "C"}},
      {"a protocol that comes later, a later pass",
       {{"A", cat({push(kFirst), push(kSecond), {EFI_DEP_AND, EFI_DEP_END}})},
        {"B", cat({push(kFirst), {EFI_DEP_END}}), &kSecond},
        {"C", {}, &kFirst}},
       {"C", "B", "A"}},
      {"after and before their driver",
       {{"Late", next(EFI_DEP_AFTER, "Main")},
        {"Early", next(EFI_DEP_BEFORE, "Main")},
        {"Other", {}},
        {"Main", cat({push(kFirst), {EFI_DEP_END}})},
        {"First", {}, &kFirst}},
       {"Other", "First", "Early", "Main", "Late"}},
      {"a chain of AFTERs, and one whose driver never runs",
       {{"Third", next(EFI_DEP_AFTER, "Second")},
        {"Second", next(EFI_DEP_AFTER, "Main")},
        {"Orphan", next(EFI_DEP_AFTER, "Missing")},
        {"Main", {}}},
       {"Main", "Second", "Third"}},
      {"drivers naming each other never run", {{"X", next(EFI_DEP_AFTER, "Y")}, {"Y", next(EFI_DEP_BEFORE, "X")}}, {}},
      {"malformed, false and held never run",
       {{"Broken", {EFI_DEP_AND, EFI_DEP_END}},
        {"Cut", {EFI_DEP_PUSH, 1, 2}},
        {"False", cat({push(kNever), {EFI_DEP_END}})},
        {"Held", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}},
        {"Fine", {EFI_DEP_TRUE, EFI_DEP_END}}},
       {"Fine"}},
      {"nothing after a halt",
       {{"A", {}}, {"B", {}, nullptr, true}, {"C", next(EFI_DEP_AFTER, "B")}, {"D", {}}},
       {"A", "B"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ran.clear();
    load(c.drivers);
    dispatch();
    EXPECT_EQ(ran, c.order);
  }
}

// Schedule() lifts the hold of an SOR driver, and the next dispatch runs it; it refuses a driver that is not held.
TEST_F(DxeDispatcherTest, ASorDriverWaitsForSchedule) {
  load({{"Held", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}}, {"Plain", {}}});
  EXPECT_EQ(dispatch(), EFI_SUCCESS);
  EXPECT_EQ(ran, std::vector<std::string>{"Plain"});
  EXPECT_EQ(dispatch(), EFI_NOT_FOUND);
  EFI_GUID plain, held, missing;
  std::memcpy(&plain, fv::derivedFileName("Plain").data(), sizeof plain);
  std::memcpy(&held, fv::derivedFileName("Held").data(), sizeof held);
  std::memcpy(&missing, fv::derivedFileName("Missing").data(), sizeof missing);
  EXPECT_EQ(DxeCoreSchedule(&dispatcher, &plain), EFI_NOT_FOUND);
  EXPECT_EQ(DxeCoreSchedule(&dispatcher, &missing), EFI_NOT_FOUND);
  EXPECT_EQ(DxeCoreSchedule(&dispatcher, &held), EFI_SUCCESS);
  EXPECT_EQ(dispatch(), EFI_SUCCESS);
  EXPECT_EQ(ran, (std::vector<std::string>{"Plain", "Held"}));
}

// The boot manager's driver installs the BDS protocol; its entry runs once the dispatch is over, after drivers of
// later passes too. Without one the core says so, and has run nothing more.
std::vector<std::string> *gRan;
VOID EFIAPI bdsEntry(EFI_BDS_ARCH_PROTOCOL *) { gRan->push_back("BDS entry"); }

TEST_F(DxeDispatcherTest, TheBdsEntryRunsOnceTheDispatchIsOver) {
  static const EFI_GUID bdsGuid = EFI_BDS_ARCH_PROTOCOL_GUID;
  EFI_BDS_ARCH_PROTOCOL bds = {bdsEntry};
  gRan = &ran;
  load({{"Later", cat({push(kFirst), {EFI_DEP_END}})}, {"Other", {}}});
  dispatch();
  EXPECT_EQ(DxeCoreEnterBds(core), EFI_NOT_FOUND);
  EXPECT_EQ(ran, (std::vector<std::string>{"Other"}));

  SetUp();
  ran.clear();
  load({{"Later", cat({push(kFirst), {EFI_DEP_END}})},
        {"BootManager", {}, &bdsGuid, false, &bds},
        {"Provider", {}, &kFirst}});
  dispatch();
  EXPECT_EQ(ran, (std::vector<std::string>{"BootManager", "Provider", "Later"}));
  EXPECT_EQ(DxeCoreEnterBds(core), EFI_SUCCESS);
  EXPECT_EQ(ran, (std::vector<std::string>{"BootManager", "Provider", "Later", "BDS entry"}));
}

}  // namespace
}  // namespace hearth::test
