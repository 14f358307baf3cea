// ResetSystem on the host: the machine does not restart, the caller's run ends. The service throws SystemReset out
// of the image that called it, to whoever started that image.
#pragma once

#include <Uefi/UefiSystemTable.h>

namespace hearth {

struct SystemReset {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
};

}  // namespace hearth
