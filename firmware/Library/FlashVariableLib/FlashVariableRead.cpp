// The store's reader: which bank is valid, its records (a log, or a bank the two-bank format wrote) and what was
// damaged, with every offset checked against the bank before it is read.
#include "FlashVariableInternal.h"

// Works bit by bit with the reflected CRC-32 polynomial, without a table. Because the value is
// inverted on entry and on exit, a result can be passed back in as Crc: the CRC of A continued
// over B equals the CRC of A and B together. Start with 0; a Length of 0 returns Crc unchanged.
UINT32 FlashVariableCrc32(UINT32 Crc, const VOID *Buffer, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  Crc = ~Crc;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      // 0 - (Crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

// A Length that is not a multiple of 4 would take in the whole last word, so
// FlashVariableLogCrcOfUnit handles its odd tail itself.
UINT32 FlashVariableCrcOfUnit(UINTN Base, UINT32 Offset, UINT32 Length, UINT32 Crc) {
  for (UINT32 At = 0; At < Length; At += 4) {
    UINT32 Word = FlashVariableWord(Base, Offset + At);
    Crc = FlashVariableCrc32(Crc, &Word, sizeof(Word));
  }
  return Crc;
}

static VOID ReadWords(UINTN Base, UINT32 Offset, VOID *Buffer, UINT32 Length) {
  UINT32 *Words = (UINT32 *)Buffer;
  for (UINT32 At = 0; At < Length / 4; At++) {
    Words[At] = FlashVariableWord(Base, Offset + At * 4);
  }
}

// Info is written only after every check has passed, so a failure leaves the caller's copy as it
// was. The CRC is not looked at here: ReadBank has already matched it over all the records of the
// bank.
EFI_STATUS FlashVariableParse(UINTN Base, UINT32 BankOffset, UINT32 DataLength, UINT32 Cursor,
                              FLASH_VARIABLE_INFO *Info) {
  // Cursor and DataLength were checked against the bank; every size below is checked against what is left
  // before it is added, so nothing wraps.
  if (Cursor >= DataLength || DataLength - Cursor < FLASH_VARIABLE_RECORD_SIZE || (Cursor & 3) != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  FLASH_VARIABLE_RECORD Record;
  UINT32 RecordOffset = BankOffset + FLASH_VARIABLE_HEADER_SIZE + Cursor;
  ReadWords(Base, RecordOffset, &Record, sizeof(Record));
  UINT32 Room = DataLength - Cursor - FLASH_VARIABLE_RECORD_SIZE;
  // The order of the tests matters: NameSize is known to fit before it is subtracted from Room.
  // With Room 40, NameSize 10 and DataSize 0xFFFFFFF8 a sum would wrap to 2 and pass, while
  // comparing DataSize with 30 refuses it.
  if (Record.NameSize < 2 || (Record.NameSize & 1) != 0 || Record.NameSize > Room || Record.DataSize == 0 ||
      Record.DataSize > Room - Record.NameSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  // The stored size must be exactly the rounded sum, so it is never 0 and a walk that adds it
  // moves forward. Rounding can add up to 3 bytes, hence the second test against what is left.
  UINT32 Exact = FlashVariableAlign4(FLASH_VARIABLE_RECORD_SIZE + Record.NameSize + Record.DataSize);
  if (Record.RecordSize != Exact || Exact > DataLength - Cursor) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 NameOffset = RecordOffset + FLASH_VARIABLE_RECORD_SIZE;
  UINT32 Characters = Record.NameSize / 2;
  for (UINT32 Index = 0; Index < Characters; Index++) {
    UINT16 Character = PlatformMmioRead16(Base + NameOffset + Index * 2);
    // Both sides agree only for a NUL in the last place and a non-NUL everywhere else. A
    // two-letter name has NameSize 6, so characters 0 and 1 must not be 0 and character 2 must be.
    if ((Character == 0) != (Index == Characters - 1)) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  Info->RecordOffset = RecordOffset;
  Info->RecordSize = Record.RecordSize;
  Info->Attributes = Record.Attributes;
  Info->Vendor = Record.Vendor;
  Info->NameOffset = NameOffset;
  Info->NameSize = Record.NameSize;
  Info->DataOffset = NameOffset + Record.NameSize;
  Info->DataSize = Record.DataSize;
  return EFI_SUCCESS;
}

static BOOLEAN SameGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// TRUE when the name of Length bytes at Offset has its one NUL as its last character.
static BOOLEAN NameWellFormed(UINTN Base, UINT32 Offset, UINT32 Length) {
  UINT32 Characters = Length / 2;
  for (UINT32 Index = 0; Index < Characters; Index++) {
    UINT16 Character = PlatformMmioRead16(Base + Offset + Index * 2);
    if ((Character == 0) != (Index == Characters - 1)) {
      return FALSE;
    }
  }
  return TRUE;
}

static BOOLEAN AllBytes(const VOID *Buffer, UINT32 Length, UINT8 Value) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != Value) {
      return FALSE;
    }
  }
  return TRUE;
}

// Judges the header alone; the name and the CRC are left to FlashVariableLogRecordWhole. Info and
// State are written only for LogRecordWalkable, which also covers deleted records and records
// whose body was never finished, so callers must look at State.
FLASH_VARIABLE_LOG_WALK FlashVariableParseLog(UINTN Base, UINT32 BankOffset, UINT32 BankSize, UINT32 Cursor,
                                              FLASH_VARIABLE_INFO *Info, UINT8 *State) {
  UINT32 Room = BankSize - FLASH_VARIABLE_HEADER_SIZE;
  // A Cursor equal to Room is allowed: the log fills the bank exactly, Left is 0 and the answer
  // below is LogRecordEnd.
  if (Cursor > Room || (Cursor & 3) != 0) {
    return LogRecordUnreadable;
  }
  UINT32 Left = Room - Cursor;
  UINT32 RecordOffset = BankOffset + FLASH_VARIABLE_HEADER_SIZE + Cursor;
  // The header as words, taken apart by shifts: its fields are not all words.
  UINT32 Words[sizeof(FLASH_VARIABLE_LOG_RECORD) / 4];
  if (Left < sizeof(Words)) {
    // Too little left for a record: erased, or written over.
    for (UINT32 At = 0; At < Left; At += 4) {
      if (FlashVariableWord(Base, RecordOffset + At) != 0xFFFFFFFFu) {
        return LogRecordUnreadable;
      }
    }
    return LogRecordEnd;
  }
  ReadWords(Base, RecordOffset, Words, sizeof(Words));
  if (AllBytes(Words, sizeof(Words), 0xFF)) {
    return LogRecordEnd;
  }
  // Word 0 holds the state in its low byte, then the reserved byte, then NameSize in the upper
  // half: a word whose upper half is 0x000C has a 12-byte name.
  UINT8 RecordState = (UINT8)Words[0];
  UINT8 Reserved = (UINT8)(Words[0] >> 8);
  UINT32 NameSize = Words[0] >> 16;
  UINT32 DataSize = Words[__builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, DataSize) / 4];
  // Word 0 (the state) is programmed after the rest of the header: without it the header is the start of a write.
  if (RecordState == FLASH_VARIABLE_STATE_ERASED) {
    // NameSize shares word 0 with the state and may not be there yet, so the record's length is
    // unknown and the walk cannot step over it.
    return LogRecordTorn;
  }
  if ((RecordState != FLASH_VARIABLE_STATE_HEADER && RecordState != FLASH_VARIABLE_STATE_LIVE &&
       RecordState != FLASH_VARIABLE_STATE_REPLACING && RecordState != FLASH_VARIABLE_STATE_DELETED) ||
      Reserved != 0xFF) {
    return LogRecordUnreadable;
  }
  // Left is at least a header here, so this cannot go below 0. With Left 64, Body is 32: a 12-byte
  // name leaves 20 for the data, and a DataSize of 21 is refused.
  UINT32 Body = Left - (UINT32)sizeof(Words);
  if (NameSize < 2 || (NameSize & 1) != 0 || NameSize > Body || DataSize == 0 || DataSize > Body - NameSize) {
    return LogRecordUnreadable;
  }
  UINT32 RecordSize = FlashVariableAlign4((UINT32)sizeof(Words) + NameSize + DataSize);
  if (RecordSize > Left) {
    return LogRecordUnreadable;
  }
  *State = RecordState;
  Info->RecordOffset = RecordOffset;
  Info->RecordSize = RecordSize;
  Info->Attributes = Words[__builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Attributes) / 4];
  const UINT8 *Vendor = (const UINT8 *)Words + __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Vendor);
  UINT8 *To = (UINT8 *)&Info->Vendor;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    To[Index] = Vendor[Index];
  }
  Info->NameOffset = RecordOffset + (UINT32)sizeof(Words);
  Info->NameSize = NameSize;
  // The data follows the name with no padding between, so it need not start on a word: a name at
  // 96 of 10 bytes puts the data at 106. Only the end of the record is padded.
  Info->DataOffset = Info->NameOffset + NameSize;
  Info->DataSize = DataSize;
  return LogRecordWalkable;
}

