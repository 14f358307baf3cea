// The TPM instance GUID that names a discrete TPM 2.0 device, as stored in the TPM device token.
#pragma once

#include "../Base.h"

// 286BF25A-C2C3-408C-B3B4-25E6758B7317
#define DISCRETE_TPM2_DEVICE_GUID                                                  \
  {                                                                                \
    0x286BF25A, 0xC2C3, 0x408C, { 0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17 } \
  }
