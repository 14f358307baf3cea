// The PI BDS architectural protocol: the boot manager's entry, which the DXE core calls once its dispatcher has run
// every driver it can. Entry returns only when nothing was booted.
#pragma once

#include "../Base.h"

// 665E3FF6-46CC-11D4-9A38-0090273FC14D
#define EFI_BDS_ARCH_PROTOCOL_GUID                                                 \
  {                                                                                \
    0x665E3FF6, 0x46CC, 0x11D4, { 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

typedef struct _EFI_BDS_ARCH_PROTOCOL EFI_BDS_ARCH_PROTOCOL;

typedef VOID(EFIAPI *EFI_BDS_ENTRY)(EFI_BDS_ARCH_PROTOCOL *This);

struct _EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
};
