// The host's view of the core's DXE configuration database behind PCD_ACCESS_PROTOCOL: typed tokens by number.
#pragma once

#include <Platform/HearthDxeTokens.h>
#include <Protocol/PcdAccess.h>

#include <cstdint>
#include <vector>

#include "dxe/DxeFoundation.h"

namespace hearth {

struct PcdWrite {
  UINTN token = 0;
  uint64_t value = 0;
  size_t size = 0;
};

class DxePcd {
 public:
  // Token numbers of the DXE database that the platform driver writes.
  static constexpr UINTN kPreferredHeight = HEARTH_DXE_TOKEN_PREFERRED_HEIGHT;
  static constexpr UINTN kPreferredWidth = HEARTH_DXE_TOKEN_PREFERRED_WIDTH;
  static constexpr DXE_CORE_PCD_TOKEN kPlatformTokens[] = HEARTH_DXE_TOKENS;

  // Defines the graphics console's resolution tokens in the core's database.
  explicit DxePcd(DxeFoundation &foundation);
  PCD_ACCESS_PROTOCOL *protocol() { return &foundation_.core()->Pcd; }

  // A token of 1, 2, 4 or 8 bytes with its initial value.
  void defineToken(UINTN token, size_t size, uint64_t value);
  // Throws std::out_of_range for a token the database does not hold.
  uint64_t value(UINTN token) const;
  const std::vector<PcdWrite> &writes() const { return writes_; }
  // The core stored a value.
  void recordWrite(UINTN token, uint64_t value, size_t size) { writes_.push_back({token, value, size}); }

 private:
  DxeFoundation &foundation_;
  std::vector<PcdWrite> writes_;
};

}  // namespace hearth
