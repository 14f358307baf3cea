// The boot request as a PEI boot configuration and as its fw_cfg settings files.
#include "BootSettings.h"

#include "hearth/format/Files.h"
#include "imagetools/Builder.h"
#include "imagetools/Description.h"
#include "imagetools/Inspector.h"
#include <Platform/HearthMemoryMap.h>

#include "pei/PlatformSettings.h"

extern const char kEmbeddedPlatform[];

namespace hearth::cli {

PeiBootConfig bootConfigFor(const BootRequest &request) {
  PeiBootConfig config;
  if (!request.pcdImageFile.empty()) {
    config.databaseImage = readFile(request.pcdImageFile, file_kind::kDatabaseImage);
    // An image built by `hearth pcd build` keeps its VPD region beside it.
    config.vpdRegion = readOptionalFile(request.pcdImageFile + ".vpd", file_kind::kVpdRegion);
  } else if (!request.platformFile.empty()) {
    config = platformBootConfig(request.platformFile);
  } else {
    pcd::BuiltImage built = pcd::buildImage(pcd::parseDescription(kEmbeddedPlatform, "Hearth.toml (built in)"));
    config.databaseImage = std::move(built.image);
    config.vpdRegion = std::move(built.vpd);
  }
  config.sku = request.sku;
  config.defaultStore = request.defaultStore;
  config.variableImage = request.variableImage;
  // A report shows addresses, so they are the machine's own and the same on every run.
  config.physicalPlacement = true;
  return config;
}

std::optional<std::string> unsoundImage(const PeiBootConfig &config) {
  // The VPD region's flash block, erased past the region, as PeiBoot maps it.
  std::vector<uint8_t> vpd(std::max<size_t>(config.vpdRegion.size(), memory_map::kVpdSize), 0xFF);
  std::copy(config.vpdRegion.begin(), config.vpdRegion.end(), vpd.begin());
  pcd::Listing listing = pcd::inspect(config.databaseImage, {.vpd = vpd, .section = true});
  if (listing.ok()) return std::nullopt;
  size_t more = listing.problems.size() - 1;
  return listing.problems.front() +
         (more == 0 ? "" : ", and " + std::to_string(more) + " more problem" + (more == 1 ? "" : "s"));
}

std::map<std::string, std::vector<uint8_t>> bootSettingsFiles(const BootRequest &request) {
  // The settings alone decide the files; at the machine's addresses the VPD region needs none.
  PeiBootConfig settings;
  settings.sku = request.sku;
  settings.defaultStore = request.defaultStore;
  std::map<std::string, std::vector<uint8_t>> files;
  for (FwCfgFile &file : platformSettingsFiles(settings)) files[file.name] = std::move(file.data);
  return files;
}

}  // namespace hearth::cli
