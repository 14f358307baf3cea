// The HII configuration-access protocol through which the setup browser reads and changes a driver's storage.
#pragma once

#include "../Uefi/UefiHii.h"

// 330D4706-F2A0-4E4F-A369-B66FA8D54385
#define EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID                                        \
  {                                                                                \
    0x330D4706, 0xF2A0, 0x4E4F, { 0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85 } \
  }

// The tag is needed early because the three service types refer to it before its body appears.
typedef struct EFI_HII_CONFIG_ACCESS_PROTOCOL EFI_HII_CONFIG_ACCESS_PROTOCOL;

// Results is allocated by the driver and freed by the caller. On failure Progress points into
// Request, near the element that could not be handled.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          const EFI_STRING Request, EFI_STRING *Progress,
                                                          EFI_STRING *Results);
// Progress points into Configuration: at its terminator when all was consumed, otherwise at the
// part that failed.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        const EFI_STRING Configuration, EFI_STRING *Progress);
// Called for questions that carry EFI_IFR_FLAG_CALLBACK. Type selects the member of Value that is
// valid, and ActionRequest is how the driver asks the browser for a follow-up step.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                         UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 3 * sizeof(VOID *), "three members");
