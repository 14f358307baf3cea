// EFI_RT_PROPERTIES_TABLE: the configuration table that says which runtime services still work after
// ExitBootServices.
#pragma once

#include "../Base.h"

// EB66918A-7EEF-402A-842E-931D21C38AE9
#define EFI_RT_PROPERTIES_TABLE_GUID                                               \
  {                                                                                \
    0xEB66918A, 0x7EEF, 0x402A, { 0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9 } \
  }

#define EFI_RT_PROPERTIES_TABLE_VERSION 0x1

#define EFI_RT_SUPPORTED_GET_TIME 0x0001
#define EFI_RT_SUPPORTED_SET_TIME 0x0002
#define EFI_RT_SUPPORTED_GET_WAKEUP_TIME 0x0004
#define EFI_RT_SUPPORTED_SET_WAKEUP_TIME 0x0008
#define EFI_RT_SUPPORTED_GET_VARIABLE 0x0010
#define EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME 0x0020
#define EFI_RT_SUPPORTED_SET_VARIABLE 0x0040
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080
#define EFI_RT_SUPPORTED_CONVERT_POINTER 0x0100
#define EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT 0x0200
#define EFI_RT_SUPPORTED_RESET_SYSTEM 0x0400
#define EFI_RT_SUPPORTED_UPDATE_CAPSULE 0x0800
#define EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES 0x1000
#define EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO 0x2000

typedef struct {
  UINT16 Version;
  UINT16 Length;  // bytes of the whole table
  UINT32 RuntimeServicesSupported;
} EFI_RT_PROPERTIES_TABLE;
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "EFI_RT_PROPERTIES_TABLE is 8 bytes");
static_assert(OFFSET_OF(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4, "RuntimeServicesSupported");
