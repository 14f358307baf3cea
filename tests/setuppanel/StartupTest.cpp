// Start-up and unload: the stored preference applied first, each failure unwound in reverse, nothing left behind.
#include "PanelRig.h"

namespace hearth::test {
namespace {

class StartupTest : public PanelFixture {
 protected:
  // Nothing of the driver may outlive a failed start or an unload.
  void expectNothingLeft() {
    DxeFoundation &f = boot().foundation;
    EXPECT_TRUE(f.livePool().empty());
    EXPECT_TRUE(f.badFrees().empty());
    EXPECT_TRUE(f.overruns().empty());
    EXPECT_EQ(f.openEvents(), 0u);
    EXPECT_EQ(f.protocolNotifications(), 0u);
    EXPECT_TRUE(f.hii().handles().empty());
    EXPECT_TRUE(f.handlesWith(kConfigAccessGuid).empty());
    EXPECT_TRUE(f.handlesWith(kDevicePathGuid).empty());
  }
  const std::vector<std::string> kSteps = {"InstallMultiple",        "UninstallMultiple", "NewPackageList",
                                           "RemovePackageList",      "CreateEvent",       "CloseEvent",
                                           "RegisterProtocolNotify", "PcdWrite"};
};

TEST_F(StartupTest, NoVariableGivesOneVerboseLineAndNoTokenWrite) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // The whole console text is compared, so a second line would fail the test.
  EXPECT_EQ(console->text(), "ExecutePlatformConfig: failed to load platform config: Not Found\r\n");
  EXPECT_TRUE(boot().foundation.pcd().writes().empty());
}

TEST_F(StartupTest, StoredResolutionReachesTheTokensBeforeTheFormIsPublished) {
  storeConfig(record(800, 600));
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // There is no CloseEvent at the end: without a graphics output the event stays armed when the
  // entry returns.
  EXPECT_EQ(boot().journalOf(kSteps),
            (std::vector<std::string>{"PcdWrite 34=800", "PcdWrite 30=600", "InstallMultipleProtocolInterfaces",
                                      "NewPackageList", "CreateEvent", "RegisterProtocolNotify"}));
  EXPECT_EQ(boot().foundation.pcd().value(34), 800u);
  EXPECT_EQ(boot().foundation.pcd().value(30), 600u);
  EXPECT_EQ(console->text(), "");
}

TEST_F(StartupTest, InstalledProtocolsNameTheDriversStorage) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  auto *path = static_cast<const uint8_t *>(boot().foundation.handleProtocol(boot().image, kDevicePathGuid));
  ASSERT_NE(path, nullptr);
  // A vendor node of 0x14 = 20 bytes carries the GUID with its first three fields in little-endian
  // order, and the 4-byte end node follows, 24 bytes together.
  const std::vector<uint8_t> expected = {0x01, 0x04, 0x14, 0x00, 0xDF, 0xC5, 0xDC, 0xD9, 0x07, 0x40, 0x5E, 0x43,
                                         0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(path, path + 24), expected);
  ASSERT_NE(boot().configAccess(), nullptr);
  // The entry has to fill in this handler for the image to be unloadable.
  EXPECT_NE(boot().foundation.loadedImage(boot().image)->Unload, nullptr);
}

// The steps are the full expected journal, token writes included. The failing call leaves no
// entry, so ProtocolInstallation expects the two token writes and nothing more.
struct FailureCase {
  const char *name;
  DxeService service;
  EFI_STATUS injected;
  EFI_STATUS result;
  std::vector<std::string> steps;
};

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, FailureUnwindsTheStepsAlreadyDoneInReverse) {
  const FailureCase &c = GetParam();
  // A stored resolution puts the token writes at the head of the journal, so their order before
  // the failing step is checked as well.
  storeConfig(record(1024, 768));
  boot().foundation.failCall(c.service, c.injected);
  EXPECT_EQ(boot().start(), c.result);
  EXPECT_EQ(boot().journalOf(kSteps), c.steps);
  // The tokens were written before anything could fail and stay written.
  EXPECT_EQ(boot().foundation.pcd().value(34), 1024u);
  expectNothingLeft();
}

