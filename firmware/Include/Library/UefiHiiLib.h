// HII support for a DXE driver: publishing package lists, strings in all languages, and run-time form updates.
#pragma once

#include "../Uefi/UefiHii.h"

// A package as constant data: a UINT32 total length (these 4 bytes included), then the package itself.
typedef UINT8 PACKAGE_ARRAY;

// Images end with NULL; the database keeps its own copy, so nothing here outlives the call.
EFI_HII_HANDLE PublishPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
VOID WithdrawPackageList(EFI_HII_HANDLE HiiHandle);
CHAR8 *QueryPackageLanguages(EFI_HII_HANDLE HiiHandle);
EFI_STRING_ID SetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const EFI_STRING String);

// A growable buffer of opcodes laid out exactly as they go into a forms package.
typedef struct {
  UINT8 *Data;
  UINTN Capacity;
  UINTN Used;
} IFR_OP_BUFFER;

#define IFR_OP_BUFFER_INITIAL_CAPACITY 512
#define IFR_OP_BUFFER_GROWTH 512
#define IFR_OPCODE_MAX_LENGTH 0x7F

VOID *OpBufferCreate(VOID);
VOID OpBufferFree(VOID *OpCodeHandle);
UINT8 *OpBufferReserve(VOID *OpCodeHandle, UINTN Size);
UINT8 *OpBufferAppendOp(VOID *OpCodeHandle, VOID *Template, UINT8 OpCode, UINTN OpCodeSize, UINTN ExtensionSize,
                        UINT8 Scope);
UINT8 *OpBufferAppendBuffer(VOID *OpCodeHandle, VOID *RawOpCodeHandle);

UINT8 *AppendLabelOp(VOID *OpCodeHandle, UINT16 LabelNumber);
UINT8 *AppendOneOfOptionOp(VOID *OpCodeHandle, UINT16 StringId, UINT8 OptionFlags, UINT8 Type, UINT64 Value);
UINT8 *AppendOneOfOp(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                     EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 SizeFlags,
                     VOID *OptionsOpCodeHandle, VOID *DefaultsBuffer);
UINT8 *AppendEndOp(VOID *OpCodeHandle);

EFI_STATUS UpdateFormAtLabel(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                             VOID *InsertBuffer);
EFI_STATUS SpliceFormPackage(const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, UINT8 *Package,
                             IFR_OP_BUFFER *InsertBuffer, UINT8 *Scratch);
