// The support library linked into the test, bound to a fresh DXE stand-in as a driver's entry would bind it.
#pragma once

#include <Library/DxePcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "MachineFixture.h"
#include "Platform.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HiiDatabase.h"

namespace hearth::test {

class LibraryFixture : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    static const EFI_GUID kDriverMarker = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // driverHandle is still null here, so installing a marker on it is what creates the handle the
    // constructors need.
    ASSERT_EQ(foundation->installProtocol(&driverHandle, kDriverMarker, this), EFI_SUCCESS);
    UefiBootServicesTableLibConstructor(driverHandle, foundation->systemTable());
    UefiRuntimeServicesTableLibConstructor(driverHandle, foundation->systemTable());
    UefiHiiServicesLibConstructor(driverHandle, foundation->systemTable());
    // This library global outlives a test; a pointer into the previous foundation would dangle,
    // and null makes the next token write bind again.
    mPcd = nullptr;
  }
  void TearDown() override {
    // The records live in the foundation, so they are read before it is dropped.
    EXPECT_TRUE(foundation->badFrees().empty());
    EXPECT_TRUE(foundation->overruns().empty());
    foundation.reset();
    MachineFixture::TearDown();
  }
  EFI_HII_HANDLE publishPanelPackages() {
    return PublishPackageList(&kListGuid, driverHandle, PanelStringsImage(), PanelFormsImage(),
                              static_cast<const PACKAGE_ARRAY *>(nullptr));
  }
  const Package &packageOf(EFI_HII_HANDLE handle, uint8_t type) {
    for (const Package &package : foundation->hii().list(handle)->packages) {
      if (packageType(package) == type) return package;
    }
    // A reference has to name a real package, so a type that is not in the list throws.
    throw std::logic_error("no such package");
  }

  static constexpr EFI_GUID kListGuid = {0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};
  static constexpr EFI_GUID kFormSetGuid = {
      0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_HANDLE driverHandle = nullptr;
};

}  // namespace hearth::test