// The CRC starts at NameSize and so leaves out the state and reserved bytes. The writer changes
// the state in place, from header to live to replacing to deleted, and the stored CRC must still
// match after each change.
UINT32 FlashVariableLogCrcOfUnit(UINTN Base, const FLASH_VARIABLE_LOG_RECORD *Header, UINT32 NameOffset,
                                 UINT32 Length) {
  UINT32 Crc = FlashVariableCrc32(
      0, (const UINT8 *)Header + __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, NameSize),
      __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Crc) - __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, NameSize));
  // Length need not be a multiple of 4. For 13 bytes, 12 go in as whole words, then the fourth
  // word is read and only its first byte is counted, so the pad bytes never affect the CRC.
  UINT32 Whole = Length & ~(UINT32)3;
  Crc = FlashVariableCrcOfUnit(Base, NameOffset, Whole, Crc);
  if (Whole < Length) {
    UINT32 Word = FlashVariableWord(Base, NameOffset + Whole);
    Crc = FlashVariableCrc32(Crc, &Word, Length - Whole);
  }
  return Crc;
}

// Info does not carry the stored CRC, so the header is read from the unit again. The name is
// checked apart from the CRC, since a matching CRC says nothing about where the NULs are.
BOOLEAN FlashVariableLogRecordWhole(UINTN Base, const FLASH_VARIABLE_INFO *Info) {
  if (!NameWellFormed(Base, Info->NameOffset, Info->NameSize)) {
    return FALSE;
  }
  FLASH_VARIABLE_LOG_RECORD Header;
  ReadWords(Base, Info->RecordOffset, &Header, sizeof(Header));
  return FlashVariableLogCrcOfUnit(Base, &Header, Info->NameOffset, Info->NameSize + Info->DataSize) == Header.Crc;
}

