// The core's dispatcher: PEIMs in volume and file order, dispatch notifications right after the module whose PPI
// calls for them, a volume added by a module dispatched too, nothing after a halt, and PEIMs whose dependency
// expressions hold only later dispatched in a later pass (or never).
#include <Pi/PiDependency.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"
#include "pei/PeiBoot.h"
#include "pei/PeiFoundation.h"

#include <Ppi/PcdAccess.h>

namespace hearth {
namespace {

const EFI_GUID kNoticeGuid = {0x7A7A7A7A, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};

class DispatcherTest : public test::MachineFixture {
 protected:
  // The base fixture goes first because the foundation is constructed over its machine.
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<PeiFoundation>(machine, 64 * 1024);
    services = foundation->services();
    gLog = &log;
  }
  // Clears the static pointer before the fixture, and the log it points into, goes away.
  void TearDown() override {
    gLog = nullptr;
    MachineFixture::TearDown();
  }
  static std::vector<uint8_t> volumeOf(const std::vector<std::string> &names) {
    std::vector<fv::File> files;
    for (const std::string &name : names) {
      files.push_back({derivedFileName(name), fv::kFileTypePeim, {fv::userInterfaceSection(name)}});
    }
    files.push_back({derivedFileName("raw"), fv::kFileTypeRaw, {}});  // not a PEIM: never dispatched
    return fv::buildVolume(files);
  }
  // Each file with its PEI_DEPEX section's bytes, or none where they are empty.
  static std::vector<uint8_t> volumeWith(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &modules) {
    std::vector<fv::File> files;
    for (const auto &[name, depex] : modules) {
      fv::File file{derivedFileName(name), fv::kFileTypePeim, {}};
      if (!depex.empty()) file.sections.push_back({EFI_SECTION_PEI_DEPEX, depex});
      file.sections.push_back(fv::userInterfaceSection(name));
      files.push_back(std::move(file));
    }
    return fv::buildVolume(files);
  }
  // Leaves END out, so the result can be joined with further opcodes by cat; the caller has to
  // finish the expression.
  static std::vector<uint8_t> push(const EFI_GUID &guid) {
    std::vector<uint8_t> code = {EFI_DEP_PUSH};
    const auto *at = reinterpret_cast<const uint8_t *>(&guid);
    code.insert(code.end(), at, at + sizeof guid);
    return code;
  }
  static std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> code;
    for (const auto &part : parts) code.insert(code.end(), part.begin(), part.end());
    return code;
  }
  // The name is logged before the body runs, so whatever the body logs comes after it. The name
  // and the body are copied into the stored function, but locals that a body captures by reference
  // must live until dispatchAll returns. A failed ASSERT inside a body leaves only that body; the
  // run is still reported as EFI_SUCCESS.
  void standIn(const std::string &name, std::function<void()> body = {}) {
    foundation->addStandIn(name, [this, name, body] {
      log.push_back(name);
      ModuleRun run{name, EFI_SUCCESS, std::nullopt};
      if (body) body();
      return run;
    });
  }
  static EFI_STATUS EFIAPI noticed(const EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
    gLog->push_back("notified");
    return EFI_SUCCESS;
  }

  // Static because noticed is a plain C callback, which cannot capture the fixture; it reaches the
  // current test's log through this pointer.
  static inline std::vector<std::string> *gLog = nullptr;
  std::unique_ptr<PeiFoundation> foundation;
  const EFI_PEI_SERVICES **services = nullptr;
  std::vector<std::string> log;
};

TEST_F(DispatcherTest, ModulesRunInFileOrderWithTheirDispatchNotificationsAfterEach) {
  // PI services take descriptors by pointer, so static storage keeps them valid after the module
  // that passed them has returned. The TERMINATE_LIST flag makes each one a complete list of one
  // entry.
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kNoticeGuid,
      &DispatcherTest::noticed};
  static int notice = 0;
  static EFI_PEI_PPI_DESCRIPTOR ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kNoticeGuid,
                                       &notice};
  // Not added here but by C while the dispatch is already running, so D can run only if the
  // dispatcher picks up volumes that appear midway.
  std::vector<uint8_t> second = volumeOf({"D"});
  standIn("A", [&] { ASSERT_EQ((*services)->NotifyPpi(services, &notify), EFI_SUCCESS); });
  standIn("B", [&] {
    ASSERT_EQ((*services)->InstallPpi(services, &ppi), EFI_SUCCESS);
    // Separates the two kinds of notification: one called from within InstallPpi would log
    // "notified" before this entry, while a dispatch notification must wait until B has returned.
    log.push_back("B returns");
  });
  standIn("C", [&] { ASSERT_EQ(foundation->addVolume(second), EFI_SUCCESS); });
  standIn("D");
  ASSERT_EQ(foundation->addVolume(volumeOf({"A", "B", "C"})), EFI_SUCCESS);

  std::vector<ModuleRun> runs = foundation->dispatchAll();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "B returns", "notified", "C", "D"}));
  // Four modules and no entry for the notification, which is not a module run.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].name, "D");
}

