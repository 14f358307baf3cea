// The boot settings the firmware takes from fw_cfg files (HearthPlatform in PEI, HearthSetup in DXE), and how the
// files are laid out. The host code that writes them (the emulated machine's boot, and `hearth qemu` through
// `-fw_cfg name=...,file=...`) and the modules that read them share this header; the fw_cfg device itself is
// QEMU's and not described here.
//
// Every setting is optional: a file that is absent leaves the image's own value. All multi-byte values inside
// these files are little-endian (unlike the fw_cfg directory, which QEMU writes big-endian).
//
//   opt/hearth/sku            8 bytes: UINT64 SKU id, selected through PCD_ACCESS_PPI SelectSku.
//   opt/hearth/default-store  2 bytes: UINT16 default store id, written to token 0x30004 of the core space.
//   opt/hearth/tokens         token writes, applied in order after the SKU and the default store:
//                               header  UINT16 Version (HEARTH_TOKEN_SETTINGS_VERSION), UINT16 RecordCount
//                               record  UINT8  Width (HEARTH_TOKEN_WIDTH_*)
//                                       UINT8  Flags (HEARTH_TOKEN_FLAG_IN_SPACE: a token-space GUID follows)
//                                       UINT16 ValueLength (1, 2, 4, 8 or 1 for the integer widths and BOOLEAN;
//                                              the buffer's length for POINTER, at most
//                                              HEARTH_TOKEN_SETTING_MAX_VALUE)
//                                       UINT32 TokenNumber (local number, or the number within the space)
//                                       [EFI_GUID TokenSpace]   when HEARTH_TOKEN_FLAG_IN_SPACE is set
//                                       UINT8  Value[ValueLength]
//                             Records follow each other without padding; the file ends with the last record.
//   opt/hearth/vpd-base       8 bytes: UINT64 address of the VPD region for token 0x30006. Absent: the flash's
//                             first block, HEARTH_VPD_BASE_DEFAULT. Only a host that places the region elsewhere
//                             writes it.
//
// A file of the wrong size, a tokens file of another version or a malformed record is reported on the debug
// console and not applied (the records before a malformed one are); the module then returns
// EFI_INVALID_PARAMETER (EFI_UNSUPPORTED for an unknown version) instead of EFI_SUCCESS.
#pragma once

#include "../Base.h"

#define HEARTH_SETTING_SKU "opt/hearth/sku"
#define HEARTH_SETTING_DEFAULT_STORE "opt/hearth/default-store"
#define HEARTH_SETTING_TOKENS "opt/hearth/tokens"
#define HEARTH_SETTING_VPD_BASE "opt/hearth/vpd-base"
#define HEARTH_SETTING_SETUP "opt/hearth/setup"
// "1": the DXE core halts after the drivers (saying "DxeCore: hold") instead of powering off, for a screendump.
#define HEARTH_SETTING_HOLD "opt/hearth/hold"
// A decimal count: after the drivers the DXE core writes its counter variable that many times (a store test).
#define HEARTH_SETTING_VARIABLE_WRITES "opt/hearth/variable-writes"
// "1": after the drivers the DXE core logs the date GetTime reads from the real-time clock.
#define HEARTH_SETTING_LOG_TIME "opt/hearth/log-time"
// A decimal vector: after the drivers the DXE core raises that exception (6 or 14), to show its exception report.
#define HEARTH_SETTING_DXE_FAULT "opt/hearth/dxe-fault"

#define HEARTH_TOKEN_SETTINGS_VERSION 1

#define HEARTH_TOKEN_WIDTH_UINT8 1
#define HEARTH_TOKEN_WIDTH_UINT16 2
#define HEARTH_TOKEN_WIDTH_UINT32 3
#define HEARTH_TOKEN_WIDTH_UINT64 4
#define HEARTH_TOKEN_WIDTH_BOOLEAN 5
#define HEARTH_TOKEN_WIDTH_POINTER 6

#define HEARTH_TOKEN_FLAG_IN_SPACE 0x01

#define HEARTH_TOKEN_SETTING_MAX_VALUE 1024

#pragma pack(push, 1)
typedef struct {
  UINT16 Version;
  UINT16 RecordCount;
} HEARTH_TOKEN_SETTINGS_HEADER;

typedef struct {
  UINT8 Width;
  UINT8 Flags;
  UINT16 ValueLength;
  UINT32 TokenNumber;
} HEARTH_TOKEN_SETTING_RECORD;
#pragma pack(pop)
static_assert(sizeof(HEARTH_TOKEN_SETTINGS_HEADER) == 4, "the tokens file header is 4 bytes");
static_assert(sizeof(HEARTH_TOKEN_SETTING_RECORD) == 8, "a token record's fixed part is 8 bytes");
static_assert(OFFSET_OF(HEARTH_TOKEN_SETTING_RECORD, TokenNumber) == 4, "TokenNumber at 4");

// The VPD region is the first 64 KiB block of the 4 MiB flash that ends at 4 GiB.
#define HEARTH_VPD_BASE_DEFAULT 0xFFC00000ULL
