// The non-volatile variable store in a CFI flash unit (Intel command set, 8-bit bank, 4 KiB blocks), read and
// written through the platform layer's MMIO, so the same code runs on the machine and against the host's
// emulated flash.
//
// Layout. The store is two banks, each half of it and a whole number of blocks: one holds the store, the other is
// the spare a reclaim copies the live variables into. A bank is a 32-byte header and then records from offset 32.
//
//   bank header (32 bytes)
//     0 Signature   "HVAR"
//     4 Version     2: a log of records; 1: a bank the two-bank format wrote (read; converted at the first write)
//     6 HeaderSize  32
//     8 BankSize    bytes of the bank
//    12 Sequence    one more than the bank it was reclaimed (or, version 1, written) from
//    16 DataLength  version 1: bytes of records; version 2: 0
//    20 DataCrc     version 1: CRC-32 of the records; version 2: 0
//    24 HeaderCrc   CRC-32 of bytes 0-23
//    28 Valid       FLASH_VARIABLE_VALID_MARK
//
//   log record (version 2; 32 bytes, then the name, the data, zero to 3 pad bytes to a multiple of 4)
//     0 State       FLASH_VARIABLE_STATE_*        8 Vendor    the vendor GUID
//     1 Reserved    0xFF                          24 DataSize  bytes of data (>= 1)
//     2 NameSize    bytes of the UCS-2 name with   28 Crc       CRC-32 of bytes 2-27, the name and the data
//                   its NUL (even, >= 2)
//     4 Attributes  the variable's attributes
//
//   two-bank record (version 1; 32 bytes, then the name, the data, zero to 3 pad bytes)
//     0 RecordSize 32 + NameSize + DataSize, rounded up to 4; 4 Attributes; 8 Vendor; 24 NameSize; 28 DataSize
//
// Writing (version 2). The log grows from the header to the first erased record header; a write never rewrites a
// record, it only clears bits of its state byte (flash programs only clear bits): erased 0xFF -> header whole 0xFE
// -> live 0xFC -> replacing 0xF8 -> deleted 0xF0. A write of a variable that exists marks the old record replacing,
// programs the new record's header with word 0 (state "header whole", the name size) last, then its name and data,
// then its state live, and then the old record deleted; a deletion marks the record deleted. A reset at any point
// leaves either value: a record whose state is not live is no value (a torn header or name or data is never read),
// and a replacing record is the variable's value until a newer live record of it is whole. A write costs what it
// writes, whatever the store holds.
//
// Reclaim. When the log has no room for a record (or its end is not erased, or the store is a version 1 bank, or
// none is valid) the spare bank is erased, the live records are programmed there (states live) with the written
// value in its place, then the header's first 28 bytes and last of all its valid mark with the next sequence. Until
// the mark is whole the spare is not valid and the old bank is the store; once it is whole the spare is the newer
// of two valid banks. The older bank is left as it is until the next reclaim erases it.
//
// Reading. A bank is valid when its mark, signature, version, header size and bank size are as above and its header
// CRC matches; a version 1 bank also needs its data CRC to match, DataLength to fit and the records to tile it. The
// store is the valid bank with the later sequence (compared as a serial number; bank 0 when they are equal). A log
// is walked record by record: a record whose state is neither erased nor one of the above, or whose sizes do not
// fit the bank, ends the walk (the rest is unreadable, and the next write reclaims); a live or replacing record
// whose name is not NUL-terminated (a NUL before its last character) or whose CRC does not match is damaged and
// skipped. What the reader found (damaged banks and records, interrupted writes and reclaims) is in the store's
// Health, in words through FlashVariableDescribe. Every read is bounded by the bank, whatever it holds.
#pragma once

#include "../Base.h"

#define FLASH_VARIABLE_SIGNATURE 0x52415648u  // "HVAR"
#define FLASH_VARIABLE_VERSION 1
#define FLASH_VARIABLE_VALID_MARK 0x4B4F5631u  // "1VOK": no byte is 0xFF, so a mark half-programmed is no mark
#define FLASH_VARIABLE_BLOCK_SIZE 0x1000u
#define FLASH_VARIABLE_LOG_VERSION 2

#define FLASH_VARIABLE_STATE_ERASED 0xFF
#define FLASH_VARIABLE_STATE_HEADER 0xFE     // the header is whole: the record's size can be walked past
#define FLASH_VARIABLE_STATE_LIVE 0xFC       // name and data are whole: the variable's value
#define FLASH_VARIABLE_STATE_REPLACING 0xF8  // still the value, until a newer live record of it is whole
#define FLASH_VARIABLE_STATE_DELETED 0xF0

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

typedef struct {
  UINT8 State;
  UINT8 Reserved;
  UINT16 NameSize;
  UINT32 Attributes;
  EFI_GUID Vendor;
  UINT32 DataSize;
  UINT32 Crc;
} FLASH_VARIABLE_LOG_RECORD;

static_assert(sizeof(FLASH_VARIABLE_BANK_HEADER) == 32, "bank header layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc) == 24, "HeaderCrc covers bytes 0-23");
static_assert(__builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid) == 28, "the valid mark is the last word");
static_assert(sizeof(FLASH_VARIABLE_RECORD) == 32, "record layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_RECORD, Vendor) == 8, "record layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_RECORD, NameSize) == 24, "record layout");
static_assert(sizeof(FLASH_VARIABLE_LOG_RECORD) == 32, "log record layout");
static_assert(__builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Vendor) ==
                  __builtin_offsetof(FLASH_VARIABLE_RECORD, Vendor),
              "the vendor is at the same place in both formats");
static_assert(__builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Crc) == 28, "log record layout");

