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

// The record at Cursor of a bank whose records take DataLength bytes, checked against the bank.
EFI_STATUS FlashVariableParse(UINTN Base, UINT32 BankOffset, UINT32 DataLength, UINT32 Cursor,
                              FLASH_VARIABLE_INFO *Info);