// What the bank's header says, its sequence when its CRC matches, and (version 1) its record length.
static UINT8 ReadBank(UINTN Base, UINT32 BankOffset, UINT32 BankSize, FLASH_VARIABLE_BANK_HEADER *Header,
                      BOOLEAN *SequenceKnown) {
  *SequenceKnown = FALSE;
  ReadWords(Base, BankOffset, Header, sizeof(*Header));
  if (AllBytes(Header, sizeof(*Header), 0xFF)) {
    return FLASH_VARIABLE_BANK_ERASED;
  }
  // All zeros is told apart from damage so that FlashVariableDescribe can report a unit that does
  // not answer.
  if (AllBytes(Header, sizeof(*Header), 0)) {
    return FLASH_VARIABLE_BANK_ZEROS;
  }
  // The header's CRC stops before HeaderCrc, so it does not cover Valid. Reclaim programs that
  // mark on its own after everything else, and a header without it still passes here. A bank
  // written for another bank size is refused.
  if (Header->Signature != FLASH_VARIABLE_SIGNATURE ||
      (Header->Version != FLASH_VARIABLE_VERSION && Header->Version != FLASH_VARIABLE_LOG_VERSION) ||
      Header->HeaderSize != FLASH_VARIABLE_HEADER_SIZE || Header->BankSize != BankSize ||
      FlashVariableCrc32(0, Header, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc)) != Header->HeaderCrc) {
    return FLASH_VARIABLE_BANK_DAMAGED;
  }
  *SequenceKnown = TRUE;
  // The header is sound but the mark is missing: the write stopped before its last step.
  // SequenceKnown is already TRUE, so the report can still name the sequence.
  if (Header->Valid != FLASH_VARIABLE_VALID_MARK) {
    return FLASH_VARIABLE_BANK_UNFINISHED;
  }
  if (Header->Version == FLASH_VARIABLE_LOG_VERSION) {
    // A log grows after its header is programmed, so the header cannot hold its length or CRC.
    // Both fields must be 0, and WalkLog finds the end.
    return Header->DataLength == 0 && Header->DataCrc == 0 ? FLASH_VARIABLE_BANK_STORE : FLASH_VARIABLE_BANK_DAMAGED;
  }
  // DataLength is checked first, which keeps the CRC's reads inside the bank.
  if (Header->DataLength > BankSize - FLASH_VARIABLE_HEADER_SIZE || (Header->DataLength & 3) != 0 ||
      FlashVariableCrcOfUnit(Base, BankOffset + FLASH_VARIABLE_HEADER_SIZE, Header->DataLength, 0) != Header->DataCrc) {
    return FLASH_VARIABLE_BANK_BAD_DATA;
  }
  FLASH_VARIABLE_INFO Info;
  // A version 1 bank is taken whole or not at all: one bad record refuses it, whereas a log keeps
  // its other records. A DataLength of 0 is a valid, empty store.
  for (UINT32 Cursor = 0; Cursor < Header->DataLength; Cursor += Info.RecordSize) {
    if (EFI_ERROR(FlashVariableParse(Base, BankOffset, Header->DataLength, Cursor, &Info))) {
      return FLASH_VARIABLE_BANK_BAD_DATA;
    }
  }
  return FLASH_VARIABLE_BANK_STORE;
}

