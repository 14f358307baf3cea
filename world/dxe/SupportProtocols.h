// The device-path utilities, HII font and HII image protocols that drivers locate at start-up.
#pragma once

#include <Protocol/DevicePathUtilities.h>
#include <Protocol/HiiFont.h>
#include <Protocol/HiiImage.h>

#include "dxe/DxeFoundation.h"

namespace hearth {

class SupportProtocols {
 public:
  explicit SupportProtocols(DxeFoundation &foundation);
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *devicePathUtilities() { return &devicePathUtilities_; }

 private:
  DxeFoundation &foundation_;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL devicePathUtilities_{};
  EFI_HII_FONT_PROTOCOL font_{};
  EFI_HII_IMAGE_PROTOCOL image_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hearth
