// The platform setup form driver's records, identifiers and internal routines.
#pragma once

#include <Library/UefiHiiLib.h>
#include <Platform/HearthDxeTokens.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiSystemTable.h>

// Names the form set, the MainFormState varstore and the PlatformConfig variable alike.
// 7235C51C-0C80-4CAB-87AC-3B084A6304B1
#define PANEL_FORMSET_GUID                                                         \
  {                                                                                \
    0x7235C51C, 0x0C80, 0x4CAB, { 0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1 } \
  }
// Names the package list and the vendor node of the driver's device path.
// D9DCC5DF-4007-435E-9098-8970935504B2
#define PANEL_MODULE_GUID                                                          \
  {                                                                                \
    0xD9DCC5DF, 0x4007, 0x435E, { 0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2 } \
  }

// The content of the PlatformConfig variable: no header, version or checksum.
typedef struct {
  UINT32 Width;
  UINT32 Height;
} PLATFORM_SETTINGS_RECORD;
static_assert(sizeof(PLATFORM_SETTINGS_RECORD) == 8, "PLATFORM_SETTINGS_RECORD is 8 bytes");
static_assert(OFFSET_OF(PLATFORM_SETTINGS_RECORD, Height) == 4, "Height follows Width");

// What the stored bytes covered.
#define CONFIG_ELEMENT_RESOLUTION ((UINT64)1 << 0)
#define CONFIG_ELEMENT_EXCESS ((UINT64)1 << 63)

#define PLATFORM_CONFIG_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

typedef struct {
  UINT32 Width;
  UINT32 Height;
} RESOLUTION_ENTRY;
static_assert(sizeof(RESOLUTION_ENTRY) == 8, "RESOLUTION_ENTRY is 8 bytes");

// Resolution text: "%Ldx%Ld" cut to 15 characters by a 32-byte buffer.
#define RESOLUTION_TEXT_CHARS 16

// The form's varstore record.
typedef struct {
  CHAR16 CurrentResolutionText[RESOLUTION_TEXT_CHARS];
  UINT32 NextModeIndex;
} MainFormState;
static_assert(sizeof(MainFormState) == 36, "MainFormState is 36 bytes");
static_assert(OFFSET_OF(MainFormState, NextModeIndex) == 32, "NextModeIndex is at offset 32");

// Identifiers of the form package.
#define FORM_STATE_VARSTORE_ID 1
#define SETTINGS_FORM_ID 1
#define QUESTION_STORED_TEXT 1
#define QUESTION_MODE_LIST 2
#define QUESTION_COMMIT_EXIT 3
#define QUESTION_REVERT_EXIT 4
#define LABEL_RESOLUTION_LIST 1

// String IDs of the string package.
#define STR_LANGUAGE_NAME 1
#define STR_FORMSET_TITLE 2
#define STR_FORMSET_HELP 3
#define STR_FORM_TITLE 4
#define STR_STORED_TEXT_PROMPT 5
#define STR_STORED_TEXT_HELP 6
#define STR_MODE_LIST_PROMPT 7
#define STR_MODE_LIST_HELP 8
#define STR_COMMIT_EXIT 9
#define STR_REVERT_EXIT 10

// Configuration-database tokens that carry the preference to the graphics console, as the platform's DXE
// database numbers them.
#define TOKEN_PREFERRED_WIDTH HEARTH_DXE_TOKEN_PREFERRED_WIDTH
#define TOKEN_PREFERRED_HEIGHT HEARTH_DXE_TOKEN_PREFERRED_HEIGHT

// The two packages as constant data.
const PACKAGE_ARRAY *PanelStringsImage(VOID);
const PACKAGE_ARRAY *PanelFormsImage(VOID);

EFI_STATUS FetchPlatformConfig(PLATFORM_SETTINGS_RECORD *Config, UINT64 *Elements);
EFI_STATUS StorePlatformConfig(PLATFORM_SETTINGS_RECORD *Config);

VOID FormatResolution(CHAR16 *Text, UINT32 Width, UINT32 Height);
VOID EFIAPI OnGopArrival(EFI_EVENT Event, VOID *Context);
EFI_STATUS GatherGopModes(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop);
EFI_STATUS InsertResolutionQuestion(EFI_HII_HANDLE HiiHandle, RESOLUTION_ENTRY *Modes, UINTN Count);
EFI_STATUS BuildModeOptions(EFI_HII_HANDLE HiiHandle, RESOLUTION_ENTRY *Modes, UINTN Count, IFR_OP_BUFFER **Options);

EFI_STATUS FillMainFormState(MainFormState *State);
EFI_STATUS ApplyMainFormState(MainFormState *State);

EFI_STATUS ExecutePlatformConfig(VOID);
extern "C" EFI_STATUS EFIAPI SetupPanelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SetupPanelUnload(EFI_HANDLE ImageHandle);

extern RESOLUTION_ENTRY *mGopModes;
extern UINTN mGopModeCount;
extern EFI_EVENT mGopEvent;
extern VOID *mGopRegistration;
extern EFI_HII_HANDLE mFormHiiHandle;
extern EFI_HII_CONFIG_ACCESS_PROTOCOL mPanelConfigAccess;
