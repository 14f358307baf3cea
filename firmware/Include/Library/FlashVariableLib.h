// The non-volatile variable store in a CFI flash unit (Intel command set, 8-bit bank, 4 KiB blocks), read and
// written through the platform layer's MMIO, so the same code runs on the machine and against the host's
// emulated flash.
//
// Layout. The store is two banks, each half of it and a whole number of blocks. A bank is a header and then
// records, back to back from offset 32:
//
//   bank header (32 bytes)                     record (32 bytes, then the name, the data, zero to 3 pad bytes)
//     0 Signature   "HVAR"                       0 RecordSize  32 + NameSize + DataSize, rounded up to 4
//     4 Version     1                            4 Attributes  the variable's attributes
//     6 HeaderSize  32                           8 Vendor      the vendor GUID
//     8 BankSize    bytes of the bank           24 NameSize    bytes of the UCS-2 name with its NUL (even, >= 2)
//    12 Sequence    one more than the bank      28 DataSize    bytes of data (>= 1)
//                   it was written from
//    16 DataLength  bytes of records
//    20 DataCrc     CRC-32 of the records
//    24 HeaderCrc   CRC-32 of bytes 0-23
//    28 Valid       FLASH_VARIABLE_VALID_MARK
//
// A write never touches the bank the store is read from: it erases the other bank, programs the records there
// (the store's records with the one variable replaced in its place, appended, or left out), then the header's
// first 28 bytes and last of all the valid mark. Until the mark is whole the new bank is not valid, so a reset or
// power loss at any point leaves the old bank as the store; once it is whole the new bank is the newer of two
// valid banks. Programs only clear bits of erased bytes.
//
// Reading. A bank is valid when its mark, signature, version, header size and bank size are as above, both CRCs
// match, DataLength fits the bank and the records tile DataLength exactly, each with a NUL-terminated name (no NUL
// before the last character) and its sizes adding up. The store is the valid bank with the later sequence
// (compared as a serial number; bank 0 when they are equal); with no valid bank the store is empty, whether the
// unit is erased, absent (no unit answers there) or damaged. Every read is bounded by the bank, whatever it holds.
#pragma once

#include "../Base.h"

#define FLASH_VARIABLE_SIGNATURE 0x52415648u  // "HVAR"
#define FLASH_VARIABLE_VERSION 1
#define FLASH_VARIABLE_VALID_MARK 0x4B4F5631u  // "1VOK": no byte is 0xFF, so a mark half-programmed is no mark
#define FLASH_VARIABLE_BLOCK_SIZE 0x1000u

typedef struct {
  UINT32 Signature;
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 BankSize;
  UINT32 Sequence;
  UINT32 DataLength;
  UINT32 DataCrc;
  UINT32 HeaderCrc;
  UINT32 Valid;
} FLASH_VARIABLE_BANK_HEADER;

typedef struct {
  UINT32 RecordSize;
  UINT32 Attributes;
  EFI_GUID Vendor;
  UINT32 NameSize;
  UINT32 DataSize;
} FLASH_VARIABLE_RECORD;

static_assert(sizeof(FLASH_VARIABLE_BANK_HEADER) == 32, "bank header layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc) == 24, "HeaderCrc covers bytes 0-23");
static_assert(__builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid) == 28, "the valid mark is the last word");
static_assert(sizeof(FLASH_VARIABLE_RECORD) == 32, "record layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_RECORD, Vendor) == 8, "record layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_RECORD, NameSize) == 24, "record layout");

// An open store: where it is and which bank holds it.
typedef struct {
  UINTN Base;
  UINT32 Size;
  BOOLEAN Valid;      // FALSE: the store is empty
  UINT32 BankOffset;  // of the valid bank, from Base
  UINT32 Sequence;
  UINT32 DataLength;
} FLASH_VARIABLE_STORE;

// One variable of an open store; offsets are from the store's Base.
typedef struct {
  UINT32 RecordOffset;
  UINT32 RecordSize;
  UINT32 Attributes;
  EFI_GUID Vendor;
  UINT32 NameOffset;
  UINT32 NameSize;
  UINT32 DataOffset;
  UINT32 DataSize;
} FLASH_VARIABLE_INFO;

// Finds the valid bank of the store at Base (Size bytes: two banks of whole blocks, else EFI_INVALID_PARAMETER).
// EFI_SUCCESS with Store->Valid TRUE, or EFI_NOT_FOUND with an empty store.
EFI_STATUS FlashVariableOpen(FLASH_VARIABLE_STORE *Store, UINTN Base, UINT32 Size);

// Enumerates in store order: *Cursor 0 starts, each call advances it. EFI_NOT_FOUND past the last variable.
EFI_STATUS FlashVariableNext(const FLASH_VARIABLE_STORE *Store, UINT32 *Cursor, FLASH_VARIABLE_INFO *Info);

// The variable named Name (NUL-terminated UCS-2) of Vendor, or EFI_NOT_FOUND.
EFI_STATUS FlashVariableFind(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor,
                             FLASH_VARIABLE_INFO *Info);

// Copies Length bytes from the store at Offset (from Base); nothing outside the store is read.
EFI_STATUS FlashVariableRead(const FLASH_VARIABLE_STORE *Store, UINT32 Offset, VOID *Buffer, UINT32 Length);

// Sets the variable (DataSize 0 deletes it; deleting one that is not there succeeds and writes nothing), then
// opens the store again. EFI_OUT_OF_RESOURCES when the bank cannot hold the result (nothing is written),
// EFI_DEVICE_ERROR when the unit does not report ready or reports an error after a command.
EFI_STATUS FlashVariableSet(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                            const VOID *Data, UINT32 DataSize);

// CRC-32 (IEEE 802.3, reflected) of Length bytes, continued from Crc (0 to start).
UINT32 FlashVariableCrc32(UINT32 Crc, const VOID *Buffer, UINTN Length);
