// The core's token table as the host defines and reads it.
#include "dxe/DxePcd.h"

#include <stdexcept>
#include <string>

namespace hearth {

DxePcd::DxePcd(DxeFoundation &foundation) : foundation_(foundation) {
  // The graphics console's resolution tokens, 32 bits each.
  defineToken(kPreferredHeight, 4, 600);
  defineToken(kPreferredWidth, 4, 800);
}

void DxePcd::defineToken(UINTN token, size_t size, uint64_t value) {
  if (EFI_ERROR(DxeCoreSetPcdToken(foundation_.core(), token, size, value))) {
    throw std::invalid_argument("PCD token " + std::to_string(token) + " cannot be defined");
  }
}

uint64_t DxePcd::value(UINTN token) const {
  const DXE_CORE_PCD_TOKEN *entry = DxeCoreFindPcdToken(foundation_.core(), token);
  if (entry == nullptr) throw std::out_of_range("PCD token " + std::to_string(token) + " does not exist");
  return entry->Value;
}

}  // namespace hearth
