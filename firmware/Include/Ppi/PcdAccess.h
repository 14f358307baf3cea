// The configuration database's four PPIs: the native PCD_ACCESS_PPI and PCD_INFO_ACCESS_PPI, and the PI
// EFI_PEI_PCD_PPI and EFI_GET_PCD_INFO_PPI. Other modules call these tables by slot, so the order is binding.
#pragma once

#include "../Base.h"

// 06E81C58-4AD7-44BC-8390-F10265F72480
#define PCD_ACCESS_PPI_GUID                                                        \
  {                                                                                \
    0x06E81C58, 0x4AD7, 0x44BC, { 0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80 } \
  }
// 01F34D25-4DE2-23AD-3FF3-36353FF323F1
#define EFI_PEI_PCD_PPI_GUID                                                       \
  {                                                                                \
    0x01F34D25, 0x4DE2, 0x23AD, { 0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1 } \
  }
// 4D8B155B-C059-4C8F-8926-06FD4331DB8A
#define PCD_INFO_ACCESS_PPI_GUID                                                   \
  {                                                                                \
    0x4D8B155B, 0xC059, 0x4C8F, { 0x89, 0x26, 0x06, 0xFD, 0x43, 0x31, 0xDB, 0x8A } \
  }
// A60C6B59-E459-425D-9C69-0BCC9CB27D81
#define EFI_GET_PCD_INFO_PPI_GUID                                                  \
  {                                                                                \
    0xA60C6B59, 0xE459, 0x425D, { 0x9C, 0x69, 0x0B, 0xCC, 0x9C, 0xB2, 0x7D, 0x81 } \
  }

// Called before a written value is stored: TokenData is the new value, the database still holds the old one.
typedef VOID(EFIAPI *EFI_PEI_PCD_PPI_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                               UINTN TokenDataSize);

typedef VOID(EFIAPI *PCD_PPI_SELECT_SKU)(UINTN SkuId);

typedef UINT8(EFIAPI *PCD_PPI_READ_UINT8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_READ_UINT16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_READ_UINT32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_READ_UINT64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_READ_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_READ_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_READ_SIZE)(UINTN TokenNumber);

typedef UINT8(EFIAPI *PCD_PPI_READ_UINT8_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_READ_UINT16_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_READ_UINT32_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_READ_UINT64_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_READ_POINTER_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_READ_BOOLEAN_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_READ_SIZE_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber);

typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in/out: a buffer larger than the token's capacity is refused and the capacity reported.
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT8_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT16_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT32_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_UINT64_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_POINTER_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                           VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PPI_WRITE_BOOLEAN_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);

