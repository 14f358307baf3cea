// Hearth.fd, the 4 MiB flash image that QEMU maps below 4 GiB: the VPD region, the boot firmware volume (BFV) with
// the PEI core and the PEIMs as PE32 files, the DXE core and the DXE drivers as PE32+ files, and SEC with the reset
// vector at the top.
//
// The BFV's files, as the platform's module table (image/PlatformModules.h) names them and with the dependency
// sections it gives: first the PEIMs, TokenVault (its PE32 image, the database image as a raw section and its
// name), the platform module HearthPlatform, the machine's other modules (SmramGate, which only a Q35 machine
// dispatches, and TpmScout), the report module HearthReport; then the DXE core HearthDxeCore (file type DXE_CORE),
// which the PEI core finds by its type at the end of PEI; then the DXE drivers (file type DRIVER); and last the PEI
// core (file type PEI_CORE), which SEC finds by its type. One image boots both machine types. A module whose image
// is not built is left out, so the image can be built before every module exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "imagetools/PlatformModules.h"

namespace hearth::flash {

using platform::kDxeCore;
using platform::kPeiCore;
using platform::kPlatformModule;
using platform::kReportModule;
using platform::kTokenVault;

struct FlashInputs {
  std::vector<uint8_t> databaseImage;  // TokenVault's raw section
  std::vector<uint8_t> vpd;            // the VPD region's contents; the rest of its block stays erased
  std::filesystem::path imageDir;      // the PE32 images as the flash holds them (<name>.efi, without debug data)
  std::vector<uint8_t> sec;            // SEC and the reset vector, from the SEC base up (SecCore.bin)
  // Between the platform module and the report module: absent, the platform's modules with their whole
  // expressions; a list, those modules, their expressions without the platform conditions (dispatched as named).
  std::optional<std::vector<std::string>> modules;
  std::vector<std::string> dxeDrivers = platform::dxeDrivers();  // after the DXE core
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
  size_t secUsed = 0;                 // SEC's bytes, less the linker's gap between its code and its real-mode entry
  std::vector<PlacedImage> images;    // the PEI core first; as if every PEIM runs (placeImages)
  std::vector<std::string> dxeFiles;  // the DXE core and drivers the BFV holds, in file order
  std::vector<std::string> missingModules;  // named modules (PEI and DXE) whose image was not found
};

// Throws std::runtime_error naming what is wrong (an image that does not load, a part that does not fit).
FlashImage buildFlashImage(const FlashInputs &inputs);

// Where the images run when the PEI core dispatches these of the machine's modules (all of them when absent): the
// PEI core first, then each PEIM that runs, in volume order, at the next aligned address. The images' own order and
// sizes are image.images'.
std::vector<PlacedImage> placeImages(const std::vector<PlacedImage> &images,
                                     const std::optional<std::vector<std::string>> &dispatched);

// The default inputs of a build tree: the platform description built into its database image and VPD region,
// the images in imageDir, SEC from secFile, and the platform's DXE drivers unless a list is given.
FlashInputs flashInputs(const std::filesystem::path &description, const std::filesystem::path &imageDir,
                        const std::filesystem::path &secFile, std::optional<std::vector<std::string>> modules,
                        std::optional<std::vector<std::string>> dxeDrivers = std::nullopt);

// A gdb script for QEMU's gdb stub at `remote`: SEC's symbols and each image's DWARF (from debugDir/<name>.efi)
// at the address it runs from, with the tree's firmware/ as the source directory (the images name their units
// relative to it).
std::string gdbScript(const FlashImage &image, const std::filesystem::path &secElf,
                      const std::filesystem::path &debugDir, const std::filesystem::path &sourceDir,
                      const std::string &remote);

}  // namespace hearth::flash
