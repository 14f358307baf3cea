// The settings a QEMU boot hands the platform module, as fw_cfg files (`-fw_cfg name=opt/hearth/...,file=...`).
// The platform module reads the same files from the host machine's emulated fw_cfg, so one function decides what
// they hold for both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hearth::cli {

struct PlatformSettings {
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
};

// fw_cfg file name -> contents. Only files the platform module reads belong here; none is passed for a setting
// left at its default.
std::map<std::string, std::vector<uint8_t>> platformSettingsFiles(const PlatformSettings &settings);

}  // namespace hearth::cli
