// The form-set class GUID under which setup browsers list platform configuration forms.
#pragma once

#include "../Base.h"

// 93039971-8545-4B04-B45E-32EB8326040E
#define EFI_HII_PLATFORM_SETUP_FORMSET_GUID                                        \
  {                                                                                \
    0x93039971, 0x8545, 0x4B04, { 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E } \
  }