// Guid NULL names a plain token by its local number; a GUID names a token by its number within that space.
typedef EFI_STATUS(EFIAPI *PCD_PPI_UPDATE_SET_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                        EFI_PEI_PCD_PPI_CALLBACK Callback);
typedef EFI_STATUS(EFIAPI *PCD_PPI_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PPI_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

typedef struct {
  PCD_PPI_SELECT_SKU SelectSku;
  PCD_PPI_READ_UINT8 ReadUint8;
  PCD_PPI_READ_UINT16 ReadUint16;
  PCD_PPI_READ_UINT32 ReadUint32;
  PCD_PPI_READ_UINT64 ReadUint64;
  PCD_PPI_READ_POINTER ReadPointer;
  PCD_PPI_READ_BOOLEAN ReadBoolean;
  PCD_PPI_READ_SIZE ReadSize;
  PCD_PPI_READ_UINT8_IN_SPACE ReadUint8InSpace;
  PCD_PPI_READ_UINT16_IN_SPACE ReadUint16InSpace;
  PCD_PPI_READ_UINT32_IN_SPACE ReadUint32InSpace;
  PCD_PPI_READ_UINT64_IN_SPACE ReadUint64InSpace;
  PCD_PPI_READ_POINTER_IN_SPACE ReadPointerInSpace;
  PCD_PPI_READ_BOOLEAN_IN_SPACE ReadBooleanInSpace;
  PCD_PPI_READ_SIZE_IN_SPACE ReadSizeInSpace;
  PCD_PPI_WRITE_UINT8 WriteUint8;
  PCD_PPI_WRITE_UINT16 WriteUint16;
  PCD_PPI_WRITE_UINT32 WriteUint32;
  PCD_PPI_WRITE_UINT64 WriteUint64;
  PCD_PPI_WRITE_POINTER WritePointer;
  PCD_PPI_WRITE_BOOLEAN WriteBoolean;
  PCD_PPI_WRITE_UINT8_IN_SPACE WriteUint8InSpace;
  PCD_PPI_WRITE_UINT16_IN_SPACE WriteUint16InSpace;
  PCD_PPI_WRITE_UINT32_IN_SPACE WriteUint32InSpace;
  PCD_PPI_WRITE_UINT64_IN_SPACE WriteUint64InSpace;
  PCD_PPI_WRITE_POINTER_IN_SPACE WritePointerInSpace;
  PCD_PPI_WRITE_BOOLEAN_IN_SPACE WriteBooleanInSpace;
  PCD_PPI_UPDATE_SET_CALLBACK RegisterSetCallback;
  PCD_PPI_UPDATE_SET_CALLBACK CancelSetCallback;
  PCD_PPI_NEXT_TOKEN NextToken;
  PCD_PPI_NEXT_TOKEN_SPACE NextTokenSpace;
} PCD_ACCESS_PPI;

#define PCD_PPI_SLOT(Slot) ((Slot) * sizeof(VOID *))
static_assert(sizeof(PCD_ACCESS_PPI) == PCD_PPI_SLOT(31), "PCD_ACCESS_PPI has 31 slots");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, SelectSku) == PCD_PPI_SLOT(0), "SelectSku is slot 0");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint8) == PCD_PPI_SLOT(1), "ReadUint8 is slot 1");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint16) == PCD_PPI_SLOT(2), "ReadUint16 is slot 2");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint32) == PCD_PPI_SLOT(3), "ReadUint32 is slot 3");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint64) == PCD_PPI_SLOT(4), "ReadUint64 is slot 4");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadPointer) == PCD_PPI_SLOT(5), "ReadPointer is slot 5");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadBoolean) == PCD_PPI_SLOT(6), "ReadBoolean is slot 6");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadSize) == PCD_PPI_SLOT(7), "ReadSize is slot 7");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint8InSpace) == PCD_PPI_SLOT(8), "ReadUint8InSpace is slot 8");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint16InSpace) == PCD_PPI_SLOT(9), "ReadUint16InSpace is slot 9");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint32InSpace) == PCD_PPI_SLOT(10), "ReadUint32InSpace is slot 10");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadUint64InSpace) == PCD_PPI_SLOT(11), "ReadUint64InSpace is slot 11");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadPointerInSpace) == PCD_PPI_SLOT(12), "ReadPointerInSpace is slot 12");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadBooleanInSpace) == PCD_PPI_SLOT(13), "ReadBooleanInSpace is slot 13");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, ReadSizeInSpace) == PCD_PPI_SLOT(14), "ReadSizeInSpace is slot 14");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint8) == PCD_PPI_SLOT(15), "WriteUint8 is slot 15");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint16) == PCD_PPI_SLOT(16), "WriteUint16 is slot 16");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint32) == PCD_PPI_SLOT(17), "WriteUint32 is slot 17");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint64) == PCD_PPI_SLOT(18), "WriteUint64 is slot 18");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WritePointer) == PCD_PPI_SLOT(19), "WritePointer is slot 19");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteBoolean) == PCD_PPI_SLOT(20), "WriteBoolean is slot 20");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint8InSpace) == PCD_PPI_SLOT(21), "WriteUint8InSpace is slot 21");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint16InSpace) == PCD_PPI_SLOT(22), "WriteUint16InSpace is slot 22");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint32InSpace) == PCD_PPI_SLOT(23), "WriteUint32InSpace is slot 23");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteUint64InSpace) == PCD_PPI_SLOT(24), "WriteUint64InSpace is slot 24");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WritePointerInSpace) == PCD_PPI_SLOT(25), "WritePointerInSpace is slot 25");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, WriteBooleanInSpace) == PCD_PPI_SLOT(26), "WriteBooleanInSpace is slot 26");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, RegisterSetCallback) == PCD_PPI_SLOT(27), "RegisterSetCallback is slot 27");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, CancelSetCallback) == PCD_PPI_SLOT(28), "CancelSetCallback is slot 28");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, NextToken) == PCD_PPI_SLOT(29), "NextToken is slot 29");
static_assert(OFFSET_OF(PCD_ACCESS_PPI, NextTokenSpace) == PCD_PPI_SLOT(30), "NextTokenSpace is slot 30");

