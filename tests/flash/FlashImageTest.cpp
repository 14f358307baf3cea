// The boot firmware volume of Hearth.fd as the PEI core reads it: the PEIMs, then the DXE core (file type DXE_CORE)
// and the DXE drivers (type DRIVER) in the order given, each with its X64 PE32+ image and its name, then the PEI
// core. An image of the wrong machine for its place is refused when the flash is made, not at boot.
#include <Library/FirmwareVolumeLib.h>
#include <Library/PeImageLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <Foundation/PeiCore.h>
#include <Platform/HearthMemoryMap.h>
#include "flash/FlashImage.h"
#include "imagetools/FirmwareVolume.h"

namespace hearth::flash {
namespace {

// The firmware build's output directory, set by a build macro: the PE images are read from its
// flash subdirectory and the SEC core from SecCore.bin beside it.
const std::filesystem::path kImages = HEARTH_FIRMWARE_IMAGES;

// What the walk could learn of one file. A missing name section leaves the name empty. A missing
// or refused PE32 image leaves the machine 0, which equals neither machine the tests expect, so
// such a file fails its comparison.
struct VolumeFile {
  std::string name;
  uint8_t type;
  uint16_t machine;  // of its PE32 section's image
};

// Every file of the boot volume in order, through the PEI core's routines.
std::vector<VolumeFile> volumeFiles(const FlashImage &image) {
  // The image's first byte stands at kFlashBase, so the difference of the two addresses is the
  // volume's offset in the byte vector.
  const uint8_t *volume = image.bytes.data() + (memory_map::kBootVolumeBase - memory_map::kFlashBase);
  EXPECT_TRUE(FvVolumeIsSound(volume, memory_map::kBootVolumeSize));
  std::vector<VolumeFile> files;
  EFI_PEI_FILE_HANDLE file = nullptr;
  // A null handle asks for the first file, and each call moves the handle on to the next. Any
  // status but success ends the walk, so a file the routines cannot reach shows up as a shorter
  // list.
  while (FvFindNextFile(EFI_FV_FILETYPE_ALL, (EFI_PEI_FV_HANDLE)volume, &file) == EFI_SUCCESS) {
    VolumeFile entry{"", reinterpret_cast<const EFI_FFS_FILE_HEADER *>(file)->Type, 0};
    VOID *data = nullptr;
    UINTN size = 0;
    if (FvFindSection(file, EFI_SECTION_USER_INTERFACE, &data, &size) == EFI_SUCCESS) {
      // The section holds UTF-16 text while size and i count bytes, hence the step of 2, the index
      // i / 2 and the bound that ignores an odd last byte. "FatDxe" with its terminator is 14
      // bytes: six characters are taken at i = 0 to 10, and the zero at i = 12 ends the loop. The
      // narrowing to char keeps ASCII names intact.
      for (UINTN i = 0; i + 1 < size && static_cast<const char16_t *>(data)[i / 2] != 0; i += 2)
        entry.name.push_back(static_cast<char>(static_cast<const char16_t *>(data)[i / 2]));
    }
    PE_IMAGE_INFO info{};
    // The second call runs only if the first found a PE32 section, so data and size, still set
    // from the name section, are never inspected as an image.
    if (FvFindSection(file, EFI_SECTION_PE32, &data, &size) == EFI_SUCCESS &&
        PeImageInspect(data, size, &info) == EFI_SUCCESS) {
      entry.machine = info.Machine;
    }
    files.push_back(entry);
  }
  return files;
}

class FlashImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without these images the tests are skipped rather than failed: a skip in SetUp keeps the
    // test body from running.
    for (const char *name : {"HearthDxeCore", "SetupPanel", "BochsDisplayDxe", "TokenVault", "HearthPeiCore"}) {
      if (!std::filesystem::exists(kImages / "flash" / (std::string(name) + ".efi")))
        GTEST_SKIP() << "no " << name << " in the firmware build (" << kImages << ")";
    }
  }
  // Both lists are optional: nullopt leaves the choice to flashInputs, while an empty list is a
  // choice of nothing. The driver list comes first here but last in flashInputs, so the order of
  // the arguments matters when changing either call.
  static FlashImage build(std::optional<std::vector<std::string>> drivers = std::nullopt,
                          std::optional<std::vector<std::string>> modules = std::nullopt) {
    return buildFlashImage(flashInputs(std::filesystem::path(HEARTH_SOURCE_DIR) / "platform" / "Hearth.toml",
                                       kImages / "flash", kImages / "SecCore.bin", modules, drivers));
  }
};

