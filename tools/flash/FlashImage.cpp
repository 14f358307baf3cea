// Lays out Hearth.fd; each image is checked with the loader the firmware itself uses, so an image the PEI core
// would refuse is refused here, at build time.
#include "FlashImage.h"

#include <Guid/TokenDatabase.h>
#include <Library/PeImageLib.h>
#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "common/BoundedFile.h"
#include "imagetools/Builder.h"
#include "imagetools/Description.h"
#include "imagetools/FirmwareVolume.h"

namespace hearth::flash {

namespace {

// Builds the flash image in memory from the VPD region, the firmware modules and SEC, and works
// out where the PEI images will run. flashInputs gathers the parts, buildFlashImage checks and
// lays them out, placeImages assigns load addresses, and gdbScript turns those addresses into
// symbol commands. Regions are placed by their physical address less the flash base, over a buffer
// filled with this erased value, so whatever is not written stays erased. A part that is malformed
// or too large throws, while most absent modules are only left out.
constexpr uint8_t kErased = 0xFF;

std::vector<uint8_t> readBytes(const std::filesystem::path &path) {
  return readBoundedFile(path, file_kind::kModuleImage);
}

// info is filled by the inspection in loadModule and means nothing until that has returned true.
struct Module {
  std::string name;
  std::vector<uint8_t> pe32;
  PE_IMAGE_INFO info{};
};

// An image for the PEI phase is an IA32 PE32 image; one for DXE an X64 PE32+ image.
bool loadModule(const std::filesystem::path &dir, const std::string &name, Module &module,
                uint16_t machine = PE_IMAGE_MACHINE_IA32) {
  std::filesystem::path path = dir / (name + ".efi");
  // An absent file returns false and leaves module untouched, so the caller decides whether that
  // matters. A file that exists but does not load throws instead.
  if (!std::filesystem::is_regular_file(path)) return false;
  module.name = name;
  module.pe32 = readBytes(path);
  EFI_STATUS status = PeImageInspect(module.pe32.data(), module.pe32.size(), &module.info);
  // The machine type is compared as well because an image can be well formed and still belong to
  // the other phase, such as an X64 driver named in the PEI list.
  if (EFI_ERROR(status) || module.info.Machine != machine) {
    throw std::runtime_error(path.string() + (machine == PE_IMAGE_MACHINE_IA32
                                                  ? " is not an IA32 PE32 image the PEI core loads"
                                                  : " is not an X64 PE32+ image the DXE loading step loads"));
  }
  return true;
}

// Rounds up by division, so any nonzero alignment works, not just powers of two: 0x1001 with
// 0x1000 gives 0x2000, and 0x2000 stays as it is.
uint32_t alignUp(uint64_t value, uint64_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

}  // namespace

FlashImage buildFlashImage(const FlashInputs &inputs) {
  FlashImage flash;
  flash.bytes.assign(HEARTH_FLASH_SIZE, kErased);

  // Checked before the copy, which has no bound of its own and would run on into the next region.
  if (inputs.vpd.size() > HEARTH_VPD_SIZE) throw std::runtime_error("the VPD region is larger than its 64 KiB block");
  std::copy(inputs.vpd.begin(), inputs.vpd.end(), flash.bytes.begin() + (HEARTH_VPD_BASE - HEARTH_FLASH_BASE));
  flash.vpdUsed = inputs.vpd.size();

  bool platformConditions = !inputs.modules.has_value();
  std::vector<std::string> listed = inputs.modules ? *inputs.modules : platform::machineModules();
  // This order becomes the file order in the volume and the order of load addresses, so the token
  // database comes first and the report module last.
  std::vector<std::string> order = {kTokenVault, kPlatformModule};
  order.insert(order.end(), listed.begin(), listed.end());
  order.push_back(kReportModule);
  std::vector<Module> modules;
  for (const std::string &name : order) {
    Module module;
    if (loadModule(inputs.imageDir, name, module)) {
      modules.push_back(std::move(module));
    } else if (name == kTokenVault) {
      throw std::runtime_error("no TokenVault image in " + inputs.imageDir.string());
    } else if (name != kPlatformModule && name != kReportModule) {
      flash.missingModules.push_back(name);
    }
  }
  Module core;
  if (!loadModule(inputs.imageDir, kPeiCore, core)) {
    throw std::runtime_error("no PEI core image (" + std::string(kPeiCore) + ".efi) in " + inputs.imageDir.string());
  }
  std::vector<std::string> dxeOrder = {kDxeCore};
  dxeOrder.insert(dxeOrder.end(), inputs.dxeDrivers.begin(), inputs.dxeDrivers.end());
  std::vector<Module> dxeModules;
  for (const std::string &name : dxeOrder) {
    Module module;
    // An absent DXE image, the DXE core included, is recorded and does not stop the build.
    if (loadModule(inputs.imageDir, name, module, PE_IMAGE_MACHINE_X64)) {
      dxeModules.push_back(std::move(module));
    } else {
      flash.missingModules.push_back(name);
    }
  }

  std::vector<fv::File> files;
  // A module without a dependency expression gets no such section at all, rather than an empty
  // one.
  auto depex = [](fv::File &file, const std::string &name, bool conditions) {
    std::vector<uint8_t> section = platform::depexSection(name, conditions);
    if (!section.empty()) file.sections.push_back({platform::depexSectionType(name), std::move(section)});
  };
  for (const Module &module : modules) {
    fv::File file;
    file.name = platform::fileName(module.name);
    file.type = fv::kFileTypePeim;
    file.sections.push_back({fv::kSectionPe32, module.pe32});
    if (module.name == kTokenVault) file.sections.push_back({fv::kSectionRaw, inputs.databaseImage});
    depex(file, module.name, platformConditions);
    file.sections.push_back(fv::userInterfaceSection(module.name));
    files.push_back(std::move(file));
  }
  for (const Module &module : dxeModules) {
    fv::File file{platform::fileName(module.name),
                  module.name == kDxeCore ? fv::kFileTypeDxeCore : fv::kFileTypeDriver,
                  {{fv::kSectionPe32, module.pe32}}};
    // DXE files always keep their platform conditions; only the PEIMs lose them when the caller
    // names a list.
    depex(file, module.name, true);
    file.sections.push_back(fv::userInterfaceSection(module.name));
    files.push_back(std::move(file));
    flash.dxeFiles.push_back(module.name);
  }
  files.push_back({platform::fileName(kPeiCore),
                   fv::kFileTypePeiCore,
                   {{fv::kSectionPe32, core.pe32}, fv::userInterfaceSection(kPeiCore)}});
  // Built first without a size limit, to learn the length the files really take. That length
  // serves the error message and the count of used bytes, neither of which the padded volume could
  // give.
  std::vector<uint8_t> used = fv::buildVolume(files);
  std::vector<uint8_t> volume;
  try {
    volume = fv::buildVolume(files, HEARTH_BOOT_VOLUME_SIZE);
  } catch (const std::length_error &) {
    // Turns the builder's length_error into the runtime_error that callers are told to expect.
    throw std::runtime_error("the boot firmware volume's files take " + std::to_string(used.size()) +
                             " bytes, more than its 1 MiB");
  }
  std::copy(volume.begin(), volume.end(), flash.bytes.begin() + (HEARTH_BOOT_VOLUME_BASE - HEARTH_FLASH_BASE));
  // The used part, up to its last non-erased byte.
  size_t end = used.size();
  while (end > 0 && used[end - 1] == kErased) --end;
  flash.bootVolumeUsed = end;

  if (inputs.sec.empty() || inputs.sec.size() > HEARTH_SEC_SIZE) {
    throw std::runtime_error("SEC is " + std::to_string(inputs.sec.size()) + " bytes; it must fit the top 64 KiB");
  }
  std::copy(inputs.sec.begin(), inputs.sec.end(), flash.bytes.begin() + (HEARTH_SEC_BASE - HEARTH_FLASH_BASE));
  // The linker fills the space between SEC's code and its real-mode entry with zeros; long runs of them are gap.
  flash.secUsed = inputs.sec.size();
  // Each pass measures the run of zeros at this position and jumps past it, so a run is counted
  // once. A nonzero byte gives a run of 0 and advances by one, which keeps the loop moving.
  for (size_t at = 0; at < inputs.sec.size();) {
    size_t run = 0;
    while (at + run < inputs.sec.size() && inputs.sec[at + run] == 0) ++run;
    // A run of 300 zeros is taken off the total; one of 255 still counts as SEC's own bytes.
    if (run >= 256) flash.secUsed -= run;
    at += run == 0 ? 1 : run;
  }

  // Placed as if every PEIM is dispatched; placeImages lays them out again for the modules a machine runs.
  auto image = [](const Module &module) {
    // The base is 0 for now, which makes the entry point a plain offset, the form placeImages
    // recovers by subtracting base from entry.
    return PlacedImage{module.name, 0, module.info.SizeOfImage, module.info.EntryPoint, module.info.ImageBase};
  };
  // The core has to be first, because placeImages knows it by its index and not by its name. DXE
  // images are not added, so they get no load address here and no symbols in the gdb script.
  flash.images.push_back(image(core));
  for (const Module &module : modules) flash.images.push_back(image(module));
  flash.images = placeImages(flash.images, std::nullopt);
  return flash;
}

std::vector<PlacedImage> placeImages(const std::vector<PlacedImage> &images,
                                     const std::optional<std::vector<std::string>> &dispatched) {
  std::vector<PlacedImage> placed;
  uint64_t cursor = HEARTH_IMAGE_BASE;
  for (size_t index = 0; index < images.size(); ++index) {
    PlacedImage image = images[index];
    bool runs = index == 0 || !dispatched || image.name == kTokenVault || image.name == kPlatformModule ||
                image.name == kReportModule ||
                std::find(dispatched->begin(), dispatched->end(), image.name) != dispatched->end();
    // A skipped image takes no space, so the ones after it move down.
    if (!runs) continue;
    // Subtracting the old base lets an already placed list be placed again. An image at 0x1000
    // with entry 0x1240 has offset 0x240, and moved to 0x5000 it gets entry 0x5240.
    uint32_t entry = image.entry - image.base;
    image.base = static_cast<uint32_t>(cursor);
    image.entry = static_cast<uint32_t>(cursor + entry);
    cursor = alignUp(cursor + image.size, HEARTH_IMAGE_ALIGNMENT);
    // The end is tested after rounding up, and an end exactly at the area's limit still fits.
    if (cursor > static_cast<uint64_t>(HEARTH_IMAGE_BASE) + HEARTH_IMAGE_AREA_SIZE) {
      throw std::runtime_error("the images do not fit the image area");
    }
    placed.push_back(image);
  }
  return placed;
}

FlashInputs flashInputs(const std::filesystem::path &description, const std::filesystem::path &imageDir,
                        const std::filesystem::path &secFile, std::optional<std::vector<std::string>> modules,
                        std::optional<std::vector<std::string>> dxeDrivers) {
  pcd::BuiltImage built = pcd::buildImage(pcd::loadDescription(description));
  FlashInputs inputs;
  inputs.databaseImage = std::move(built.image);
  inputs.vpd = std::move(built.vpd);
  inputs.imageDir = imageDir;
  inputs.sec = readBytes(secFile);
  inputs.modules = std::move(modules);
  // Without a list the platform's own drivers stay in place. An empty list is different: it leaves
  // the DXE core alone in the volume.
  if (dxeDrivers) inputs.dxeDrivers = std::move(*dxeDrivers);
  return inputs;
}

std::string gdbScript(const FlashImage &image, const std::filesystem::path &secElf,
                      const std::filesystem::path &debugDir, const std::filesystem::path &sourceDir,
                      const std::string &remote) {
  // Paths are written in absolute form so that gdb can be started from any directory.
  std::ostringstream script;
  script << "# Hearth.fd under QEMU's gdb stub, stopped at the reset vector. SEC's symbols are at their link\n"
         << "# addresses; each PE32 image's DWARF is moved to where the PEI core loads it.\n"
         << "set confirm off\n"
         << "set pagination off\n"
         << "directory " << std::filesystem::absolute(sourceDir / "firmware").lexically_normal().string() << "\n"
         << "file " << std::filesystem::absolute(secElf).lexically_normal().string() << "\n";
  char offset[16];
  for (const PlacedImage &placed : image.images) {
    // The offset is kept modulo 2^32, so an image that runs below its link address works too: base
    // 0x00800000 linked at 0x10000000 gives 0xF0800000, and adding that back in 32 bits returns
    // the base.
    std::snprintf(offset, sizeof offset, "0x%08X", static_cast<uint32_t>(placed.base - placed.linkedBase));
    // std::hex stays in force on the stream until std::dec resets it.
    script << "# " << placed.name << " at 0x" << std::hex << placed.base << ", entry 0x" << placed.entry << std::dec
           << "\n"
           << "add-symbol-file "
           << std::filesystem::absolute(debugDir / (placed.name + ".efi")).lexically_normal().string() << " -o "
           << offset << "\n";
  }
  // Connecting comes last, when the symbols are already loaded.
  script << "target remote " << remote << "\n";
  return script.str();
}

}  // namespace hearth::flash
