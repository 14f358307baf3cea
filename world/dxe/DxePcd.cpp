// The core's token table as the host defines and reads it.
#include "dxe/DxePcd.h"

#include <stdexcept>
#include <string>

namespace hearth {

// Building a DxePcd defines the platform's tokens in the core's database one at a time; later
// reads by number query that database directly, and failures surface as exceptions instead of
// status codes.
DxePcd::DxePcd(DxeFoundation &foundation) : foundation_(foundation) {
  for (const DXE_CORE_PCD_TOKEN &token : kPlatformTokens) defineToken(token.Token, token.Size, token.Value);
}

void DxePcd::defineToken(UINTN token, size_t size, uint64_t value) {
  if (EFI_ERROR(DxeCoreSetPcdToken(foundation_.core(), token, size, value))) {
    throw std::invalid_argument("PCD token " + std::to_string(token) + " cannot be defined");
  }
}

uint64_t DxePcd::value(UINTN token) const {
  const DXE_CORE_PCD_TOKEN *entry = DxeCoreFindPcdToken(foundation_.core(), token);
  // The lookup reports an unknown token as null, so the entry is read only after this check.
  if (entry == nullptr) throw std::out_of_range("PCD token " + std::to_string(token) + " does not exist");
  return entry->Value;
}

}  // namespace hearth
