// The platform module's fw_cfg settings files. The module that reads them (HearthPlatform) defines their names and
// formats; until it is in the flash image there is nothing it would read, so no file is passed.
#include "QemuSettings.h"

namespace hearth::cli {

std::map<std::string, std::vector<uint8_t>> platformSettingsFiles(const PlatformSettings &settings) {
  (void)settings;
  return {};
}

}  // namespace hearth::cli
