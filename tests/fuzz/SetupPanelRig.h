// SetupPanel linked into the fuzz program and started on the DXE foundation from its entry point, as the
// foundation starts an image it loaded, with a graphics output of the caller's modes before it.
#pragma once

#include <memory>

#include <Library/DxePcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Platform.h>
#include <Protocol/DevicePathUtilities.h>

#include "PanelRig.h"
#include <Foundation/DxeCore.h>

extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL *mDevicePathLibDevicePathUtilities;

namespace hearth::fuzz {

class SetupPanelRig {
 public:
  SetupPanelRig() {
    machine.setRecording(false);
    machine.makeCurrent();
    machine.setHaltPolicy(HaltPolicy::Stop);
  }

  // A fresh boot over the store; the status of the entry point.
  EFI_STATUS boot(const test::Modes &modes) {
    panel.reset();
    freshGlobals();
    panel = std::make_unique<test::PanelBoot>(machine, store);
    if (!modes.empty()) panel->foundation.installGraphicsOutput(modes);
    DXE_CORE_IMAGE_INFO info{};
    info.Name = "SetupPanel";
    info.ImageBase = reinterpret_cast<void *>(&SetupPanelEntryPoint);
    info.EntryPoint = SetupPanelEntryPoint;
    if (EFI_ERROR(DxeCoreInstallImage(panel->foundation.core(), &info, &panel->image))) __builtin_trap();
    return panel->foundation.startImage(panel->image);
  }

  // A loaded image starts with its globals zero; the copy linked in here is started again and again.
  static void freshGlobals() {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gHiiString = nullptr;
    gHiiDatabase = nullptr;
    gHiiConfigRouting = nullptr;
    gHiiFont = nullptr;
    gHiiImage = nullptr;
    mPcd = nullptr;
    mDevicePathLibDevicePathUtilities = nullptr;
    mGopModes = nullptr;
    mGopModeCount = 0;
    mGopEvent = nullptr;
    mGopRegistration = nullptr;
    mFormHiiHandle = nullptr;
    mPanelConfigAccess = {};
  }

  Machine machine;
  FlashVariableStore store;
  std::unique_ptr<test::PanelBoot> panel;
};

}  // namespace hearth::fuzz
