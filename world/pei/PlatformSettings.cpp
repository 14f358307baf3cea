// Encodes a boot's settings as the fw_cfg files the platform module reads.
#include "PlatformSettings.h"

#include <Platform/HearthMemoryMap.h>
#include <Platform/HearthSettings.h>

#include <stdexcept>

namespace hearth {

// The module's default and the machine's memory map name one address.
static_assert(HEARTH_VPD_BASE_DEFAULT == memory_map::kVpdBase);

namespace {

// Appends the low width bytes of value, least significant first on any host: put(bytes, 0x1234, 2)
// adds 0x34, then 0x12. Higher bits are dropped without an error, so a range that matters has to
// be checked before the call. The width must not exceed 8, as a shift by 64 is undefined.
void put(std::vector<uint8_t> &bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> little(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes;
  put(bytes, value, width);
  return bytes;
}

struct WidthCode {
  uint8_t code;
  size_t size;  // 0: the pointer buffer's own length
};

// The switch has no default: a value without a case reaches the throw below instead of being
// encoded under a wrong code.
WidthCode widthCode(TokenSetting::Width width) {
  switch (width) {
    case TokenSetting::Width::Uint8:
      return {HEARTH_TOKEN_WIDTH_UINT8, 1};
    case TokenSetting::Width::Uint16:
      return {HEARTH_TOKEN_WIDTH_UINT16, 2};
    case TokenSetting::Width::Uint32:
      return {HEARTH_TOKEN_WIDTH_UINT32, 4};
    case TokenSetting::Width::Uint64:
      return {HEARTH_TOKEN_WIDTH_UINT64, 8};
    case TokenSetting::Width::Boolean:
      return {HEARTH_TOKEN_WIDTH_BOOLEAN, 1};
    case TokenSetting::Width::Pointer:
      return {HEARTH_TOKEN_WIDTH_POINTER, 0};
  }
  throw std::invalid_argument("unknown token width");
}

}  // namespace

std::vector<uint8_t> encodeTokenSettings(const std::vector<TokenSetting> &settings) {
  // The count field has two bytes; 0x10000 settings would be written as a count of 0.
  if (settings.size() > 0xFFFF) throw std::invalid_argument("too many token settings for one file");
  std::vector<uint8_t> bytes;
  put(bytes, HEARTH_TOKEN_SETTINGS_VERSION, 2);
  put(bytes, settings.size(), 2);
  for (const TokenSetting &setting : settings) {
    WidthCode width = widthCode(setting.width);
    // A fixed width ignores setting.bytes; an empty pointer buffer gives length 0 and no value
    // bytes.
    size_t length = width.size != 0 ? width.size : setting.bytes.size();
    if (length > HEARTH_TOKEN_SETTING_MAX_VALUE) {
      throw std::invalid_argument("a pointer setting of token " + std::to_string(setting.number) + " is longer than " +
                                  std::to_string(HEARTH_TOKEN_SETTING_MAX_VALUE) + " bytes");
    }
    put(bytes, width.code, 1);
    // This flag must agree with the insert below, or a reader would take value bytes for the
    // space.
    put(bytes, setting.space ? HEARTH_TOKEN_FLAG_IN_SPACE : 0, 1);
    put(bytes, length, 2);
    put(bytes, setting.number, 4);
    if (setting.space) bytes.insert(bytes.end(), setting.space->begin(), setting.space->end());
    if (width.size != 0) {
      put(bytes, setting.value, width.size);
    } else {
      bytes.insert(bytes.end(), setting.bytes.begin(), setting.bytes.end());
    }
  }
  return bytes;
}

// Adds a file just for what is set, so a configuration without settings and without a base gives
// an empty vector. Exceptions of encodeTokenSettings pass through to the caller.
std::vector<FwCfgFile> platformSettingsFiles(const PeiBootConfig &config, std::optional<uint64_t> vpdBase) {
  std::vector<FwCfgFile> files;
  if (config.sku) files.push_back({HEARTH_SETTING_SKU, little(*config.sku, 8)});
  if (config.defaultStore) files.push_back({HEARTH_SETTING_DEFAULT_STORE, little(*config.defaultStore, 2)});
  if (!config.settings.empty()) files.push_back({HEARTH_SETTING_TOKENS, encodeTokenSettings(config.settings)});
  if (vpdBase && *vpdBase != HEARTH_VPD_BASE_DEFAULT) files.push_back({HEARTH_SETTING_VPD_BASE, little(*vpdBase, 8)});
  return files;
}

}  // namespace hearth
