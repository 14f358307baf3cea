// PCD_ACCESS_PROTOCOL over the stand-in's tokens; token-space, pointer, SKU and callback slots are not provided.
#include "dxe/DxePcd.h"

#include <string>
#include <utility>

namespace hearth {

namespace {

const EFI_GUID kPcdAccessProtocol = PCD_ACCESS_PROTOCOL_GUID;

DxePcd &pcd() { return DxeFoundation::current().pcd(); }

[[noreturn]] void unused(const char *slot) {
  throw UnsupportedService(std::string("PCD_ACCESS_PROTOCOL slot ") + slot + " is not provided");
}

template <typename T>
T EFIAPI readTyped(UINTN token) {
  return static_cast<T>(pcd().read(token, sizeof(T)));
}

template <typename T>
EFI_STATUS EFIAPI writeTyped(UINTN token, T value) {
  return pcd().write(token, sizeof(T), static_cast<uint64_t>(value));
}

UINTN EFIAPI readSize(UINTN) { unused("ReadSize"); }
VOID EFIAPI selectSku(UINTN) { unused("SelectSku"); }
VOID *EFIAPI readPointer(UINTN) { unused("ReadPointer"); }
EFI_STATUS EFIAPI writePointer(UINTN, UINTN *, VOID *) { unused("WritePointer"); }

template <typename T>
T EFIAPI readInSpace(const EFI_GUID *, UINTN) {
  unused("Read...InSpace");
}
template <typename T>
EFI_STATUS EFIAPI writeInSpace(const EFI_GUID *, UINTN, T) {
  unused("Write...InSpace");
}
EFI_STATUS EFIAPI writePointerInSpace(const EFI_GUID *, UINTN, UINTN *, VOID *) { unused("WritePointerInSpace"); }
EFI_STATUS EFIAPI updateCallback(const EFI_GUID *, UINTN, EFI_PEI_PCD_PPI_CALLBACK) { unused("SetCallback"); }
EFI_STATUS EFIAPI nextToken(const EFI_GUID *, UINTN *) { unused("NextToken"); }
EFI_STATUS EFIAPI nextTokenSpace(const EFI_GUID **) { unused("NextTokenSpace"); }

}  // namespace

DxePcd::DxePcd(DxeFoundation &foundation) : foundation_(foundation) {
  protocol_ = {selectSku,
               readTyped<UINT8>,
               readTyped<UINT16>,
               readTyped<UINT32>,
               readTyped<UINT64>,
               readPointer,
               readTyped<BOOLEAN>,
               readSize,
               readInSpace<UINT8>,
               readInSpace<UINT16>,
               readInSpace<UINT32>,
               readInSpace<UINT64>,
               readInSpace<VOID *>,
               readInSpace<BOOLEAN>,
               readInSpace<UINTN>,
               writeTyped<UINT8>,
               writeTyped<UINT16>,
               writeTyped<UINT32>,
               writeTyped<UINT64>,
               writePointer,
               writeTyped<BOOLEAN>,
               writeInSpace<UINT8>,
               writeInSpace<UINT16>,
               writeInSpace<UINT32>,
               writeInSpace<UINT64>,
               writePointerInSpace,
               writeInSpace<BOOLEAN>,
               updateCallback,
               updateCallback,
               nextToken,
               nextTokenSpace};
  // The graphics console's resolution tokens, 32 bits each.
  defineToken(kPreferredHeight, 4, 600);
  defineToken(kPreferredWidth, 4, 800);
  EFI_HANDLE handle = nullptr;
  foundation_.installProtocol(&handle, kPcdAccessProtocol, &protocol_);
}

void DxePcd::defineToken(UINTN token, size_t size, uint64_t value) { tokens_[token] = Token{size, value}; }

uint64_t DxePcd::value(UINTN token) const { return tokens_.at(token).value; }

uint64_t DxePcd::read(UINTN token, size_t size) const {
  auto it = tokens_.find(token);
  // A token number the database does not hold is a broken build, as in the real database.
  if (it == tokens_.end()) throw ServiceMisuse("PCD token " + std::to_string(token) + " does not exist");
  if (it->second.size != size) throw ServiceMisuse("PCD token " + std::to_string(token) + " read at the wrong size");
  return it->second.value;
}

EFI_STATUS DxePcd::write(UINTN token, size_t size, uint64_t value) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) throw ServiceMisuse("PCD token " + std::to_string(token) + " does not exist");
  EFI_STATUS injected;
  if (foundation_.takeFailure(DxeService::PcdWrite, &injected)) return injected;
  if (it->second.size != size) return EFI_INVALID_PARAMETER;
  it->second.value = value;
  writes_.push_back({token, value, size});
  foundation_.note("PcdWrite " + std::to_string(token) + "=" + std::to_string(value));
  return EFI_SUCCESS;
}

}  // namespace hearth
