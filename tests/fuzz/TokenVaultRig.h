// TokenVault linked into the fuzz program and started as the foundation starts it: its database image as the raw
// section of its file, a VPD region below 4 GiB (the module keeps the base in 32 bits) and a variable store; then
// driven through its PPIs by operations the input spells. A halt (a failed assertion) ends a run as it ends the
// module; anything else that goes wrong is the sanitizers' to report.
#pragma once

#include <Service.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "imagetools/FirmwareVolume.h"
#include "imagetools/Inspector.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"

extern "C" EFI_STATUS EFIAPI TokenVaultEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

namespace hearth::fuzz {

class TokenVaultRig {
 public:
  static constexpr size_t kVpdBytes = 0x10000;

  TokenVaultRig() {
    int low = sizeof(void *) == 8 ? MAP_32BIT : 0;
    vpd_ = static_cast<uint8_t *>(
        mmap(nullptr, kVpdBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | low, -1, 0));
    if (vpd_ == MAP_FAILED) __builtin_trap();
    machine_.setRecording(false);
  }
  ~TokenVaultRig() { munmap(vpd_, kVpdBytes); }

  // The VPD block as the flash holds it: the given bytes, the rest erased.
  std::span<const uint8_t> placeVpd(const std::vector<uint8_t> &vpd) {
    std::memset(vpd_, 0xFF, kVpdBytes);
    if (!vpd.empty()) std::memcpy(vpd_, vpd.data(), vpd.size() < kVpdBytes ? vpd.size() : kVpdBytes);
    return {vpd_, kVpdBytes};
  }

  // Starts TokenVault on the image over the VPD block placed last; false when start-up failed. A halt throws
  // ModuleHalted.
  bool start(const std::vector<uint8_t> &image, const VariableStore &variables) {
    machine_.makeCurrent();
    machine_.setHaltPolicy(HaltPolicy::Stop);
    foundation_.reset();
    foundation_ = std::make_unique<PeiFoundation>(machine_, 512 * 1024);
    GuidBytes fileName = guidBytes(&mTokenVaultFileGuid);
    if (EFI_ERROR(
            foundation_->addVolume(fv::buildVolume({{fileName, fv::kFileTypePeim, {{fv::kSectionRaw, image}}}})))) {
      return false;
    }
    foundation_->installVariableService(variables);
    if (EFI_ERROR(TokenVaultEntryPoint(foundation_->findFile(fileName), foundation_->services()))) return false;
    // As the platform module does: the VPD region's base into its core token.
    vpdBaseSet_ = !EFI_ERROR(mPcdAccessPpi.WriteUint64InSpace(&mCoreTokenSpaceGuid, TOKEN_VPD_BASE_ADDRESS,
                                                              static_cast<UINT64>(reinterpret_cast<uintptr_t>(vpd_))));
    return true;
  }

  // Each operation: a selector, a token (an index into the listing's tokens, or a raw number) and a value.
  void drive(FuzzInput &ops, const pcd::Listing &listing) {
    while (!ops.empty()) {
      uint8_t selector = ops.take<uint8_t>();
      uint16_t which = ops.take<uint16_t>();
      uint64_t value = ops.take<uint64_t>();
      const pcd::TokenListing *token =
          listing.tokens.empty() ? nullptr : &listing.tokens[which % listing.tokens.size()];
      // A VPD value lies wherever the base token says: only the platform sets it, so a run that changed it (a
      // write, a SKU record) reads no VPD token, nor does a number that names one.
      bool any = (selector & 0x80) != 0 || token == nullptr;
      const pcd::TokenListing *named = any ? byNumber(listing, which) : token;
      if (named != nullptr && named->kind == "vpd" && !vpdInPlace()) continue;
      operate(selector, token, which, value, listing);
    }
  }

  PeiFoundation &foundation() { return *foundation_; }

 private:
  static const pcd::TokenListing *byNumber(const pcd::Listing &listing, uint32_t localNumber) {
    for (const pcd::TokenListing &token : listing.tokens) {
      if (token.localNumber == localNumber) return &token;
    }
    return nullptr;
  }

