// The configuration database image and its companion records: header, token words, tables, SKU deltas, default stores.
#pragma once

#include "../Base.h"

// 3C7D193C-682C-4C14-A68F-552DEA4F437E
#define TOKEN_DATABASE_SIGNATURE_GUID                                              \
  {                                                                                \
    0x3C7D193C, 0x682C, 0x4C14, { 0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E } \
  }
// EA296D92-0B69-423C-8C28-33B4E0A91268
#define TOKEN_DATABASE_HOB_GUID                                                    \
  {                                                                                \
    0xEA296D92, 0x0B69, 0x423C, { 0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68 } \
  }
// 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50: the module's own file, and the set-callback table HOB.
#define TOKEN_VAULT_FILE_GUID                                                      \
  {                                                                                \
    0x9B3ADA4F, 0xAE56, 0x4C24, { 0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50 } \
  }
// A1AFF049-FDEB-442A-B320-13AB4CB72BBC
#define CORE_TOKEN_SPACE_GUID                                                      \
  {                                                                                \
    0xA1AFF049, 0xFDEB, 0x442A, { 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC } \
  }

#define TOKEN_DATABASE_FORMAT_VERSION 7

// Tokens of the core space that the module itself uses.
#define TOKEN_DEFAULT_STORE_ID 0x30004
#define TOKEN_DEFAULT_STORE_BUFFER 0x30005
#define TOKEN_VPD_BASE_ADDRESS 0x30006

// The head of the database image. Its tables are found through 32-bit offsets rather than
// pointers, so the fields have the same width in IA32 and X64 units.
typedef struct {
  EFI_GUID SignatureGuid;
  UINT32 FormatVersion;
  UINT32 ImageLength;
  // Offset 0x18 is a multiple of 8, so this field lands in the same place whether UINT64 is
  // aligned to 4 or 8 bytes.
  UINT64 CurrentSkuId;
  UINT32 AllSkuImageLength;
  UINT32 ZeroAreaSize;
  UINT32 TokenWordTableOffset;
  UINT32 GuidTokenMapOffset;
  UINT32 GuidListOffset;
  UINT32 StringPoolOffset;
  UINT32 SizePairTableOffset;
  UINT32 SkuIdListOffset;
  UINT32 TokenNameTableOffset;
  UINT16 LocalTokenCount;
  UINT16 GuidTokenCount;
  UINT16 GuidCount;
} PCD_TOKEN_DATABASE;
// Inserting, widening or reordering a field breaks one of these checks. The fields end at 0x4A,
// but sizeof is 0x4C with 4-byte UINT64 alignment and 0x50 with 8-byte alignment, so do not use it
// as a position in the image.
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, FormatVersion) == 0x10, "FormatVersion at 0x10");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, ImageLength) == 0x14, "ImageLength at 0x14");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, CurrentSkuId) == 0x18, "CurrentSkuId at 0x18");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, AllSkuImageLength) == 0x20, "AllSkuImageLength at 0x20");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, ZeroAreaSize) == 0x24, "ZeroAreaSize at 0x24");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, TokenWordTableOffset) == 0x28, "TokenWordTableOffset at 0x28");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, GuidTokenMapOffset) == 0x2C, "GuidTokenMapOffset at 0x2C");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, GuidListOffset) == 0x30, "GuidListOffset at 0x30");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, StringPoolOffset) == 0x34, "StringPoolOffset at 0x34");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, SizePairTableOffset) == 0x38, "SizePairTableOffset at 0x38");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, SkuIdListOffset) == 0x3C, "SkuIdListOffset at 0x3C");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, TokenNameTableOffset) == 0x40, "TokenNameTableOffset at 0x40");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, LocalTokenCount) == 0x44, "LocalTokenCount at 0x44");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, GuidTokenCount) == 0x46, "GuidTokenCount at 0x46");
static_assert(OFFSET_OF(PCD_TOKEN_DATABASE, GuidCount) == 0x48, "GuidCount at 0x48");
// Nothing past GuidCount (offset 0x49) is read; the struct size depends on the ABI's UINT64 alignment.

// The LocalTokenNumber word of a token.
#define TOKEN_KIND_VARIABLE 0x80000000U
#define TOKEN_KIND_VPD 0x40000000U
#define TOKEN_KIND_STRING 0x10000000U
#define TOKEN_KIND_MASK 0xD0000000U
// Zero cannot be found with a bit test: mask the word with TOKEN_KIND_MASK and compare for
// equality. The same comparison tells a variable string, 0x90000000, from a plain variable, as
// both have bit 31 set.
#define TOKEN_KIND_PLAIN 0x00000000U
#define TOKEN_KIND_VARIABLE_STRING (TOKEN_KIND_VARIABLE | TOKEN_KIND_STRING)
#define DATUM_MASK 0x0F000000U
// The nonzero datum codes equal the value's size in bytes: 1, 2, 4 or 8. A pointer datum has code
// 0, so its size has to come from elsewhere.
#define DATUM_POINTER (0x0U << 24)
#define DATUM_UINT8 (0x1U << 24)
#define DATUM_UINT16 (0x2U << 24)
#define DATUM_UINT32 (0x4U << 24)
#define DATUM_UINT64 (0x8U << 24)
// Lies outside DATUM_MASK, so extracting the datum code drops this flag and it has to be tested
// separately.
#define DATUM_BOOLEAN 0x00100000U
// Bit 29 and bits 21-23 belong to the offset, not to the kind.
#define TOKEN_OFFSET_MASK 0x20EFFFFFU

