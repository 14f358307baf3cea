// The HII protocol instances that a DXE driver binds at entry.
#pragma once

#include "../Protocol/HiiConfigRouting.h"
#include "../Protocol/HiiDatabase.h"
#include "../Protocol/HiiFont.h"
#include "../Protocol/HiiImage.h"
#include "../Protocol/HiiString.h"
#include "../Uefi/UefiSystemTable.h"

extern EFI_HII_STRING_PROTOCOL *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
// Optional: a foundation without them is accepted.
extern EFI_HII_FONT_PROTOCOL *gHiiFont;
extern EFI_HII_IMAGE_PROTOCOL *gHiiImage;

EFI_STATUS UefiHiiServicesLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
