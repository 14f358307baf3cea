// The HII font protocol: font information and text rendering (located by drivers, not called here).
#pragma once

#include "../Uefi/UefiHii.h"

// E9CA4775-8657-47FC-97E7-7ED65A084324
#define EFI_HII_FONT_PROTOCOL_GUID                                                 \
  {                                                                                \
    0xE9CA4775, 0x8657, 0x47FC, { 0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24 } \
  }

typedef UINT32 EFI_HII_FONT_STYLE;

#pragma pack(push, 1)
// Variable-length record: FontName stands at offset 6 and runs past its declared single element to
// a NUL. A two-character name needs 6 + 3 * 2 = 12 bytes, so sizeof (8) covers an empty name only.
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;
#pragma pack(pop)

typedef struct EFI_HII_FONT_PROTOCOL EFI_HII_FONT_PROTOCOL;
// Opaque search position for GetFontInfo, not something to dereference.
typedef VOID *EFI_FONT_HANDLE;
typedef UINT32 EFI_HII_OUT_FLAGS;
// This type and the next two have no body here. They can be passed by pointer but not allocated or
// inspected.
typedef struct EFI_FONT_DISPLAY_INFO EFI_FONT_DISPLAY_INFO;
typedef struct EFI_IMAGE_OUTPUT EFI_IMAGE_OUTPUT;
typedef struct EFI_HII_ROW_INFO EFI_HII_ROW_INFO;

// When *Blt is NULL the service allocates the image and the caller frees it; otherwise it draws
// into the given image at BltX, BltY. A NULL StringInfo selects the default system font and
// colours.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                    const EFI_STRING String, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                    EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                    UINTN *ColumnInfoArray);
// Fetches the text by id and language from PackageList, then renders it under the same *Blt rule
// as StringToImage.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_ID_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                       EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                       const CHAR8 *Language, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                       EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                       EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                       UINTN *ColumnInfoArray);
// An unknown character yields a replacement glyph and a warning status, so a nonzero status does
// not by itself mean that there is no image.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                                              UINTN *Baseline);
// Steps through matching fonts: start with *FontHandle NULL, pass the returned handle back in, and
// stop when it becomes NULL.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_FONT_INFO)(const EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *FontHandle,
                                                  const EFI_FONT_DISPLAY_INFO *StringInfoIn,
                                                  EFI_FONT_DISPLAY_INFO **StringInfoOut, const EFI_STRING String);

struct EFI_HII_FONT_PROTOCOL {
  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};
static_assert(sizeof(EFI_HII_FONT_PROTOCOL) == 4 * sizeof(VOID *), "four members");