typedef struct {
  UINT32 NameOffset;
  UINT32 DefaultValueOffset;
  UINT16 GuidIndex;
  UINT16 ValueOffset;
} VARIABLE_BINDING;
static_assert(sizeof(VARIABLE_BINDING) == 12, "VARIABLE_BINDING is read up to byte 11");
static_assert(OFFSET_OF(VARIABLE_BINDING, GuidIndex) == 8, "GuidIndex at 8");
static_assert(OFFSET_OF(VARIABLE_BINDING, ValueOffset) == 10, "ValueOffset at 10");

typedef struct {
  // Needs 32 bits where TokenNumber has 16: core space numbers such as 0x30006 do not fit a
  // UINT16.
  UINT32 SpaceTokenNumber;
  UINT16 TokenNumber;
  UINT16 GuidIndex;
} GUID_TOKEN_MAP_ENTRY;
static_assert(sizeof(GUID_TOKEN_MAP_ENTRY) == 8, "GUID_TOKEN_MAP_ENTRY is 8 bytes");
static_assert(OFFSET_OF(GUID_TOKEN_MAP_ENTRY, TokenNumber) == 4, "TokenNumber at 4");
static_assert(OFFSET_OF(GUID_TOKEN_MAP_ENTRY, GuidIndex) == 6, "GuidIndex at 6");

typedef struct {
  // Both sizes stop at 65535. Check a UINTN length before narrowing it, since 0x10000 would be
  // stored as 0.
  UINT16 MaxSize;
  UINT16 CurrentSize;
} SIZE_PAIR;
static_assert(sizeof(SIZE_PAIR) == 4, "SIZE_PAIR is 4 bytes");

typedef struct {
  UINT32 SpaceNameOffset;
  UINT32 TokenNameOffset;
} TOKEN_NAME_ENTRY;
static_assert(sizeof(TOKEN_NAME_ENTRY) == 8, "TOKEN_NAME_ENTRY is 8 bytes");

// A SKU delta record of the raw section; BYTE_PATCH entries follow the header.
typedef struct {
  UINT64 SkuId;
  UINT64 SecondaryId;
  UINT32 RecordLength;
} SKU_DELTA_HEADER;
// Use this instead of sizeof to reach the patches. With 8-byte UINT64 alignment the structure is
// padded to 24 bytes, and stepping by that would skip the first 4-byte patch.
#define SKU_DELTA_HEADER_SIZE 20
static_assert(OFFSET_OF(SKU_DELTA_HEADER, RecordLength) == 16, "RecordLength at 16");

// Bits 0-23 a target offset, bits 24-31 the byte stored there.
typedef UINT32 BYTE_PATCH;
#define BYTE_PATCH_OFFSET(Patch) ((Patch)&0xFFFFFFU)
#define BYTE_PATCH_VALUE(Patch) ((UINT8)((Patch) >> 24))

// The value of TOKEN_DEFAULT_STORE_BUFFER.
typedef struct {
  UINT32 Reserved0;
  UINT32 UsedLength;
  UINT64 Reserved1;
} DEFAULT_STORE_BUFFER;
static_assert(sizeof(DEFAULT_STORE_BUFFER) == 16, "the first block follows 16 header bytes");
static_assert(OFFSET_OF(DEFAULT_STORE_BUFFER, UsedLength) == 4, "UsedLength at 4");

// Test for this before using the word as a length: added to a 32-bit offset it wraps, turning 0x40
// into 0x3F.
#define DEFAULT_STORE_BLOCK_END 0xFFFFFFFFU

// Keys of 16 bytes start right after this header, so key n, counted from 0, is at 8 + 16 * n; the
// third is at byte 40.
typedef struct {
  UINT32 BlockLength;
  UINT32 KeyListLength;
} DEFAULT_STORE_BLOCK;
static_assert(sizeof(DEFAULT_STORE_BLOCK) == 8, "keys follow 8 header bytes");

typedef struct {
  UINT64 SkuId;
  UINT16 DefaultStoreId;
  // Explicit padding from byte 10 to 16. Without it the size would be 12 where UINT64 is aligned
  // to 4 bytes, and the step between keys would differ between builds.
  UINT8 Reserved[6];
} DEFAULT_STORE_KEY;
static_assert(sizeof(DEFAULT_STORE_KEY) == 16, "DEFAULT_STORE_KEY is 16 bytes");
static_assert(OFFSET_OF(DEFAULT_STORE_KEY, DefaultStoreId) == 8, "DefaultStoreId at 8");

// The first block's payload begins with the variable store's own header.
typedef struct {
  EFI_GUID StoreGuid;
  UINT32 StoreSize;
} VARIABLE_STORE_PREFIX;
static_assert(OFFSET_OF(VARIABLE_STORE_PREFIX, StoreSize) == 16, "StoreSize at 16");