  bool vpdInPlace() {
    return vpdBaseSet_ &&
           static_cast<uint32_t>(mPcdAccessPpi.ReadUint64InSpace(&mCoreTokenSpaceGuid, TOKEN_VPD_BASE_ADDRESS)) ==
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vpd_));
  }

  static void EFIAPI onSet(const EFI_GUID *, UINTN, VOID *data, UINTN size) {
    volatile uint8_t sink = 0;
    for (UINTN at = 0; at < size; ++at) sink = sink + static_cast<const uint8_t *>(data)[at];
  }

  void touch(const void *data, UINTN size) {
    volatile uint8_t sink = 0;
    for (UINTN at = 0; at < size && data != nullptr; ++at) sink = sink + static_cast<const uint8_t *>(data)[at];
  }

  void operate(uint8_t selector, const pcd::TokenListing *token, uint16_t raw, uint64_t value,
               const pcd::Listing &listing) {
    const PCD_ACCESS_PPI &pcd = mPcdAccessPpi;
    // A token of the listing by its own number (the matching width), or with bit 7 any number and any width.
    bool any = (selector & 0x80) != 0 || token == nullptr;
    UINTN number = any ? raw : token->localNumber;
    EFI_GUID space{};
    bool qualified = !any && token->spaceGuid && token->spaceNumber;
    if (qualified) {
      std::memcpy(&space, token->spaceGuid->data(), sizeof space);
      number = *token->spaceNumber;
    }
    const EFI_GUID *guid = qualified ? &space : nullptr;
    static const char *const kTypes[] = {"UINT8", "UINT16", "UINT32", "UINT64", "BOOLEAN", "POINTER"};
    std::string type = any ? kTypes[(selector >> 4) % 6] : token->type;
    uint8_t buffer[256];
    std::memset(buffer, static_cast<int>(value), sizeof buffer);
    UINTN size = (value >> 8) % (sizeof buffer + 1);
    switch (selector & 0x0F) {
      case 0:  // read at the token's width
        if (type == "UINT8")
          guid ? pcd.ReadUint8InSpace(guid, number) : pcd.ReadUint8(number);
        else if (type == "UINT16")
          guid ? pcd.ReadUint16InSpace(guid, number) : pcd.ReadUint16(number);
        else if (type == "UINT32")
          guid ? pcd.ReadUint32InSpace(guid, number) : pcd.ReadUint32(number);
        else if (type == "UINT64")
          guid ? pcd.ReadUint64InSpace(guid, number) : pcd.ReadUint64(number);
        else if (type == "BOOLEAN")
          guid ? pcd.ReadBooleanInSpace(guid, number) : pcd.ReadBoolean(number);
        else
          touch(guid ? pcd.ReadPointerInSpace(guid, number) : pcd.ReadPointer(number),
                guid ? pcd.ReadSizeInSpace(guid, number) : pcd.ReadSize(number));
        break;
      case 1:  // write at the token's width
        if (type == "UINT8")
          guid ? pcd.WriteUint8InSpace(guid, number, (UINT8)value) : pcd.WriteUint8(number, (UINT8)value);
        else if (type == "UINT16")
          guid ? pcd.WriteUint16InSpace(guid, number, (UINT16)value) : pcd.WriteUint16(number, (UINT16)value);
        else if (type == "UINT32")
          guid ? pcd.WriteUint32InSpace(guid, number, (UINT32)value) : pcd.WriteUint32(number, (UINT32)value);
        else if (type == "UINT64")
          guid ? pcd.WriteUint64InSpace(guid, number, value) : pcd.WriteUint64(number, value);
        else if (type == "BOOLEAN")
          guid ? pcd.WriteBooleanInSpace(guid, number, value & 1) : pcd.WriteBoolean(number, value & 1);
        else
          guid ? pcd.WritePointerInSpace(guid, number, &size, buffer) : pcd.WritePointer(number, &size, buffer);
        break;
      case 2:
        guid ? pcd.ReadSizeInSpace(guid, number) : pcd.ReadSize(number);
        break;
      case 3:
        pcd.SelectSku(static_cast<UINTN>(value));
        break;
      case 4:  // one of the SKU list's own ids
        if (!listing.skus.empty()) pcd.SelectSku(static_cast<UINTN>(listing.skus[raw % listing.skus.size()]));
        break;
      case 5: {  // enumerate a space (or the plain tokens), bounded by the database's count
        UINTN next = 0;
        for (unsigned steps = 0; steps < 0x10000 && !EFI_ERROR(pcd.NextToken(guid, &next)) && next != 0; ++steps) {
        }
        break;
      }
      case 6: {
        const EFI_GUID *next = nullptr;
        for (unsigned steps = 0; steps < 0x10000 && !EFI_ERROR(pcd.NextTokenSpace(&next)) && next != nullptr; ++steps) {
        }
        break;
      }
      case 7:
        pcd.RegisterSetCallback(guid, number, onSet);
        break;
      case 8:
        pcd.CancelSetCallback(guid, number, onSet);
        break;
      case 9: {
        EFI_PCD_INFO info{};
        if (!EFI_ERROR(mPcdInfoAccessPpi.QueryInfoInSpace(guid, number, &info)))
          touch(info.PcdName, info.PcdName ? std::strlen(info.PcdName) : 0);
        mPcdInfoAccessPpi.QuerySku();
        break;
      }
      case 10: {
        EFI_PCD_INFO info{};
        mGetPcdInfoPpi.GetInfo(guid, number, &info);
        break;
      }
      case 11:
        foundation_->installEndOfPei();
        break;
      default:
        break;
    }
  }

  Machine machine_;
  std::unique_ptr<PeiFoundation> foundation_;
  uint8_t *vpd_ = nullptr;
  bool vpdBaseSet_ = false;
};

}  // namespace hearth::fuzz