TEST_F(DispatcherTest, AHaltedModuleEndsTheDispatch) {
  standIn("A");
  // Registered directly because the standIn helper returns only successful runs without a halt.
  foundation->addStandIn("B", [this] {
    log.push_back("B");
    return ModuleRun{"B", EFI_ABORTED, AssertionReport{}};
  });
  standIn("C");
  ASSERT_EQ(foundation->addVolume(volumeOf({"A", "B", "C"})), EFI_SUCCESS);
  std::vector<ModuleRun> runs = foundation->dispatchAll();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B"}));
  // The halting module's own run is still part of the result, as the last entry; C does not appear
  // in either list.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1].halt.has_value());
}

// Every module depends on one later in the volume, so each pass dispatches one: C (no section) in the first,
// then B once C's PPI is there, then A once both are. A malformed expression, and one that never holds, are
// passed over for good, and the dispatch ends.
TEST_F(DispatcherTest, AModuleWhoseDependencyComesLaterRunsInALaterPass) {
  // C installs the first, B installs the second, and no module here installs the third.
  static const EFI_GUID first = {0x0F0F0F0F, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  static const EFI_GUID second = {0x0F0F0F0F, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
  static const EFI_GUID never = {0x0F0F0F0F, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
  static int dummy = 0;
  // The descriptor's GUID field is a pointer to non-const, hence the cast. The interface pointer
  // only has to point somewhere; no module here uses it.
  static EFI_PEI_PPI_DESCRIPTOR firstPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID *>(&first), &dummy};
  static EFI_PEI_PPI_DESCRIPTOR secondPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             const_cast<EFI_GUID *>(&second), &dummy};
  standIn("A");
  standIn("B", [&] { ASSERT_EQ((*services)->InstallPpi(services, &secondPpi), EFI_SUCCESS); });
  standIn("C", [&] { ASSERT_EQ((*services)->InstallPpi(services, &firstPpi), EFI_SUCCESS); });
  standIn("Never");
  standIn("Broken");
  standIn("Unsound");
  // A PUSH with 2 of its 16 GUID bytes and no END.
  std::vector<uint8_t> unsound = {EFI_DEP_PUSH, 0x0F, 0x0F};
  // The file order is the point: A needs the PPIs of both B and C, and B needs C's, yet C comes
  // last. Broken pushes one value and then asks AND for two, so it stays malformed even once the
  // first PPI is installed. Never is well formed and stays false.
  ASSERT_EQ(foundation->addVolume(volumeWith({
                {"A", cat({push(first), push(second), {EFI_DEP_AND, EFI_DEP_END}})},
                {"Never", cat({push(first), push(never), {EFI_DEP_AND, EFI_DEP_END}})},
                {"B", cat({push(first), {EFI_DEP_END}})},
                {"Broken", cat({push(first), {EFI_DEP_AND, EFI_DEP_END}})},
                {"Unsound", unsound},
                {"C", {}},
            })),
            EFI_SUCCESS);
  std::vector<ModuleRun> runs = foundation->dispatchAll();
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(runs.size(), 3u);
}

// The shipped modules' own expressions: SmramGate waits for the Q35 platform PPI, which on an i440FX never comes;
// the volume of an explicit list dispatches it all the same.
TEST_F(DispatcherTest, ThePlatformConditionHoldsSmramGateUnlessTheListNamesIt) {
  for (bool conditions : {true, false}) {
    SCOPED_TRACE(conditions ? "platform modules" : "explicit list");
    // Each round gets a foundation of its own instead of the fixture's, so PPIs and volumes from
    // the first round cannot satisfy a dependency in the second.
    PeiFoundation pei(machine, 64 * 1024);
    std::vector<std::string> ran;
    static int dummy = 0;
    static const EFI_GUID pcd = PCD_ACCESS_PPI_GUID;
    static EFI_PEI_PPI_DESCRIPTOR pcdPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID *>(&pcd), &dummy};
    for (const char *name : {"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport"}) {
      pei.addStandIn(name, [&, name] {
        ran.push_back(name);
        if (std::string(name) == "TokenVault") EXPECT_EQ((*pei.services())->InstallPpi(pei.services(), &pcdPpi), 0u);
        return ModuleRun{name, EFI_SUCCESS, std::nullopt};
      });
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> modules;
    for (const char *name : {"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport"}) {
      std::vector<fv::Section> sections = dependencySections(name, conditions);
      // A module without dependency sections passes empty bytes, which volumeWith turns into a
      // file without such a section. Otherwise only the first section's data is carried over.
      modules.emplace_back(name, sections.empty() ? std::vector<uint8_t>{} : sections[0].data);
    }
    ASSERT_EQ(pei.addVolume(volumeWith(modules)), EFI_SUCCESS);
    pei.dispatchAll();
    if (conditions) {
      // SmramGate is missing but the modules after it still run: an expression that does not hold
      // skips its own module and does not block the rest of the volume.
      EXPECT_EQ(ran, (std::vector<std::string>{"TokenVault", "HearthPlatform", "TpmScout", "HearthReport"}));
    } else {
      EXPECT_EQ(ran,
                (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport"}));
    }
  }
}

}  // namespace
}  // namespace hearth