// Walks the valid log bank to its end, counting what the writes left.
static VOID WalkLog(FLASH_VARIABLE_STORE *Store, UINT32 BankSize) {
  FLASH_VARIABLE_HEALTH *Health = &Store->Health;
  UINT32 Cursor = 0;
  for (;;) {
    FLASH_VARIABLE_INFO Info;
    UINT8 State = 0;
    FLASH_VARIABLE_LOG_WALK Walk =
        FlashVariableParseLog(Store->Base, Store->BankOffset, BankSize, Cursor, &Info, &State);
    if (Walk == LogRecordEnd) {
      break;
    }
    if (Walk == LogRecordTorn) {
      Health->TornRecords++;
      // The space at the log's end is no longer erased, so nothing can be appended there. Full
      // makes FlashVariableSet reclaim for the next value instead; a delete still only changes a
      // state in place.
      Store->Full = TRUE;
      break;
    }
    if (Walk == LogRecordUnreadable) {
      UINT32 From = Store->BankOffset + FLASH_VARIABLE_HEADER_SIZE + Cursor;
      Health->UnreadableOffset = From;
      for (UINT32 At = From & ~(UINT32)3; At < Store->BankOffset + BankSize; At += 4) {
        UINT32 Word = FlashVariableWord(Store->Base, At);
        for (UINT32 Byte = 0; Byte < 4; Byte++) {
          // Adds 1 for each byte that is not erased: 0xFFFF12FF adds 1.
          Health->UnreadableBytes += ((Word >> (8 * Byte)) & 0xFF) != 0xFF;
        }
      }
      Store->Full = TRUE;
      break;
    }
    // The header is whole but the state never became live, so the name or data may be incomplete.
    // Its sizes are known, so the walk steps over it and the log can still grow.
    if (State == FLASH_VARIABLE_STATE_HEADER) {
      Health->TornRecords++;
    } else if (State != FLASH_VARIABLE_STATE_DELETED && !FlashVariableLogRecordWhole(Store->Base, &Info)) {
      // The count is tested before it is raised, so DamagedOffset keeps the first damaged record.
      // Deleted records are not checked, as their content no longer matters.
      if (Health->DamagedRecords++ == 0) {
        Health->DamagedOffset = Info.RecordOffset;
      }
    }
    // The smallest record takes 36 bytes (32 of header, 2 of name, 1 of data, rounded up), so the
    // walk always advances.
    Cursor += Info.RecordSize;
  }
  // For a log this is where the walk stopped: the place of the next append and the bound of every
  // search. Records before a torn or unreadable place stay in reach.
  Store->DataLength = Cursor;
  // The writer's own records are whole as it programs them, so this holds until a write fails (which opens again).
  Store->Whole = Health->DamagedRecords == 0;
}

