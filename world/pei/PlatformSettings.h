// The fw_cfg files that carry a boot's settings to the HearthPlatform module (Platform/HearthSettings.h has
// their layout): the SKU, the default store, token writes and, for a VPD region placed off the flash, its base.
#pragma once

#include <optional>
#include <vector>

#include "machine/FwCfg.h"
#include "pei/PeiBoot.h"

namespace hearth {

// The settings of the configuration; vpdBase only when the VPD region is not the flash's first block.
std::vector<FwCfgFile> platformSettingsFiles(const PeiBootConfig &config,
                                             std::optional<uint64_t> vpdBase = std::nullopt);

// opt/hearth/tokens for these writes, in order. Throws std::invalid_argument for a pointer value longer than the
// module takes.
std::vector<uint8_t> encodeTokenSettings(const std::vector<TokenSetting> &settings);

}  // namespace hearth
