// TokenVault's start-up and end-of-PEI notification, as the real image under the stand-in foundation.
#include <gtest/gtest.h>

#include <Guid/TokenDatabase.h>
#include <Ppi/PcdAccess.h>

#include <cstring>

#include "BootImages.h"
#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"

namespace hearth::test {
namespace {

// Each test builds a token image, hands it to a fresh PeiBoot on the emulated machine and
// dispatches TokenVault. What comes back is a ModuleRun, whose halt is set when an assertion
// stopped the module, and the HOB list and installed interfaces are then read from the foundation.
// Faults are planned in the boot configuration for start-up itself, or armed between dispatch and
// the end of PEI for the notification. The expected file names and expressions are assertion
// texts, so moving or rewording an assertion in the module or its libraries breaks these tests.
const EFI_GUID kDatabaseHob = TOKEN_DATABASE_HOB_GUID;
const EFI_GUID kCallbackHob = TOKEN_VAULT_FILE_GUID;
const EFI_GUID kPcdAccess = PCD_ACCESS_PPI_GUID;
const EFI_GUID kPeiPcd = EFI_PEI_PCD_PPI_GUID;
const EFI_GUID kInfoAccess = PCD_INFO_ACCESS_PPI_GUID;
const EFI_GUID kGetInfo = EFI_GET_PCD_INFO_PPI_GUID;

// Entries come back in HOB list order, which lets a caller take index 0 as start-up's database and
// index 1 as the one added at the end of PEI.
std::vector<HobEntry> hobsNamed(PeiFoundation &foundation, const EFI_GUID &name) {
  std::vector<HobEntry> found;
  for (HobEntry &hob : foundation.hobs()) {
    if (hob.name == guidBytes(&name)) found.push_back(hob);
  }
  return found;
}

class StartupTest : public MachineFixture {};

TEST_F(StartupTest, StartUpBuildsTheDatabaseAndTableHobsAndInstallsFourInterfaces) {
  pcd::BuiltImage image = pcd::buildImage(bootDescription());
  // Without bytes past ImageLength, a module that copied the whole raw section could pass the
  // comparison below.
  ASSERT_GT(image.image.size(), image.imageLength) << "the raw section carries SKU records past the image";
  PeiBoot boot(machine, bootConfig(image));
  ModuleRun run = boot.dispatchTokenVault();
  ASSERT_FALSE(run.halt) << run.halt->file << ": " << run.halt->expression;
  EXPECT_EQ(run.status, EFI_SUCCESS);

  auto databases = hobsNamed(boot.foundation(), kDatabaseHob);
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(databases[0].data().size() >= image.liveDatabase().size(), true);
  std::vector<uint8_t> data = databases[0].data();
  // HOB lengths are rounded up to a multiple of 8, so the data may end in padding that is not part
  // of the database. Cutting it to the live size keeps the padding out of the comparison.
  data.resize(image.liveDatabase().size());
  EXPECT_EQ(data, image.liveDatabase()) << "the image's first ImageLength bytes, then zeros, on junk-filled memory";

  auto tables = hobsNamed(boot.foundation(), kCallbackHob);
  ASSERT_EQ(tables.size(), 1u);
  // 24 is the GUID HOB header: 8 generic bytes and a 16-byte name. Each token has 32 bytes, eight
  // callback slots of 4, so 10 tokens give 24 + 320 = 344. The sum is already a multiple of 8, so
  // an exact match is right here.
  EXPECT_EQ(tables[0].length, 24 + image.tokens.size() * 32);

  auto *pcd = static_cast<const PCD_ACCESS_PPI *>(boot.foundation().locatePpi(guidBytes(&kPcdAccess)));
  auto *pi = static_cast<const EFI_PEI_PCD_PPI *>(boot.foundation().locatePpi(guidBytes(&kPeiPcd)));
  auto *info = static_cast<const PCD_INFO_ACCESS_PPI *>(boot.foundation().locatePpi(guidBytes(&kInfoAccess)));
  auto *getInfo = static_cast<const EFI_GET_PCD_INFO_PPI *>(boot.foundation().locatePpi(guidBytes(&kGetInfo)));
  ASSERT_TRUE(pcd && pi && info && getInfo);
  EXPECT_EQ(pcd->ReadUint16(1), 0x1111) << "slot 2 reads a UINT16 by local number";
  const void *native[] = {
      (void *)pcd->SelectSku,           (void *)pcd->ReadUint8InSpace,    (void *)pcd->ReadUint16InSpace,
      (void *)pcd->ReadUint32InSpace,   (void *)pcd->ReadUint64InSpace,   (void *)pcd->ReadPointerInSpace,
      (void *)pcd->ReadBooleanInSpace,  (void *)pcd->ReadSizeInSpace,     (void *)pcd->WriteUint8InSpace,
      (void *)pcd->WriteUint16InSpace,  (void *)pcd->WriteUint32InSpace,  (void *)pcd->WriteUint64InSpace,
      (void *)pcd->WritePointerInSpace, (void *)pcd->WriteBooleanInSpace, (void *)pcd->RegisterSetCallback,
      (void *)pcd->CancelSetCallback,   (void *)pcd->NextToken,           (void *)pcd->NextTokenSpace};
  // The PI interface is read as a plain array of pointers, so the native list above must stay in
  // the PI structure's member order. The 18 below must equal the length of that list, or the loop
  // reads past it.
  auto *members = reinterpret_cast<void *const *>(pi);
  for (size_t slot = 0; slot < 18; ++slot) EXPECT_EQ(members[slot], native[slot]) << "PI slot " << slot;
  EXPECT_EQ((void *)getInfo->GetInfo, (void *)info->QueryInfoInSpace);
  EXPECT_EQ((void *)getInfo->GetSku, (void *)info->QuerySku);
}

TEST_F(StartupTest, AnImageOfAnotherFormatHalts) {
  const std::pair<size_t, uint8_t> damages[] = {{0x10, 6}, {0x10, 8}, {0x03, 0x00}};
  for (auto [offset, value] : damages) {
    // The image is rebuilt for each case, so exactly one byte differs from an image that starts.
    pcd::BuiltImage image = pcd::buildImage(bootDescription());
    image.image[offset] = value;
    PeiBoot boot(machine, bootConfig(image));
    ModuleRun run = boot.dispatchTokenVault();
    ASSERT_TRUE(run.halt) << "byte " << offset;
    EXPECT_EQ(run.halt->file, "Universal/PCD/Pei/Pcd.cpp");
    // This is ASSERT (FALSE) after macro expansion, so the text depends on how FALSE and BOOLEAN
    // are defined.
    EXPECT_EQ(run.halt->expression, "((BOOLEAN)(0==1))");
  }
}

// Added in 32 bits, ImageLength and a zero area of 2^32 - ImageLength + 16 bytes made a 16-byte HOB, and the copy
// of the image ran past it over the end of the HOB list.
TEST_F(StartupTest, LengthsWhoseSumWrapsMeetTheHobLimit) {
  pcd::BuiltImage image = pcd::buildImage(bootDescription());
  // With an ImageLength of 0x400 this gives 0xFFFFFC10, and 0x400 + 0xFFFFFC10 is 0x10 once cut to
  // 32 bits.
  const uint32_t zeroAreaSize = static_cast<uint32_t>(0x100000000ull - image.imageLength + 16);
  std::memcpy(image.image.data() + 0x24, &zeroAreaSize, 4);
  PeiBoot boot(machine, bootConfig(image));
  ModuleRun run = boot.dispatchTokenVault();
  ASSERT_TRUE(run.halt);
  EXPECT_EQ(run.halt->file, "Library/PeiHobLib/HobLib.cpp");
  // The limit is 0xFFF8 - 24 = 0xFFE0 data bytes, the most that fits a 16-bit HOB length kept a
  // multiple of 8.
  EXPECT_EQ(run.halt->expression, "DataLength <= (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))");
  // The length is checked before a HOB is made, so the halt leaves no partly filled database
  // behind.
  EXPECT_TRUE(hobsNamed(boot.foundation(), kDatabaseHob).empty());
}

TEST_F(StartupTest, EveryFailingServiceOfStartUpIsAnAssertion) {
  // The number in each fault says which call of that service fails. A failed HOB creation is
  // caught in the HOB library as a null pointer, while a failed install or notify is caught in the
  // module through its status.
  struct Case {
    FaultPlan fault;
    const char *file;
    const char *expression;
  } cases[] = {
      {{PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES}, "Library/PeiHobLib/HobLib.cpp", "Hob != ((void *) 0)"},
      {{PeiService::CreateHob, 2, EFI_OUT_OF_RESOURCES}, "Library/PeiHobLib/HobLib.cpp", "Hob != ((void *) 0)"},
      {{PeiService::InstallPpi, 1, EFI_OUT_OF_RESOURCES}, "Universal/PCD/Pei/Pcd.cpp", "!EFI_ERROR (Status)"},
      {{PeiService::InstallPpi, 2, EFI_INVALID_PARAMETER}, "Universal/PCD/Pei/Pcd.cpp", "!EFI_ERROR (Status)"},
      {{PeiService::NotifyPpi, 1, EFI_OUT_OF_RESOURCES}, "Universal/PCD/Pei/Pcd.cpp", "!EFI_ERROR (Status)"},
  };
  for (const Case &c : cases) {
    PeiBootConfig config = bootConfig(pcd::buildImage(bootDescription()));
    config.faults = {c.fault};
    PeiBoot boot(machine, config);
    // The check below wants the status message at position 0, so anything printed while the boot
    // was set up has to go first.
    console->clear();
    ModuleRun run = boot.dispatchTokenVault();
    ASSERT_TRUE(run.halt) << c.expression;
    EXPECT_EQ(run.halt->file, c.file);
    EXPECT_EQ(run.halt->expression, c.expression);
    // Only the status assertions print an ASSERT_EFI_ERROR line; the null-pointer ones do not. The
    // std::string makes this a comparison of text rather than of two pointers.
    if (std::string(c.expression) == "!EFI_ERROR (Status)") {
      EXPECT_EQ(console->text().find("\r\nASSERT_EFI_ERROR (Status = "), 0u) << console->text();
    }
  }
}

TEST_F(StartupTest, AFileWithoutItsRawSectionOrAnImageWithoutCoreTokensHalts) {
  // The file here has a name section and nothing else, so the search for the raw section ends in
  // Not Found.
  PeiFoundation foundation(machine);
  foundation.addVolume(
      fv::buildVolume({{guidBytes(&kCallbackHob), fv::kFileTypePeim, {fv::userInterfaceSection("TokenVault")}}}));
  ModuleRun missing = foundation.dispatch("TokenVault");
  ASSERT_TRUE(missing.halt);
  EXPECT_EQ(missing.halt->expression, "!EFI_ERROR (Status)");
  EXPECT_NE(console->text().find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos) << console->text();

  // The builder normally insists on the core tokens. With that turned off, the image is well
  // formed but lacks a token space that start-up looks up, and the lookup's own assertion fires.
  pcd::BuiltImage bare = pcd::buildImage(description({token(1, pcd::Datum::Uint8)}), {.requireCoreTokens = false});
  PeiBoot bareBoot(machine, bootConfig(bare));
  ModuleRun run = bareBoot.dispatchTokenVault();
  ASSERT_TRUE(run.halt);
  EXPECT_EQ(run.halt->expression, "MatchGuid != ((void *) 0)");
}

TEST_F(StartupTest, AFullImageHobThatCannotBeBuiltHaltsInsideTheEndOfPeiNotification) {
  PeiBoot boot(machine, bootConfig(pcd::buildImage(bootDescription())));
  ASSERT_FALSE(boot.dispatchTokenVault().halt);
  // Start-up has already created its HOBs, so the fault is armed only now and its count of 1 means
  // the first HOB made during the notification.
  boot.foundation().armFault({PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES});
  ModuleRun run = boot.endOfPei();
  ASSERT_TRUE(run.halt);
  EXPECT_EQ(run.halt->file, "Library/PeiHobLib/HobLib.cpp");
  EXPECT_EQ(run.halt->expression, "Hob != ((void *) 0)");
}

TEST_F(StartupTest, EndOfPeiHandsOnTheFullImageOnlyWithoutASkuAndOutsideS3) {
  // A count of 1 is start-up's live database alone; 2 means the full image was added after it.
  // Each of the last two cases changes one condition of the first, so either one alone is shown to
  // hold the image back.
  struct Case {
    const char *what;
    uint32_t bootMode;
    std::optional<uint64_t> sku;
    size_t databaseHobs;
  } cases[] = {{"a full boot", BOOT_WITH_FULL_CONFIGURATION, std::nullopt, 2},
               {"an S3 resume", BOOT_ON_S3_RESUME, std::nullopt, 1},
               {"a selected SKU", BOOT_WITH_FULL_CONFIGURATION, 2, 1}};
  for (const Case &c : cases) {
    pcd::BuiltImage image = pcd::buildImage(bootDescription());
    PeiBootConfig config = bootConfig(image);
    config.bootMode = c.bootMode;
    config.sku = c.sku;
    PeiBoot boot(machine, config);
    for (const ModuleRun &step : boot.run()) ASSERT_FALSE(step.halt) << c.what << ": " << step.name;
    auto databases = hobsNamed(boot.foundation(), kDatabaseHob);
    ASSERT_EQ(databases.size(), c.databaseHobs) << c.what;
    if (c.databaseHobs == 2) {
      std::vector<uint8_t> full = databases[1].data();
      full.resize(image.image.size());
      EXPECT_EQ(full, image.image) << "the raw section as shipped, SKU records included";
      // The length is the header plus the data, rounded up to 8: an image of 1001 bytes gives 24 +
      // 1001 = 1025, stored as 1032.
      EXPECT_EQ(databases[1].length, (24 + image.image.size() + 7) / 8 * 8);
    }
  }
}

}  // namespace
}  // namespace hearth::test
