// TokenVault's services under the stand-in foundation: an image placed in the database HOB as start-up would
// place it, or started through the entry point, with the interface tables at hand.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Service.h>

#include <cstring>
#include <memory>

#include "Images.h"
#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"
#include "pei/PeiFoundation.h"

extern "C" EFI_STATUS EFIAPI TokenVaultEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

namespace hearth::test {

class TokenVaultFixture : public MachineFixture {
 protected:
  // The image goes into TokenVault's own file (so SKU selection finds the full image) and its live part into
  // the database HOB, with an empty callback table: the state start-up leaves, without start-up's own checks.
  void place(const pcd::BuiltImage &image) {
    boot(image);
    std::vector<uint8_t> live = image.liveDatabase();
    HobBuildGuidData(&mTokenDatabaseHobGuid, live.data(), live.size());
    UINTN tableLength = LocateTokenDatabase()->LocalTokenCount * SET_CALLBACK_ENTRY_SIZE;
    MemZero(HobBuildGuid(&mTokenVaultFileGuid, tableLength), tableLength);
  }

  // Start-up through the entry point, as the foundation dispatches it.
  EFI_STATUS start(const pcd::BuiltImage &image) {
    boot(image);
    return TokenVaultEntryPoint(file, foundation->services());
  }

  void boot(const pcd::BuiltImage &image) {
    built = image;
    foundation.reset();
    foundation = std::make_unique<PeiFoundation>(machine, 512 * 1024);
    GuidBytes fileName = guidBytes(&mTokenVaultFileGuid);
    foundation->addVolume(fv::buildVolume({{fileName, fv::kFileTypePeim, {{fv::kSectionRaw, built.image}}}}));
    foundation->installVariableService(variables);
    file = foundation->findFile(fileName);
  }

  uint8_t *database() { return reinterpret_cast<uint8_t *>(LocateTokenDatabase()); }
  uint8_t *slot(const std::string &name) { return database() + built.token(name).slot; }
  uint8_t *value(const std::string &name) { return database() + built.token(name).value; }
  uint16_t currentSize(const std::string &name) {
    uint16_t size;
    std::memcpy(&size, database() + LoadSizePairTable() + 2 * (built.token(name).sizePair + 1), 2);
    return size;
  }
  size_t LoadSizePairTable() { return LocateTokenDatabase()->SizePairTableOffset; }
  UINTN *callbackSlots(uint32_t localNumber) {
    return reinterpret_cast<UINTN *>(static_cast<uint8_t *>(HobGuidData(HobFirstGuid(&mTokenVaultFileGuid))) +
                                     (localNumber - 1) * SET_CALLBACK_ENTRY_SIZE);
  }
  size_t hobCount(uint16_t type) {
    size_t count = 0;
    for (const HobEntry &hob : foundation->hobs()) count += hob.type == type;
    return count;
  }

  const PCD_ACCESS_PPI &pcd = mPcdAccessPpi;
  const EFI_PEI_PCD_PPI &pi = mPeiPcdPpi;
  const PCD_INFO_ACCESS_PPI &info = mPcdInfoAccessPpi;
  VariableStore variables;
  pcd::BuiltImage built;
  std::unique_ptr<PeiFoundation> foundation;
  EFI_PEI_FILE_HANDLE file = nullptr;
};

}  // namespace hearth::test