// EFI_NOT_FOUND still leaves Base, Size and Health filled in, and FlashVariableSet can then create
// the first bank in such a store. EFI_SUCCESS does not mean undamaged: Health tells what was lost.
EFI_STATUS FlashVariableOpen(FLASH_VARIABLE_STORE *Store, UINTN Base, UINT32 Size) {
  // The store is two equal banks of whole blocks. The last test lets the store end at the very top
  // of the address space but not wrap past it; Size is known not to be 0 before 1 is taken from
  // it.
  if (Store == nullptr || Size == 0 || Size % (2 * FLASH_VARIABLE_BLOCK_SIZE) != 0 || Base > ~(UINTN)0 - (Size - 1)) {
    return EFI_INVALID_PARAMETER;
  }
  // This clears Health as well, so Append saves the failure fields before it opens the store again
  // and puts them back after.
  UINT8 *Bytes = (UINT8 *)Store;
  for (UINTN Index = 0; Index < sizeof(*Store); Index++) {
    Bytes[Index] = 0;
  }
  Store->Base = Base;
  Store->Size = Size;
  UINT32 BankSize = Size / 2;
  UINT32 DataLength = 0;
  INT32 Chosen = -1;
  for (UINT32 Bank = 0; Bank < 2; Bank++) {
    FLASH_VARIABLE_BANK_HEADER Header;
    BOOLEAN SequenceKnown = FALSE;
    UINT8 Found = ReadBank(Base, Bank * BankSize, BankSize, &Header, &SequenceKnown);
    if (SequenceKnown) {
      Store->Health.BankSequence[Bank] = Header.Sequence;
    }
    Store->Health.Bank[Bank] = Found;
    if (Found != FLASH_VARIABLE_BANK_STORE) {
      continue;
    }
    // The signed difference keeps the order right when the sequence wraps: 0 after 0xFFFFFFFF
    // gives 1, which is newer. Equal sequences give 0, and bank 0 is kept.
    if (Store->Valid && (INT32)(Header.Sequence - Store->Sequence) <= 0) {
      Store->Health.Bank[Bank] = FLASH_VARIABLE_BANK_OLDER;
      continue;
    }
    // Reached with a bank chosen only when bank 1 is newer than a valid bank 0, which then becomes
    // the older one.
    if (Chosen >= 0) {
      Store->Health.Bank[Chosen] = FLASH_VARIABLE_BANK_OLDER;
    }
    Chosen = (INT32)Bank;
    Store->Valid = TRUE;
    Store->BankOffset = Bank * BankSize;
    Store->Sequence = Header.Sequence;
    Store->Version = Header.Version;
    DataLength = Header.DataLength;
  }
  if (!Store->Valid) {
    return EFI_NOT_FOUND;
  }
  if (Store->Version == FLASH_VARIABLE_VERSION) {
    Store->DataLength = DataLength;
  } else {
    WalkLog(Store, BankSize);
  }
  return EFI_SUCCESS;
}

