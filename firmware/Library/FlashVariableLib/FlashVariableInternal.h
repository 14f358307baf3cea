// Seams between the store's reader and writer.
#pragma once

#include <Library/FlashVariableLib.h>
#include <Library/PlatformLib.h>

#define FLASH_VARIABLE_HEADER_SIZE ((UINT32)sizeof(FLASH_VARIABLE_BANK_HEADER))
#define FLASH_VARIABLE_RECORD_SIZE ((UINT32)sizeof(FLASH_VARIABLE_RECORD))

static inline UINT32 FlashVariableAlign4(UINT32 Value) { return (Value + 3) & ~(UINT32)3; }

// One aligned word of the unit in read-array mode.
static inline UINT32 FlashVariableWord(UINTN Base, UINT32 Offset) { return PlatformMmioRead32(Base + Offset); }

// The CRC of Length bytes of the unit from Offset (both multiples of 4), continued from Crc.
UINT32 FlashVariableCrcOfUnit(UINTN Base, UINT32 Offset, UINT32 Length, UINT32 Crc);

// The record at Cursor of a version 1 bank whose records take DataLength bytes, checked against the bank.
EFI_STATUS FlashVariableParse(UINTN Base, UINT32 BankOffset, UINT32 DataLength, UINT32 Cursor,
                              FLASH_VARIABLE_INFO *Info);

// A log record's header as the walk reads it.
typedef enum {
  LogRecordEnd,         // an erased record header: the log ends here
  LogRecordTorn,        // a header programmed in part (its state still erased): the interrupted write ends the log
  LogRecordUnreadable,  // neither: the log cannot be walked past it
  LogRecordWalkable,    // a whole header: Info and State say what it is
} FLASH_VARIABLE_LOG_WALK;

// The record at Cursor (from the bank's records) of the log bank at BankOffset, its sizes checked against the bank.
FLASH_VARIABLE_LOG_WALK FlashVariableParseLog(UINTN Base, UINT32 BankOffset, UINT32 BankSize, UINT32 Cursor,
                                              FLASH_VARIABLE_INFO *Info, UINT8 *State);

// TRUE when a live or replacing record's name is NUL-terminated with no NUL before and its CRC matches.
BOOLEAN FlashVariableLogRecordWhole(UINTN Base, const FLASH_VARIABLE_INFO *Info);

// The CRC a log record carries: of its header's bytes 2-27 (Header is the record's 32 bytes) and of the name and
// data in the unit.
UINT32 FlashVariableLogCrcOfUnit(UINTN Base, const FLASH_VARIABLE_LOG_RECORD *Header, UINT32 NameOffset, UINT32 Length);

// The latest whole live or replacing record of Name (NameSize bytes with its NUL; in the unit at NameOffset when
// Name is null) and Vendor among the log's records from Cursor From to To; for a version 1 bank the first of them.
// Matches (when not null) counts the whole records of the variable there.
BOOLEAN FlashVariableFindIn(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameOffset, UINT32 NameSize,
                            const EFI_GUID *Vendor, UINT32 From, UINT32 To, FLASH_VARIABLE_INFO *Info, UINT32 *Matches);

// The cursor (from the valid bank's records) of the record Info describes.
static inline UINT32 FlashVariableCursorOf(const FLASH_VARIABLE_STORE *Store, const FLASH_VARIABLE_INFO *Info) {
  return Info->RecordOffset - Store->BankOffset - FLASH_VARIABLE_HEADER_SIZE;
}
