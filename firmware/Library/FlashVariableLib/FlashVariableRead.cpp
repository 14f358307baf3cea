// The store's reader: which bank is valid, and its records, with every offset checked against the bank before it
// is read.
#include "FlashVariableInternal.h"

// Opening checks both halves of the unit by header fields, two CRCs and a walk over the records,
// then keeps the newest valid bank in the store. FlashVariableNext and FlashVariableFind work from
// what opening left there, so FlashVariableOpen must come first. Both reach records through
// FlashVariableParse, which checks sizes and name again on each visit. The offsets it reports
// count from the unit's base, as FlashVariableRead expects them.
UINT32 FlashVariableCrc32(UINT32 Crc, const VOID *Buffer, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  // Undoes the inversion made on return, so an earlier result passed as Crc continues that sum and
  // 0 starts a new one.
  Crc = ~Crc;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      // The subtraction gives all ones when the low bit is set and 0 otherwise, so the polynomial
      // is applied without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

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

EFI_STATUS FlashVariableParse(UINTN Base, UINT32 BankOffset, UINT32 DataLength, UINT32 Cursor,
                              FLASH_VARIABLE_INFO *Info) {
  // Cursor and DataLength were checked against the bank; every size below is checked against what is left
  // before it is added, so nothing wraps.
  if (Cursor >= DataLength || DataLength - Cursor < FLASH_VARIABLE_RECORD_SIZE || (Cursor & 3) != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  FLASH_VARIABLE_RECORD Record;
  // Cursor counts from the end of the bank header, RecordOffset from Base.
  UINT32 RecordOffset = BankOffset + FLASH_VARIABLE_HEADER_SIZE + Cursor;
  ReadWords(Base, RecordOffset, &Record, sizeof(Record));
  UINT32 Room = DataLength - Cursor - FLASH_VARIABLE_RECORD_SIZE;
  // NameSize is in bytes and includes the NUL. It is compared with Room first, so that Room -
  // NameSize cannot wrap.
  if (Record.NameSize < 2 || (Record.NameSize & 1) != 0 || Record.NameSize > Room || Record.DataSize == 0 ||
      Record.DataSize > Room - Record.NameSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Exact = FlashVariableAlign4(FLASH_VARIABLE_RECORD_SIZE + Record.NameSize + Record.DataSize);
  // Requiring the exact padded size keeps a walk moving forward and on multiples of 4: 6 name
  // bytes and 3 data bytes must take 12 after the fixed part.
  if (Record.RecordSize != Exact || Exact > DataLength - Cursor) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 NameOffset = RecordOffset + FLASH_VARIABLE_RECORD_SIZE;
  UINT32 Characters = Record.NameSize / 2;
  for (UINT32 Index = 0; Index < Characters; Index++) {
    UINT16 Character = PlatformMmioRead16(Base + NameOffset + Index * 2);
    // True for a NUL before the last character and for a last character that is not NUL; SameName
    // relies on neither occurring.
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

// The bank's sequence and record length when it is valid.
static BOOLEAN BankValid(UINTN Base, UINT32 BankOffset, UINT32 BankSize, FLASH_VARIABLE_BANK_HEADER *Header) {
  ReadWords(Base, BankOffset, Header, sizeof(*Header));
  // The writer programs the mark last, so a bank whose writing was cut short fails here.
  // DataLength is bounded before the CRC below reads that far.
  if (Header->Valid != FLASH_VARIABLE_VALID_MARK || Header->Signature != FLASH_VARIABLE_SIGNATURE ||
      Header->Version != FLASH_VARIABLE_VERSION || Header->HeaderSize != FLASH_VARIABLE_HEADER_SIZE ||
      Header->BankSize != BankSize || Header->DataLength > BankSize - FLASH_VARIABLE_HEADER_SIZE ||
      (Header->DataLength & 3) != 0) {
    return FALSE;
  }
  if (FlashVariableCrc32(0, Header, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc)) != Header->HeaderCrc ||
      FlashVariableCrcOfUnit(Base, BankOffset + FLASH_VARIABLE_HEADER_SIZE, Header->DataLength, 0) != Header->DataCrc) {
    return FALSE;
  }
  FLASH_VARIABLE_INFO Info;
  // RecordSize comes from the parse that just succeeded, and the walk passes only if the records
  // end exactly at DataLength.
  for (UINT32 Cursor = 0; Cursor < Header->DataLength; Cursor += Info.RecordSize) {
    if (EFI_ERROR(FlashVariableParse(Base, BankOffset, Header->DataLength, Cursor, &Info))) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS FlashVariableOpen(FLASH_VARIABLE_STORE *Store, UINTN Base, UINT32 Size) {
  // The unit is two banks of whole erase blocks, and its last byte, Base + Size - 1, must not
  // wrap.
  if (Store == nullptr || Size == 0 || Size % (2 * FLASH_VARIABLE_BLOCK_SIZE) != 0 || Base > ~(UINTN)0 - (Size - 1)) {
    return EFI_INVALID_PARAMETER;
  }
  // Base and Size stay set even when EFI_NOT_FOUND is returned, which lets FlashVariableSet write
  // a first bank into an empty store.
  Store->Base = Base;
  Store->Size = Size;
  Store->Valid = FALSE;
  Store->BankOffset = 0;
  Store->Sequence = 0;
  Store->DataLength = 0;
  UINT32 BankSize = Size / 2;
  for (UINT32 Bank = 0; Bank < 2; Bank++) {
    FLASH_VARIABLE_BANK_HEADER Header;
    if (!BankValid(Base, Bank * BankSize, BankSize, &Header)) {
      continue;
    }
    // The signed difference survives wraparound: 0 after 0xFFFFFFFF gives 1 and counts as newer.
    // On equal sequences the first bank stays.
    if (Store->Valid && (INT32)(Header.Sequence - Store->Sequence) <= 0) {
      continue;
    }
    Store->Valid = TRUE;
    Store->BankOffset = Bank * BankSize;
    Store->Sequence = Header.Sequence;
    Store->DataLength = Header.DataLength;
  }
  return Store->Valid ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Start with *Cursor at 0. It advances only on success, so a corrupt record is reported again on
// the next call.
EFI_STATUS FlashVariableNext(const FLASH_VARIABLE_STORE *Store, UINT32 *Cursor, FLASH_VARIABLE_INFO *Info) {
  if (Store == nullptr || Cursor == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Store->Valid || *Cursor >= Store->DataLength) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = FlashVariableParse(Store->Base, Store->BankOffset, Store->DataLength, *Cursor, Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Cursor += Info->RecordSize;
  return EFI_SUCCESS;
}

// Name is not read past its NUL: a shorter Name differs from the stored character at that point
// and ends the loop.
static BOOLEAN SameName(const FLASH_VARIABLE_STORE *Store, const FLASH_VARIABLE_INFO *Info, const CHAR16 *Name) {
  UINT32 Characters = Info->NameSize / 2;
  for (UINT32 Index = 0; Index < Characters; Index++) {
    if (PlatformMmioRead16(Store->Base + Info->NameOffset + Index * 2) != (UINT16)Name[Index]) {
      return FALSE;
    }
  }
  return TRUE;  // both end at the same place: the stored name's one NUL is its last character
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

EFI_STATUS FlashVariableFind(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor,
                             FLASH_VARIABLE_INFO *Info) {
  if (Store == nullptr || Name == nullptr || Vendor == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Cursor = 0;
  // Any failure ends the search, a corrupt record included, and becomes EFI_NOT_FOUND; Info may
  // then hold the last record visited.
  while (FlashVariableNext(Store, &Cursor, Info) == EFI_SUCCESS) {
    if (SameGuid(&Info->Vendor, Vendor) && SameName(Store, Info, Name)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The range is checked against the whole unit, not the current bank, and Valid is not consulted. A
// null Buffer is accepted when Length is 0.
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