// Goes on after a match and overwrites Info, so the last match wins: while a value is being
// replaced the old and the new record can both be whole. Info is not touched when nothing matches.
// From must be the start of a record; a record that starts at To is left out, which lets
// RetireOlder spare the one it keeps.
BOOLEAN FlashVariableFindIn(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameOffset, UINT32 NameSize,
                            const EFI_GUID *Vendor, UINT32 From, UINT32 To, FLASH_VARIABLE_INFO *Info,
                            UINT32 *Matches) {
  BOOLEAN Found = FALSE;
  if (Matches != nullptr) {
    *Matches = 0;
  }
  UINT32 Cursor = From;
  while (Cursor < To && Cursor < Store->DataLength) {
    FLASH_VARIABLE_INFO Candidate;
    UINT8 State = FLASH_VARIABLE_STATE_LIVE;
    if (Store->Version == FLASH_VARIABLE_VERSION) {
      if (EFI_ERROR(FlashVariableParse(Store->Base, Store->BankOffset, Store->DataLength, Cursor, &Candidate))) {
        break;
      }
    } else if (FlashVariableParseLog(Store->Base, Store->BankOffset, Store->Size / 2, Cursor, &Candidate, &State) !=
               LogRecordWalkable) {
      // A record that cannot be walked ends the search without an error; what was found before it
      // stands.
      break;
    }
    // Moved on before the tests below, so that a continue cannot meet the same record again.
    Cursor += Candidate.RecordSize;
    if ((State != FLASH_VARIABLE_STATE_LIVE && State != FLASH_VARIABLE_STATE_REPLACING) ||
        Candidate.NameSize != NameSize || !SameGuid(&Candidate.Vendor, Vendor)) {
      continue;
    }
    BOOLEAN Same = TRUE;
    UINT32 Characters = Candidate.NameSize / 2;
    for (UINT32 Index = 0; Same && Index < Characters; Index++) {
      // With a null Name, both names are read from the unit, so FlashVariableNext can compare two
      // records without a buffer for the name.
      UINT16 Character =
          Name != nullptr ? (UINT16)Name[Index] : PlatformMmioRead16(Store->Base + NameOffset + Index * 2);
      Same = PlatformMmioRead16(Store->Base + Candidate.NameOffset + Index * 2) == Character;
    }
    // The CRC is checked last, and only when the opening walk found damage. A version 1 bank had
    // its CRC checked when it was opened.
    if (!Same || (Store->Version == FLASH_VARIABLE_LOG_VERSION && !Store->Whole &&
                  !FlashVariableLogRecordWhole(Store->Base, &Candidate))) {
      continue;
    }
    *Info = Candidate;
    Found = TRUE;
    if (Matches != nullptr) {
      (*Matches)++;
    }
    if (Store->Version == FLASH_VARIABLE_VERSION) {
      break;
    }
  }
  return Found;
}