// What a bank's header says, as FlashVariableOpen found it.
#define FLASH_VARIABLE_BANK_ERASED 0      // every header byte 0xFF
#define FLASH_VARIABLE_BANK_ZEROS 1       // every header byte 0: nothing answers there
#define FLASH_VARIABLE_BANK_STORE 2       // the store
#define FLASH_VARIABLE_BANK_OLDER 3       // valid, with an older sequence: the store before the last reclaim
#define FLASH_VARIABLE_BANK_DAMAGED 4     // a header that is neither erased nor whole
#define FLASH_VARIABLE_BANK_BAD_DATA 5    // a version 1 header that is whole over records that are not
#define FLASH_VARIABLE_BANK_UNFINISHED 6  // a header whole but for its valid mark: a reclaim that did not end

// What the store's banks and records held, and why the last write failed: for the logs and reports.
typedef struct {
  UINT8 Bank[2];            // FLASH_VARIABLE_BANK_*
  UINT32 BankSequence[2];   // of a bank whose header CRC matches
  UINT32 TornRecords;       // records of writes that did not complete: their variables keep the value before
  UINT32 DamagedRecords;    // live records with a wrong CRC or name: those values are lost
  UINT32 DamagedOffset;     // of the first damaged record, from Base
  UINT32 UnreadableOffset;  // where the log stops being readable (0: it ends at an erased record header)
  UINT32 UnreadableBytes;   // bytes from there to the end of the bank that are not erased
  UINT32 FailedOffset;      // of the command the unit failed in the last write, from Base
  UINT8 FailedStatus;       // the unit's status then (no ready bit: nothing answered)
  BOOLEAN Failed;           // the last write failed on the unit
  UINT32 UnitSize;          // what the unit says it holds, when FlashVariableCheckUnit found one of another size
} FLASH_VARIABLE_HEALTH;

// An open store: where it is and which bank holds it.
typedef struct {
  UINTN Base;
  UINT32 Size;
  BOOLEAN Valid;      // FALSE: the store is empty
  UINT32 BankOffset;  // of the valid bank, from Base
  UINT32 Sequence;
  UINT32 DataLength;  // version 1: bytes of records; version 2: bytes of the log (its end, from the records)
  UINT16 Version;     // of the valid bank
  BOOLEAN Full;       // the log's end is not erased (or unreadable): the next write reclaims
  BOOLEAN Whole;      // every live record's name and CRC were right at the open: reads need not check them again
  FLASH_VARIABLE_HEALTH Health;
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

// Finds the valid bank of the store at Base (Size bytes: two banks of whole blocks, else EFI_INVALID_PARAMETER) and
// walks its log. EFI_SUCCESS with Store->Valid TRUE, or EFI_NOT_FOUND with an empty store; Store->Health says what
// was found. Only reads.
EFI_STATUS FlashVariableOpen(FLASH_VARIABLE_STORE *Store, UINTN Base, UINT32 Size);

// Enumerates in store order (a log's: the order of the last writes): *Cursor 0 starts, each call advances it.
// EFI_NOT_FOUND past the last variable.
EFI_STATUS FlashVariableNext(const FLASH_VARIABLE_STORE *Store, UINT32 *Cursor, FLASH_VARIABLE_INFO *Info);

// The variable named Name (NUL-terminated UCS-2) of Vendor, or EFI_NOT_FOUND.
EFI_STATUS FlashVariableFind(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor,
                             FLASH_VARIABLE_INFO *Info);

// The bytes the variables' records take (a log's live records: what a reclaim would copy); 0 for an empty store.
UINT32 FlashVariableLiveBytes(const FLASH_VARIABLE_STORE *Store);

// Copies Length bytes from the store at Offset (from Base); nothing outside the store is read.
EFI_STATUS FlashVariableRead(const FLASH_VARIABLE_STORE *Store, UINT32 Offset, VOID *Buffer, UINT32 Length);

// Sets the variable (DataSize 0 deletes it; deleting one that is not there succeeds and writes nothing): appended
// to the log, or by a reclaim when the log has no room (the store is opened again then). EFI_OUT_OF_RESOURCES when
// the bank cannot hold the result (nothing is written), EFI_DEVICE_ERROR when the unit does not report ready or
// reports an error after a command (Store->Health says where and what it reported).
EFI_STATUS FlashVariableSet(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                            const VOID *Data, UINT32 DataSize);

// Asks the unit at the store's end (CFI query) how large it is: a unit of another size than the store's (QEMU maps a
// VARS.fd of any size right below Hearth.fd) is refused, its contents neither read nor written: the store is left
// empty, writes fail, and Health.UnitSize says the size found. No unit answering the query changes nothing.
// EFI_SUCCESS, or EFI_BAD_BUFFER_SIZE for a refused unit.
EFI_STATUS FlashVariableCheckUnit(FLASH_VARIABLE_STORE *Store);

// The store's Health in words, one call of Line per line (no line for a store without damage nor anything left of
// an interrupted write): Format takes up to three UINT32 arguments (%u, %x) and ends in a newline.
typedef VOID (*FLASH_VARIABLE_LINE)(VOID *Context, const CHAR8 *Format, UINT32 First, UINT32 Second, UINT32 Third);
VOID FlashVariableDescribe(const FLASH_VARIABLE_STORE *Store, FLASH_VARIABLE_LINE Line, VOID *Context);
// Why the last FlashVariableSet failed on the unit, in one line (none when it did not).
VOID FlashVariableDescribeFailure(const FLASH_VARIABLE_STORE *Store, FLASH_VARIABLE_LINE Line, VOID *Context);

// CRC-32 (IEEE 802.3, reflected) of Length bytes, continued from Crc (0 to start).
UINT32 FlashVariableCrc32(UINT32 Crc, const VOID *Buffer, UINTN Length);
