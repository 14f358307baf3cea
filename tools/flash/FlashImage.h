// Hearth.fd, the 4 MiB flash image that QEMU maps below 4 GiB: the VPD region, the boot firmware volume (BFV) with
// the PEI core and the PEIMs as PE32 files, the DXE core and the DXE drivers as PE32+ files, and SEC with the reset
// vector at the top.
//
// The BFV's files: first the PEIMs in dispatch order, TokenVault (its PE32 image, the database image as a raw
// section and its name), the platform module HearthPlatform, the machine's other modules (SmramGate on Q35,
// TpmScout), the report module HearthReport; then the DXE core HearthDxeCore (file type DXE_CORE), which the PEI
// core finds by its type at the end of PEI; then the DXE drivers (file type DRIVER) in the order the DXE core is to
// start them; and last the PEI core (file type PEI_CORE), which SEC finds by its type. A module whose image is not
// built is left out, so the image can be built before every module exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace hearth::flash {

inline constexpr const char *kTokenVault = "TokenVault";
inline constexpr const char *kPlatformModule = "HearthPlatform";
inline constexpr const char *kReportModule = "HearthReport";
inline constexpr const char *kPeiCore = "HearthPeiCore";
inline constexpr const char *kDxeCore = "HearthDxeCore";
// The DXE drivers the flash holds, in the order the DXE core starts them: a driver is added here, in one line.
inline constexpr const char *kDxeDrivers[] = {
    "HearthPlatformDxe",
    "SetupPanel",
    "BochsDisplayDxe",
    "HearthSetup",
    "HearthDxeReport",
};

struct FlashInputs {
  std::vector<uint8_t> databaseImage;  // TokenVault's raw section
  std::vector<uint8_t> vpd;            // the VPD region's contents; the rest of its block stays erased
  std::filesystem::path imageDir;      // the PE32 images as the flash holds them (<name>.efi, without debug data)
  std::vector<uint8_t> sec;            // SEC and the reset vector, from the SEC base up (SecCore.bin)
  std::vector<std::string> modules;    // dispatched between the platform module and the report module
  std::vector<std::string> dxeDrivers{std::begin(kDxeDrivers), std::end(kDxeDrivers)};  // after the DXE core
};

// Where an image runs once loaded: the PEI core at the image area's base, each PEIM after it in dispatch order at
// the next aligned address, as the core's binding places them.
struct PlacedImage {
  std::string name;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t entry = 0;
  uint64_t linkedBase = 0;  // the ImageBase it was linked for, for a debugger's offset
};

struct FlashImage {
  std::vector<uint8_t> bytes;
  size_t bootVolumeUsed = 0;  // bytes of the BFV its header and files take; the rest is erased
  size_t vpdUsed = 0;
  size_t secUsed = 0;               // SEC's bytes, less the linker's gap between its code and its real-mode entry
  std::vector<PlacedImage> images;  // the PEI core first
  std::vector<std::string> dxeFiles;        // the DXE core and drivers the BFV holds, in file order
  std::vector<std::string> missingModules;  // named modules (PEI and DXE) whose image was not found
};

// Throws std::runtime_error naming what is wrong (an image that does not load, a part that does not fit).
FlashImage buildFlashImage(const FlashInputs &inputs);

// The default inputs of a build tree: the platform description built into its database image and VPD region,
// the images in imageDir, SEC from secFile, and the DXE drivers of kDxeDrivers unless a list is given.
FlashInputs flashInputs(const std::filesystem::path &description, const std::filesystem::path &imageDir,
                        const std::filesystem::path &secFile, std::vector<std::string> modules,
                        std::optional<std::vector<std::string>> dxeDrivers = std::nullopt);

// A gdb script for QEMU's gdb stub at `remote`: SEC's symbols and each image's DWARF (from debugDir/<name>.efi)
// at the address it runs from, with the tree's firmware/ as the source directory (the images name their units
// relative to it).
std::string gdbScript(const FlashImage &image, const std::filesystem::path &secElf,
                      const std::filesystem::path &debugDir, const std::filesystem::path &sourceDir,
                      const std::string &remote);

}  // namespace hearth::flash