// Start with a Cursor of 0; each success leaves it just past the returned record. EFI_NOT_FOUND is
// the normal end. In a log, Info may have been overwritten by skipped records even when no record
// is returned, so use it only on EFI_SUCCESS.
EFI_STATUS FlashVariableNext(const FLASH_VARIABLE_STORE *Store, UINT32 *Cursor, FLASH_VARIABLE_INFO *Info) {
  if (Store == nullptr || Cursor == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Store->Valid) {
    return EFI_NOT_FOUND;
  }
  if (Store->Version == FLASH_VARIABLE_VERSION) {
    if (*Cursor >= Store->DataLength) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = FlashVariableParse(Store->Base, Store->BankOffset, Store->DataLength, *Cursor, Info);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *Cursor += Info->RecordSize;
    return EFI_SUCCESS;
  }
  while (*Cursor < Store->DataLength) {
    UINT8 State = 0;
    if (FlashVariableParseLog(Store->Base, Store->BankOffset, Store->Size / 2, *Cursor, Info, &State) !=
        LogRecordWalkable) {
      return EFI_VOLUME_CORRUPTED;
    }
    *Cursor += Info->RecordSize;
    if ((State != FLASH_VARIABLE_STATE_LIVE && State != FLASH_VARIABLE_STATE_REPLACING) ||
        (!Store->Whole && !FlashVariableLogRecordWhole(Store->Base, Info))) {
      continue;
    }
    // A replacing record whose newer value is whole is no longer the variable.
    FLASH_VARIABLE_INFO Newer;
    // The search starts after this record, as Cursor has already moved. If a write stopped with
    // the old record replacing and the new one live, the old one is skipped and the new one
    // returned later. If the new one never became live, nothing is found and the old value is
    // still returned.
    if (State == FLASH_VARIABLE_STATE_REPLACING &&
        FlashVariableFindIn(Store, nullptr, Info->NameOffset, Info->NameSize, &Info->Vendor, *Cursor, Store->DataLength,
                            &Newer, nullptr)) {
      continue;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FlashVariableFind(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor,
                             FLASH_VARIABLE_INFO *Info) {
  if (Store == nullptr || Name == nullptr || Vendor == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Store->Valid) {
    return EFI_NOT_FOUND;
  }
  // Starts at 2 for the NUL, since stored sizes include it: a four-letter name gives 10.
  UINT32 NameSize = 2;
  for (UINT32 Index = 0; Name[Index] != 0; Index++) {
    NameSize += 2;
    if (NameSize > Store->Size / 2) {
      return EFI_NOT_FOUND;  // longer than any name a bank holds
    }
  }
  return FlashVariableFindIn(Store, Name, 0, NameSize, Vendor, 0, Store->DataLength, Info, nullptr) ? EFI_SUCCESS
                                                                                                    : EFI_NOT_FOUND;
}

// Adds whole records, with their headers and padding, not just the data. Any status but success
// ends the sum, so a null or invalid store gives 0.
UINT32 FlashVariableLiveBytes(const FLASH_VARIABLE_STORE *Store) {
  UINT32 Bytes = 0;
  UINT32 Cursor = 0;
  FLASH_VARIABLE_INFO Info;
  while (Store != nullptr && FlashVariableNext(Store, &Cursor, &Info) == EFI_SUCCESS) {
    Bytes += Info.RecordSize;
  }
  return Bytes;
}

// Offset counts from the start of the unit, not of the bank, so the DataOffset of an Info can be
// passed as it is. Offset is checked before it is subtracted; Offset equal to Size passes with a
// Length of 0.
EFI_STATUS FlashVariableRead(const FLASH_VARIABLE_STORE *Store, UINT32 Offset, VOID *Buffer, UINT32 Length) {
  if (Store == nullptr || (Buffer == nullptr && Length != 0) || Offset > Store->Size || Length > Store->Size - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Length; Index++) {
    Bytes[Index] = PlatformMmioRead8(Store->Base + Offset + Index);
  }
  return EFI_SUCCESS;
}

// Store and Line must not be null. The unit's size comes first: after FlashVariableCheckUnit
// refuses a unit, what was found in the banks no longer matters.
VOID FlashVariableDescribe(const FLASH_VARIABLE_STORE *Store, FLASH_VARIABLE_LINE Line, VOID *Context) {
  const FLASH_VARIABLE_HEALTH *Health = &Store->Health;
  if (Health->UnitSize != 0) {
    Line(Context,
         "variable store: flash unit 1 is 0x%x bytes, not the 0x%x it must be: refused, not read nor written\n",
         Health->UnitSize, Store->Size, 0);
    return;
  }
  if (Health->Bank[0] == FLASH_VARIABLE_BANK_ERASED && Health->Bank[1] == FLASH_VARIABLE_BANK_ERASED) {
    Line(Context, "variable store: flash unit 1 is erased: no variables yet\n", 0, 0, 0);
    return;
  }
  if (Health->Bank[0] == FLASH_VARIABLE_BANK_ZEROS && Health->Bank[1] == FLASH_VARIABLE_BANK_ZEROS) {
    Line(Context,
         "variable store: flash unit 1 reads as zeros (no unit answers there, or it was zeroed): no variables\n", 0, 0,
         0);
    return;
  }
  for (UINT32 Bank = 0; Bank < 2; Bank++) {
    UINT32 Sequence = Health->BankSequence[Bank];
    // With no valid bank every bank counts as the newest, so bad records there are reported as
    // lost variables. Otherwise the signed difference is used, as in FlashVariableOpen.
    BOOLEAN Newer = !Store->Valid || (INT32)(Sequence - Store->Sequence) > 0;
    switch (Health->Bank[Bank]) {
      case FLASH_VARIABLE_BANK_DAMAGED:
        Line(Context, "variable store: bank %u damaged (its header is neither erased nor whole): not read\n", Bank, 0,
             0);
        break;
      case FLASH_VARIABLE_BANK_BAD_DATA:
        Line(Context,
             Newer
                 ? "variable store: bank %u, sequence 0x%x, the newest, damaged (its records): its variables are lost\n"
                 : "variable store: bank %u, sequence 0x%x, damaged (its records): not read\n",
             Bank, Sequence, 0);
        break;
      case FLASH_VARIABLE_BANK_UNFINISHED:
        Line(Context, "variable store: bank %u, sequence 0x%x: a reclaim or write that did not end, not read\n", Bank,
             Sequence, 0);
        break;
      default:
        break;
    }
  }
  // Depends on the order of the bank constants: values from FLASH_VARIABLE_BANK_DAMAGED up make
  // this line appear, so renumbering them changes the report.
  if (Store->Valid &&
      (Health->Bank[0] >= FLASH_VARIABLE_BANK_DAMAGED || Health->Bank[1] >= FLASH_VARIABLE_BANK_DAMAGED)) {
    Line(Context, "variable store: kept bank %u, sequence 0x%x\n", Store->BankOffset == 0 ? 0 : 1, Store->Sequence, 0);
  }
  if (Store->Valid && Store->Version == FLASH_VARIABLE_VERSION) {
    Line(Context, "variable store: bank %u is in the two-bank format: read, and converted at the first write\n",
         Store->BankOffset == 0 ? 0 : 1, 0, 0);
  }
  if (Health->TornRecords != 0) {
    Line(Context, "variable store: %u writes that did not end ignored: their variables keep the value before\n",
         Health->TornRecords, 0, 0);
  }
  if (Health->DamagedRecords != 0) {
    Line(Context, "variable store: %u damaged records lost, the first at 0x%x\n", Health->DamagedRecords,
         Health->DamagedOffset, 0);
  }
  // 0 can stand for none because the records start after the bank's header, so a real offset is
  // never 0.
  if (Health->UnreadableOffset != 0) {
    Line(Context,
         "variable store: the log is unreadable from 0x%x (0x%x bytes written there lost); the next write "
         "reclaims\n",
         Health->UnreadableOffset, Health->UnreadableBytes, 0);
  }
}

// Reports the last write: FlashVariableSet clears Failed once it has accepted the name, and a
// failed command or a refused unit sets it again.
VOID FlashVariableDescribeFailure(const FLASH_VARIABLE_STORE *Store, FLASH_VARIABLE_LINE Line, VOID *Context) {
  const FLASH_VARIABLE_HEALTH *Health = &Store->Health;
  if (!Health->Failed) {
    return;
  }
  // No command was issued in this case, so the offset and status have nothing to say.
  if (Health->UnitSize != 0) {
    Line(Context, "variable store: write refused: flash unit 1 is 0x%x bytes, not the 0x%x it must be\n",
         Health->UnitSize, Store->Size, 0);
    return;
  }
  // The ready bit is tested first, because the error bits count only once the operation is over. A
  // status of 0x00 reads as never ready, 0xA0 as a refused erase and 0x90 as a refused program.
  const CHAR8 *Format = (Health->FailedStatus & 0x80) == 0
                            ? "variable store: write failed: the unit never reported ready at 0x%x (status 0x%x): "
                              "nothing answers there\n"
                        : (Health->FailedStatus & 0x20) != 0
                            ? "variable store: write failed: the unit refused to erase at 0x%x (status 0x%x): it is "
                              "read-only or locked\n"
                            : "variable store: write failed: the unit refused to program at 0x%x (status 0x%x): it is "
                              "read-only or locked\n";
  Line(Context, Format, Health->FailedOffset, Health->FailedStatus, 0);
}
