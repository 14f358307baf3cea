// Builds a configuration database image, its SKU delta records and its VPD region from a Description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Description.h"

namespace hearth::pcd {

struct BuildOptions {
  // TokenVault cannot start without its core tokens; only fixtures for the services themselves drop them.
  bool requireCoreTokens = true;
  // Fixtures for the start-up's own range checks may carry patches outside their target.
  bool checkPatches = true;
};

struct TokenLayout {
  std::string name;
  std::string space;
  bool qualified = false;
  uint32_t number = 0;  // local number, or number within the space
  uint32_t localNumber = 0;
  uint32_t word = 0;      // the LocalTokenNumber word
  uint32_t slot = 0;      // database offset of the slot
  uint32_t value = 0;     // where the value's bytes are: database offset, or VPD offset for VPD tokens
  uint32_t maxSize = 0;   // pointer tokens
  uint32_t sizePair = 0;  // UINT16 element index of MaxSize, pointer tokens
};

struct BuiltImage {
  std::vector<uint8_t> image;  // the raw section: default image, then the SKU delta records
  std::vector<uint8_t> vpd;
  uint32_t imageLength = 0;
  uint32_t zeroAreaSize = 0;
  std::vector<TokenLayout> tokens;  // in local order
  std::vector<uint32_t> skuRecordOffsets;
  std::vector<Guid> guidList;

  const TokenLayout &token(const std::string &name) const;
  // The live database as start-up builds it: the default image and the zero area.
  std::vector<uint8_t> liveDatabase() const;
};

BuiltImage buildImage(const Description &description, const BuildOptions &options = {});

}  // namespace hearth::pcd