TEST_F(FlashImageTest, TheDxeCoreAndDriversFollowThePeimsInTheirOrder) {
  FlashImage image = build();
  std::vector<VolumeFile> files = volumeFiles(image);
  std::vector<std::string> names;
  for (const VolumeFile &file : files) names.push_back(file.name);
  // Five PEIMs, the DXE core, its twelve drivers and the PEI core last. A module added to the
  // platform has to be added here at its place, and a DXE one in the dxeFiles list below as well.
  EXPECT_EQ(names, (std::vector<std::string>{"TokenVault", "HearthPlatform", "SmramGate", "TpmScout", "HearthReport",
                                             "HearthDxeCore", "HearthPlatformDxe", "SetupPanel", "BochsDisplayDxe",
                                             "SerialConsoleDxe", "HearthSetup", "SmramAccessDxe", "VirtioBlockDxe",
                                             "AhciDxe", "PartitionDxe", "FatDxe", "HearthBootManager",
                                             "HearthDxeReport", "HearthPeiCore"}));
  for (const VolumeFile &file : files) {
    std::vector<std::string> drivers = platform::dxeDrivers();
    // The expected type follows from the name alone, with PEIM for whatever no other case takes.
    // FatDxe is in the driver list, so it must be a DRIVER with an X64 image; TokenVault falls
    // through to PEIM and must be IA32, as must the PEI core.
    uint8_t type = file.name == "HearthDxeCore"                                            ? EFI_FV_FILETYPE_DXE_CORE
                   : file.name == "HearthPeiCore"                                          ? EFI_FV_FILETYPE_PEI_CORE
                   : std::find(drivers.begin(), drivers.end(), file.name) != drivers.end() ? EFI_FV_FILETYPE_DRIVER
                                                                                           : EFI_FV_FILETYPE_PEIM;
    EXPECT_EQ(file.type, type) << file.name;
    bool dxe = type == EFI_FV_FILETYPE_DXE_CORE || type == EFI_FV_FILETYPE_DRIVER;
    EXPECT_EQ(file.machine, dxe ? PE_IMAGE_MACHINE_X64 : PE_IMAGE_MACHINE_IA32) << file.name;
  }
  EXPECT_EQ(image.dxeFiles,
            (std::vector<std::string>{"HearthDxeCore", "HearthPlatformDxe", "SetupPanel", "BochsDisplayDxe",
                                      "SerialConsoleDxe", "HearthSetup", "SmramAccessDxe", "VirtioBlockDxe", "AhciDxe",
                                      "PartitionDxe", "FatDxe", "HearthBootManager", "HearthDxeReport"}));
  EXPECT_TRUE(image.missingModules.empty());
}

TEST_F(FlashImageTest, TheDriverListIsTheCallersWhenGiven) {
  std::vector<VolumeFile> files = volumeFiles(build(std::vector<std::string>{"BochsDisplayDxe"}));
  // An assertion that stops the test, since size() - 3 would wrap around on a shorter list and
  // index far outside it.
  ASSERT_GE(files.size(), 3u);
  // Counted from the end, because the PEI core is last: the one driver stands just before it and
  // the DXE core before that, however many PEIMs come first.
  EXPECT_EQ(files[files.size() - 3].name, "HearthDxeCore");
  EXPECT_EQ(files[files.size() - 2].name, "BochsDisplayDxe");
  EXPECT_EQ(build(std::vector<std::string>{}).dxeFiles, std::vector<std::string>{"HearthDxeCore"});
  // A driver without an image does not make the build throw; its name is reported in
  // missingModules instead.
  FlashImage missing = build(std::vector<std::string>{"NoSuchDriver"});
  EXPECT_EQ(missing.missingModules, std::vector<std::string>{"NoSuchDriver"});
}

// SmramGate asks for the Q35 platform PPI in the image for every machine, and not in one built for a module list,
// which dispatches what it names; the other modules' expressions are the same in both.
TEST_F(FlashImageTest, EachModuleCarriesItsDependencySectionAndAListDropsThePlatformCondition) {
  // Gives the bytes of a module's dependency section, or an empty vector if it has none. A file
  // that is not in the volume also gives an empty vector, but fails the expectation on the way.
  auto depex = [](const FlashImage &image, const std::string &name) {
    const uint8_t *volume = image.bytes.data() + (memory_map::kBootVolumeBase - memory_map::kFlashBase);
    EFI_GUID fileName;
    pcd::Guid guid = platform::fileName(name);
    std::memcpy(&fileName, guid.data(), sizeof fileName);
    EFI_PEI_FILE_HANDLE file = nullptr;
    EXPECT_EQ(FvFindFileByName(&fileName, (EFI_PEI_FV_HANDLE)volume, &file), EFI_SUCCESS) << name;
    VOID *data = nullptr;
    UINTN size = 0;
    // The expectation above does not stop the lambda, so a file that was not found is caught here
    // before its null handle is used.
    if (file == nullptr || FvFindSection(file, platform::depexSectionType(name), &data, &size) != EFI_SUCCESS) {
      return std::vector<uint8_t>{};
    }
    return std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
  };
  FlashImage whole = build();
  FlashImage listed = build(std::nullopt, std::vector<std::string>{"SmramGate", "TpmScout"});
  EXPECT_EQ(depex(whole, "SmramGate"), platform::depexSection("SmramGate", true));
  EXPECT_EQ(depex(listed, "SmramGate"), platform::depexSection("SmramGate", false));
  // The two checks above compare with the platform's own encoder; this one makes sure that its
  // flag changes the bytes at all.
  EXPECT_NE(depex(whole, "SmramGate"), depex(listed, "SmramGate"));
  for (const char *name : {"HearthPlatform", "TpmScout", "HearthReport", "SetupPanel", "BochsDisplayDxe"}) {
    // Checked before the comparison, since two missing sections would also compare equal.
    EXPECT_FALSE(depex(whole, name).empty()) << name;
    EXPECT_EQ(depex(whole, name), depex(listed, name)) << name;
  }
  EXPECT_TRUE(depex(whole, "TokenVault").empty());
}

TEST_F(FlashImageTest, AnImageOfTheWrongMachineIsRefusedWhereItStands) {
  try {
    // TokenVault is a PEIM with an IA32 image, so naming it as a driver puts it where an X64 image
    // is required. The line after this one is reached only if nothing was thrown.
    build(std::vector<std::string>{"TokenVault"});
    ADD_FAILURE() << "an IA32 image taken as a DXE driver";
  } catch (const std::runtime_error &error) {
    EXPECT_NE(std::string(error.what()).find("TokenVault.efi is not an X64 PE32+ image"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace hearth::flash
