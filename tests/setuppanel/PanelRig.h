// A boot of the DXE stand-in around SetupPanel: machine, console, variable store, foundation and the image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Protocol/HiiConfigAccess.h>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "dxe/DxePcd.h"
#include "dxe/GraphicsOutput.h"
#include "dxe/HiiDatabase.h"

namespace hearth::test {

inline const EFI_GUID kPanelFormSetGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
inline const EFI_GUID kPanelModuleGuid = {0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};
inline const EFI_GUID kConfigAccessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
inline const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

using Modes = std::vector<std::pair<uint32_t, uint32_t>>;

// One boot: a fresh foundation over a store that outlives it, as flash outlives a boot.
class PanelBoot {
 public:
  explicit PanelBoot(Machine &machine, FlashVariableStore &store) : foundation(machine, store) {}

  EFI_STATUS start() {
    image = foundation.loadImage("SetupPanel");
    return foundation.startImage(image);
  }
  EFI_STATUS unload() { return foundation.unloadImage(image); }

  EFI_HII_CONFIG_ACCESS_PROTOCOL *configAccess() {
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(foundation.handleProtocol(image, kConfigAccessGuid));
  }
  EFI_HII_HANDLE formHandle() {
    for (EFI_HII_HANDLE handle : foundation.hii().handles()) {
      if (guidEqual(foundation.hii().list(handle)->guid, kPanelModuleGuid)) return handle;
    }
    return nullptr;
  }
  // The forms package as the database holds it now.
  std::vector<uint8_t> formsPackage() {
    for (const Package &package : foundation.hii().list(formHandle())->packages) {
      if (packageType(package) == EFI_HII_PACKAGE_FORMS) return package;
    }
    return {};
  }
  // GUID=...&NAME=MainFormState&PATH=... for the driver's varstore.
  std::u16string configHeader() {
    std::u16string header = u"GUID=";
    auto hex = [&header](uint64_t value, int digits) {
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        header.push_back(u"0123456789abcdef"[(value >> shift) & 0xF]);
    };
    const uint8_t *guid = reinterpret_cast<const uint8_t *>(&kPanelFormSetGuid);
    for (int index = 0; index < 16; ++index) hex(guid[index], 2);
    header += u"&NAME=";
    for (char c : std::string("MainFormState")) hex(static_cast<uint8_t>(c), 4);
    header += u"&PATH=";
    auto *path = static_cast<const uint8_t *>(foundation.handleProtocol(image, kDevicePathGuid));
    for (size_t index = 0;
         path != nullptr && index < devicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path)); ++index) {
      hex(path[index], 2);
    }
    return header;
  }

  struct Extracted {
    EFI_STATUS status = EFI_SUCCESS;
    std::u16string text;
    uint32_t index = 0;
    std::u16string results;
  };
  // The form state as the browser would read it: ExtractConfig, then the routing protocol's decoding.
  Extracted extract(const char16_t *request) {
    Extracted out;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    out.status = configAccess()->ExtractConfig(
        configAccess(), const_cast<EFI_STRING>(reinterpret_cast<const CHAR16 *>(request)), &progress, &results);
    if (EFI_ERROR(out.status)) return out;
    out.results = results;
    uint8_t block[36] = {};
    UINTN size = sizeof(block);
    EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = foundation.hii().routingProtocol();
    EXPECT_EQ(routing->ConfigToBlock(routing, results, block, &size, &progress), EFI_SUCCESS);
    foundation.bootServices()->FreePool(results);
    out.text = reinterpret_cast<const char16_t *>(block);
    std::memcpy(&out.index, block + 32, 4);
    return out;
  }
  Extracted extract() {
    std::u16string request = configHeader();
    return extract(request.c_str());
  }
  // RouteConfig with a NextModeIndex of the caller's choosing, encoded as the routing protocol does it.
  EFI_STATUS routeIndex(uint32_t index, EFI_STRING *progressOut = nullptr, std::u16string *configOut = nullptr) {
    std::u16string configuration = configHeader() + u"&OFFSET=20&WIDTH=4&VALUE=";
    for (int shift = 28; shift >= 0; shift -= 4) configuration.push_back(u"0123456789abcdef"[(index >> shift) & 0xF]);
    if (configOut != nullptr) *configOut = configuration;
    routed = configuration;
    EFI_STRING progress = nullptr;
    EFI_STATUS status =
        configAccess()->RouteConfig(configAccess(), reinterpret_cast<CHAR16 *>(routed.data()), &progress);
    if (progressOut != nullptr) *progressOut = progress;
    return status;
  }

  std::vector<std::string> journalOf(const std::vector<std::string> &wanted) const {
    std::vector<std::string> result;
    for (const std::string &entry : foundation.journal()) {
      for (const std::string &prefix : wanted) {
        // An entry has to start with the prefix, so "InstallMultiple" does not pick up
        // "UninstallMultiple...". An entry that fits two prefixes would be listed twice, so the
        // wanted prefixes must not overlap.
        if (entry.rfind(prefix, 0) == 0) result.push_back(entry);
      }
    }
    return result;
  }

  DxeFoundation foundation;
  EFI_HANDLE image = nullptr;
  std::u16string routed;  // the last configuration handed to RouteConfig
};

// A PlatformConfig record of 8 bytes.
inline std::vector<uint8_t> record(uint32_t width, uint32_t height) {
  // Width comes first, both in little-endian order: 800 by 600 is 20 03 00 00 58 02 00 00.
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &width, 4);
  std::memcpy(bytes.data() + 4, &height, 4);
  return bytes;
}

class PanelFixture : public MachineFixture {
 protected:
  PanelBoot &boot() {
    // Created on first use, so failures and devices set up through boot() before start() belong to
    // the same foundation that start() uses.
    if (!boot_) boot_ = std::make_unique<PanelBoot>(machine, store);
    return *boot_;
  }
  // The next boot: the same store, a new foundation and a new image.
  PanelBoot &reboot() {
    // The old foundation goes before the new one is built, and the console is cleared so that its
    // text belongs to the new boot alone.
    boot_.reset();
    console->clear();
    return boot();
  }
  void storeConfig(std::vector<uint8_t> bytes) {
    store.set(u"PlatformConfig", guidBytes(&kPanelFormSetGuid), 0x7, std::move(bytes));
  }
  void TearDown() override {
    // A test that never called boot() has nothing to check; otherwise the records are read before
    // the boot is destroyed.
    if (boot_) {
      EXPECT_TRUE(boot_->foundation.overruns().empty());
      EXPECT_TRUE(boot_->foundation.badFrees().empty());
    }
    boot_.reset();
    MachineFixture::TearDown();
  }

  FlashVariableStore store;
  std::unique_ptr<PanelBoot> boot_;
};

}  // namespace hearth::test
