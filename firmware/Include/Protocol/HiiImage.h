// The HII image protocol: images kept in package lists (located by drivers, not called here).
#pragma once

#include "../Uefi/UefiHii.h"

// 31A6406A-6BDF-4E46-B2A2-EBAA89C40920
#define EFI_HII_IMAGE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x31A6406A, 0x6BDF, 0x4E46, { 0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20 } \
  }

// Image ids are scoped to a package list, which is why the services take both a handle and an id.
typedef UINT16 EFI_IMAGE_ID;
typedef UINT32 EFI_HII_DRAW_FLAGS;
typedef struct EFI_IMAGE_INPUT EFI_IMAGE_INPUT;
// Also declared in HiiFont.h. Repeating an identical typedef is valid in C++ and C11, so both
// headers can be included together.
typedef struct EFI_IMAGE_OUTPUT EFI_IMAGE_OUTPUT;
typedef struct EFI_HII_IMAGE_PROTOCOL EFI_HII_IMAGE_PROTOCOL;

// ImageId is an output: the database picks the id for the added image.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID *ImageId, const EFI_IMAGE_INPUT *Image);
// Image is filled in by the service, including a bitmap that it allocates and the caller must
// free.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, EFI_IMAGE_INPUT *Image);
// Replaces the picture under an existing id, so forms that refer to the id need no change.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, const EFI_IMAGE_INPUT *Image);
// Follows the font protocol's rule for *Blt: NULL asks for a new image, non-NULL names the one to
// draw into.
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                               const EFI_IMAGE_INPUT *Image, EFI_IMAGE_OUTPUT **Blt, UINTN BltX,
                                               UINTN BltY);
// Combines GetImage and DrawImage for an image that is still in the database.
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE_ID)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                                  EFI_HII_HANDLE PackageList, EFI_IMAGE_ID ImageId,
                                                  EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY);

struct EFI_HII_IMAGE_PROTOCOL {
  EFI_HII_NEW_IMAGE NewImage;
  EFI_HII_GET_IMAGE GetImage;
  EFI_HII_SET_IMAGE SetImage;
  EFI_HII_DRAW_IMAGE DrawImage;
  EFI_HII_DRAW_IMAGE_ID DrawImageId;
};
static_assert(sizeof(EFI_HII_IMAGE_PROTOCOL) == 5 * sizeof(VOID *), "five members");
