// The DXE configuration database stand-in behind PCD_ACCESS_PROTOCOL: typed tokens by number.
#pragma once

#include <Protocol/PcdAccess.h>

#include <cstdint>
#include <map>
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
  static constexpr UINTN kPreferredHeight = 30;
  static constexpr UINTN kPreferredWidth = 34;

  explicit DxePcd(DxeFoundation &foundation);
  PCD_ACCESS_PROTOCOL *protocol() { return &protocol_; }

  // A token of 1, 2, 4 or 8 bytes with its initial value.
  void defineToken(UINTN token, size_t size, uint64_t value);
  uint64_t value(UINTN token) const;
  const std::vector<PcdWrite> &writes() const { return writes_; }

  uint64_t read(UINTN token, size_t size) const;
  EFI_STATUS write(UINTN token, size_t size, uint64_t value);

 private:
  struct Token {
    size_t size;
    uint64_t value;
  };
  DxeFoundation &foundation_;
  PCD_ACCESS_PROTOCOL protocol_{};
  std::map<UINTN, Token> tokens_;
  std::vector<PcdWrite> writes_;
};

}  // namespace hearth