// These match record(1024, 768) in the test above and have to change with it.
const std::vector<std::string> kTokens = {"PcdWrite 34=1024", "PcdWrite 30=768"};
// Puts the token writes in front of the given steps; after({}) is a start that had nothing to
// undo.
std::vector<std::string> after(std::vector<std::string> steps) {
  std::vector<std::string> all = kTokens;
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    ::testing::Values(FailureCase{"ProtocolInstallation", DxeService::InstallMultipleProtocolInterfaces,
                                  EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, after({})},
                      FailureCase{"PackageList", DxeService::NewPackageList, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                                  after({"InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces"})},
                      FailureCase{"Event", DxeService::CreateEvent, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
                                  after({"InstallMultipleProtocolInterfaces", "NewPackageList", "RemovePackageList",
                                         "UninstallMultipleProtocolInterfaces"})},
                      FailureCase{"Registration", DxeService::RegisterProtocolNotify, EFI_OUT_OF_RESOURCES,
                                  EFI_OUT_OF_RESOURCES,
                                  after({"InstallMultipleProtocolInterfaces", "NewPackageList", "CreateEvent",
                                         "CloseEvent", "RemovePackageList", "UninstallMultipleProtocolInterfaces"})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartupTest, PoolExhaustedWhilePublishingIsOutOfResources) {
  // The package list block is the first allocation: no variable is stored, so nothing is read before it.
  boot().foundation.failCall(DxeService::AllocatePool, EFI_OUT_OF_RESOURCES);
  // The protocols are already installed when this allocation fails, so they have to be taken off
  // again.
  EXPECT_EQ(boot().start(), EFI_OUT_OF_RESOURCES);
  expectNothingLeft();
}

TEST_F(StartupTest, UnloadWhileWaitingClosesTheEvent) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // Drops the start-up entries so that the comparison below sees the unload alone.
  boot().foundation.clearJournal();
  ASSERT_EQ(boot().unload(), EFI_SUCCESS);
  // Unload does not use the order of a failed start: the protocols go first. That step can be
  // refused, and at this point the event and the package list are still intact.
  EXPECT_EQ(boot().journalOf(kSteps),
            (std::vector<std::string>{"UninstallMultipleProtocolInterfaces", "CloseEvent", "RemovePackageList"}));
  expectNothingLeft();
}

TEST_F(StartupTest, UnloadWhenPopulatedFreesTheModeList) {
  boot().foundation.installGraphicsOutput({{800, 600}, {1024, 768}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // The single allocation the driver keeps is its mode list.
  EXPECT_EQ(boot().foundation.livePoolOf("SetupPanel").size(), 1u);
  boot().foundation.clearJournal();
  ASSERT_EQ(boot().unload(), EFI_SUCCESS);
  // No CloseEvent appears, because the event was already closed when start-up filled the form.
  EXPECT_EQ(boot().journalOf(kSteps),
            (std::vector<std::string>{"UninstallMultipleProtocolInterfaces", "RemovePackageList"}));
  expectNothingLeft();
}

// An unload that reported success with its protocols still installed left the browser an interface into an
// unloaded image, over a freed mode list; now the driver stays whole, and a later unload succeeds.
TEST_F(StartupTest, AnUnloadThatCannotUninstallKeepsTheDriverWhole) {
  boot().foundation.installGraphicsOutput({{800, 600}, {1024, 768}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // The injected failure is used up by one call, which is why the second unload below succeeds
  // without disarming anything.
  boot().foundation.failCall(DxeService::UninstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot().unload(), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(boot().configAccess(), nullptr);
  EXPECT_NE(boot().formHandle(), nullptr);
  EXPECT_EQ(boot().extract().text, u"Unset");
  // Index 1 is the second of the two modes, so it is accepted only while the mode list is still
  // there.
  EXPECT_EQ(boot().routeIndex(1), EFI_SUCCESS) << "the mode list is still the driver's";
  ASSERT_EQ(boot().unload(), EFI_SUCCESS);
  expectNothingLeft();
}

TEST_F(StartupTest, GopPresentAtStartIsInTheFormWhenTheEntryReturns) {
  boot().foundation.installGraphicsOutput({{1024, 768}});
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  // Offset 136 is the first opcode after the label, where the inserted question begins.
  EXPECT_EQ(boot().formsPackage()[136], EFI_IFR_ONE_OF_OP);
  // Once the form is filled the driver has no more use for the event and has closed it.
  EXPECT_EQ(boot().foundation.openEvents(), 0u);
}

// The file and expression say which check has to stop the boot, so a halt at another place fails
// the case. withGop is for a check that is reached only when a graphics output is present during
// start-up.
struct HaltCase {
  const char *name;
  DxeService service;
  bool withGop;
  const char *file;
  const char *expression;
};

class StartupHaltTest : public StartupTest, public ::testing::WithParamInterface<HaltCase> {};

// Statuses that must be success are fatal where they are checked.
TEST_P(StartupHaltTest, StatusThatMustSucceedHaltsWhereItIsChecked) {
  const HaltCase &c = GetParam();
  // Without a stored resolution there would be no token write, and the TokenWrite case could not
  // fail.
  storeConfig(record(800, 600));
  if (c.withGop) boot().foundation.installGraphicsOutput({{800, 600}});
  boot().foundation.failCall(c.service, EFI_INVALID_PARAMETER);
  // start() does not come back from the failed check; expectHalt() hands over the report of the
  // assertion instead.
  AssertionReport report = expectHalt([&] { boot().start(); });
  EXPECT_EQ(report.file, c.file);
  EXPECT_EQ(report.expression, c.expression);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StartupHaltTest,
    ::testing::Values(
        HaltCase{"DevicePathUtilities", DxeService::LocateProtocol, false,
                 "Library/UefiDevicePathLibDevicePathProtocol/UefiDevicePathLib.cpp", "!EFI_ERROR (Status)"},
        HaltCase{"TokenWrite", DxeService::PcdWrite, false, "SetupPanel/Platform.cpp", "!RETURN_ERROR (PcdStatus)"},
        HaltCase{"InitialSignal", DxeService::SignalEvent, false, "SetupPanel/Platform.cpp", "!EFI_ERROR (Status)"},
        HaltCase{"ClosingTheGopEvent", DxeService::CloseEvent, true, "SetupPanel/Platform.cpp", "!EFI_ERROR (Status)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartupTest, FailedTokenWritePrintsTheReturnStatusFirst) {
  storeConfig(record(800, 600));
  boot().foundation.failCall(DxeService::PcdWrite, EFI_INVALID_PARAMETER);
  expectHalt([&] { boot().start(); });
  EXPECT_NE(
      console->text().find("\r\nASSERT_RETURN_ERROR (Status = Invalid Parameter)\r\nASSERT SetupPanel/Platform.cpp("),
      std::string::npos);
}

TEST_F(StartupTest, MissingHiiDatabaseHaltsDuringLibrarySetup) {
  const EFI_GUID databaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_HII_DATABASE_PROTOCOL *database = boot().foundation.hii().databaseProtocol();
  EFI_HANDLE hiiHandle = boot().foundation.handlesWith(databaseGuid).at(0);
  // Uninstalling takes the handle and the interface pointer as well as the GUID, so both are
  // looked up first. It has to happen before start(), while the library has not yet searched for
  // the database.
  ASSERT_EQ(boot().foundation.uninstallProtocol(hiiHandle, databaseGuid, database), EFI_SUCCESS);
  AssertionReport report = expectHalt([&] { boot().start(); });
  EXPECT_EQ(report.file, "Library/UefiHiiServicesLib/UefiHiiServicesLib.cpp");
  EXPECT_EQ(report.expression, "!EFI_ERROR (Status)");
}

}  // namespace
}  // namespace hearth::test