// The PI interface: every member is the routine of the native slot with the same meaning.
typedef struct {
  PCD_PPI_SELECT_SKU SetSku;
  PCD_PPI_READ_UINT8_IN_SPACE Get8;
  PCD_PPI_READ_UINT16_IN_SPACE Get16;
  PCD_PPI_READ_UINT32_IN_SPACE Get32;
  PCD_PPI_READ_UINT64_IN_SPACE Get64;
  PCD_PPI_READ_POINTER_IN_SPACE GetPtr;
  PCD_PPI_READ_BOOLEAN_IN_SPACE GetBool;
  PCD_PPI_READ_SIZE_IN_SPACE GetSize;
  PCD_PPI_WRITE_UINT8_IN_SPACE Set8;
  PCD_PPI_WRITE_UINT16_IN_SPACE Set16;
  PCD_PPI_WRITE_UINT32_IN_SPACE Set32;
  PCD_PPI_WRITE_UINT64_IN_SPACE Set64;
  PCD_PPI_WRITE_POINTER_IN_SPACE SetPtr;
  PCD_PPI_WRITE_BOOLEAN_IN_SPACE SetBool;
  PCD_PPI_UPDATE_SET_CALLBACK CallbackOnSet;
  PCD_PPI_UPDATE_SET_CALLBACK CancelCallback;
  PCD_PPI_NEXT_TOKEN GetNextToken;
  PCD_PPI_NEXT_TOKEN_SPACE GetNextTokenSpace;
} EFI_PEI_PCD_PPI;

static_assert(sizeof(EFI_PEI_PCD_PPI) == PCD_PPI_SLOT(18), "EFI_PEI_PCD_PPI has 18 slots");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, SetSku) == PCD_PPI_SLOT(0), "SetSku is slot 0");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Get8) == PCD_PPI_SLOT(1), "Get8 is slot 1");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Get16) == PCD_PPI_SLOT(2), "Get16 is slot 2");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Get32) == PCD_PPI_SLOT(3), "Get32 is slot 3");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Get64) == PCD_PPI_SLOT(4), "Get64 is slot 4");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, GetPtr) == PCD_PPI_SLOT(5), "GetPtr is slot 5");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, GetBool) == PCD_PPI_SLOT(6), "GetBool is slot 6");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, GetSize) == PCD_PPI_SLOT(7), "GetSize is slot 7");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Set8) == PCD_PPI_SLOT(8), "Set8 is slot 8");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Set16) == PCD_PPI_SLOT(9), "Set16 is slot 9");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Set32) == PCD_PPI_SLOT(10), "Set32 is slot 10");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, Set64) == PCD_PPI_SLOT(11), "Set64 is slot 11");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, SetPtr) == PCD_PPI_SLOT(12), "SetPtr is slot 12");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, SetBool) == PCD_PPI_SLOT(13), "SetBool is slot 13");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, CallbackOnSet) == PCD_PPI_SLOT(14), "CallbackOnSet is slot 14");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, CancelCallback) == PCD_PPI_SLOT(15), "CancelCallback is slot 15");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, GetNextToken) == PCD_PPI_SLOT(16), "GetNextToken is slot 16");
static_assert(OFFSET_OF(EFI_PEI_PCD_PPI, GetNextTokenSpace) == PCD_PPI_SLOT(17), "GetNextTokenSpace is slot 17");

