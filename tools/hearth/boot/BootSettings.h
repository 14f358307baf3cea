// What a boot request asks of the platform, in the forms both worlds take: the PEI boot's configuration (database
// image, VPD region, SKU, default store, variables) and the fw_cfg files that carry its settings to HearthPlatform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BootRequest.h"
#include "pei/PeiBoot.h"

namespace hearth::cli {

// The request's image (its platform description, its ready image, or the shipped description) at the machine's
// own addresses. Throws std::runtime_error for unreadable inputs.
PeiBootConfig bootConfigFor(const BootRequest &request);

// Why a ready image is unsound by the inspector's rules, read as the raw section beside the VPD block the boot maps
// (the first problem, and how many there are); nothing when it is sound. The module trusts its image, so a boot
// checks it before the module runs.
std::optional<std::string> unsoundImage(const PeiBootConfig &config);

// The fw_cfg files of the request, by name: what the host's emulated fw_cfg serves in `hearth boot` and what
// `hearth qemu` passes as -fw_cfg name=NAME,file=... (Platform/HearthSettings.h has their layout).
std::map<std::string, std::vector<uint8_t>> bootSettingsFiles(const BootRequest &request);

}  // namespace hearth::cli
