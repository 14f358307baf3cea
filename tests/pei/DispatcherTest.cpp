// The core's dispatcher: PEIMs in volume and file order, dispatch notifications right after the module whose PPI
// calls for them, a volume added by a module dispatched too, and nothing after a halt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"
#include "pei/PeiBoot.h"
#include "pei/PeiFoundation.h"

namespace hearth {
namespace {

const EFI_GUID kNoticeGuid = {0x7A7A7A7A, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};

class DispatcherTest : public test::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<PeiFoundation>(machine, 64 * 1024);
    services = foundation->services();
    gLog = &log;
  }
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

  static inline std::vector<std::string> *gLog = nullptr;
  std::unique_ptr<PeiFoundation> foundation;
  const EFI_PEI_SERVICES **services = nullptr;
  std::vector<std::string> log;
};

TEST_F(DispatcherTest, ModulesRunInFileOrderWithTheirDispatchNotificationsAfterEach) {
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &kNoticeGuid, &DispatcherTest::noticed};
  static int notice = 0;
  static EFI_PEI_PPI_DESCRIPTOR ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kNoticeGuid,
                                       &notice};
  std::vector<uint8_t> second = volumeOf({"D"});
  standIn("A", [&] { ASSERT_EQ((*services)->NotifyPpi(services, &notify), EFI_SUCCESS); });
  standIn("B", [&] {
    ASSERT_EQ((*services)->InstallPpi(services, &ppi), EFI_SUCCESS);
    log.push_back("B returns");
  });
  standIn("C", [&] { ASSERT_EQ(foundation->addVolume(second), EFI_SUCCESS); });
  standIn("D");
  ASSERT_EQ(foundation->addVolume(volumeOf({"A", "B", "C"})), EFI_SUCCESS);

  std::vector<ModuleRun> runs = foundation->dispatchAll();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "B returns", "notified", "C", "D"}));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].name, "D");
}

TEST_F(DispatcherTest, AHaltedModuleEndsTheDispatch) {
  standIn("A");
  foundation->addStandIn("B", [this] {
    log.push_back("B");
    return ModuleRun{"B", EFI_ABORTED, AssertionReport{}};
  });
  standIn("C");
  ASSERT_EQ(foundation->addVolume(volumeOf({"A", "B", "C"})), EFI_SUCCESS);
  std::vector<ModuleRun> runs = foundation->dispatchAll();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1].halt.has_value());
}

}  // namespace
}  // namespace hearth