// PI token types, as the information interface reports them.
typedef enum {
  EFI_PCD_TYPE_8 = 0,
  EFI_PCD_TYPE_16 = 1,
  EFI_PCD_TYPE_32 = 2,
  EFI_PCD_TYPE_64 = 3,
  EFI_PCD_TYPE_BOOL = 4,
  EFI_PCD_TYPE_PTR = 5,
} EFI_PCD_TYPE;
static_assert(sizeof(EFI_PCD_TYPE) == 4, "EFI_PCD_TYPE is a 32-bit enumeration");

typedef struct {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  // A fresh pool string that the caller owns, or NULL when the image carries no names.
  CHAR8 *PcdName;
} EFI_PCD_INFO;
static_assert(OFFSET_OF(EFI_PCD_INFO, PcdSize) == sizeof(UINTN), "PcdSize follows the type at native alignment");
static_assert(OFFSET_OF(EFI_PCD_INFO, PcdName) == 2 * sizeof(UINTN), "PcdName follows the size");
static_assert(sizeof(EFI_PCD_INFO) == 3 * sizeof(UINTN), "EFI_PCD_INFO is three native words");

typedef EFI_STATUS(EFIAPI *PCD_INFO_PPI_QUERY_INFO)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
// Guid may be NULL, which makes it a query by local token number.
typedef EFI_STATUS(EFIAPI *PCD_INFO_PPI_QUERY_INFO_IN_SPACE)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                             EFI_PCD_INFO *PcdInfo);
typedef UINTN(EFIAPI *PCD_INFO_PPI_QUERY_SKU)(VOID);

typedef struct {
  PCD_INFO_PPI_QUERY_INFO QueryInfo;
  PCD_INFO_PPI_QUERY_INFO_IN_SPACE QueryInfoInSpace;
  PCD_INFO_PPI_QUERY_SKU QuerySku;
} PCD_INFO_ACCESS_PPI;
static_assert(sizeof(PCD_INFO_ACCESS_PPI) == PCD_PPI_SLOT(3), "PCD_INFO_ACCESS_PPI has 3 slots");
static_assert(OFFSET_OF(PCD_INFO_ACCESS_PPI, QueryInfo) == PCD_PPI_SLOT(0), "QueryInfo is slot 0");
static_assert(OFFSET_OF(PCD_INFO_ACCESS_PPI, QueryInfoInSpace) == PCD_PPI_SLOT(1), "QueryInfoInSpace is slot 1");
static_assert(OFFSET_OF(PCD_INFO_ACCESS_PPI, QuerySku) == PCD_PPI_SLOT(2), "QuerySku is slot 2");

typedef struct {
  PCD_INFO_PPI_QUERY_INFO_IN_SPACE GetInfo;
  PCD_INFO_PPI_QUERY_SKU GetSku;
} EFI_GET_PCD_INFO_PPI;
static_assert(sizeof(EFI_GET_PCD_INFO_PPI) == PCD_PPI_SLOT(2), "EFI_GET_PCD_INFO_PPI has 2 slots");
static_assert(OFFSET_OF(EFI_GET_PCD_INFO_PPI, GetInfo) == PCD_PPI_SLOT(0), "GetInfo is slot 0");
static_assert(OFFSET_OF(EFI_GET_PCD_INFO_PPI, GetSku) == PCD_PPI_SLOT(1), "GetSku is slot 1");
