// The store's writer: a write appends a record to the log and retires the old one by its state; a reclaim copies
// the live records into the spare bank and makes it valid by its mark, programmed last (the layout is in
// FlashVariableLib.h).
#include "FlashVariableInternal.h"

#define CFI_READ_ARRAY 0xFF
#define CFI_CLEAR_STATUS 0x50
#define CFI_PROGRAM 0x40  // then the data: as many bytes as the data write is wide
#define CFI_BLOCK_ERASE 0x20
#define CFI_ERASE_CONFIRM 0xD0
#define CFI_STATUS_READY 0x80
#define CFI_STATUS_ERRORS 0x3A  // erase, program, low-voltage and locked-block errors

// After a program or erase the unit answers reads with its status, ready once the operation is over; a unit
// that never says ready within the bound has failed (or lost power).
#define CFI_READY_POLLS 1000  // QEMU completes every operation at the command itself

// A run of commands. The unit leaves read-array mode at the first and answers with its status until the run ends
// with one Read Array (after a Clear Status only when it reported an error): QEMU remaps the unit at every change
// between the two modes, so a write costs two changes however many words it programs. Nothing of the array can
// be read during a run. After the first failure no command is issued; Status and the store's Health keep it.
typedef struct {
  FLASH_VARIABLE_STORE *Store;
  BOOLEAN Commanding;
  EFI_STATUS Status;
} CFI_RUN;

static VOID Await(CFI_RUN *Run, UINT32 Offset) {
  UINT8 Status = 0;
  for (UINTN Poll = 0; Poll < CFI_READY_POLLS; Poll++) {
    Status = PlatformMmioRead8(Run->Store->Base + Offset);
    if ((Status & CFI_STATUS_READY) != 0) {
      break;
    }
  }
  if ((Status & CFI_STATUS_READY) == 0 || (Status & CFI_STATUS_ERRORS) != 0) {
    Run->Status = EFI_DEVICE_ERROR;
    Run->Store->Health.Failed = TRUE;
    Run->Store->Health.FailedOffset = Offset;
    Run->Store->Health.FailedStatus = Status;
  }
}

// Programs a word of erased (or bit-clearing) flash; an erased word needs no program.
static VOID ProgramWord(CFI_RUN *Run, UINT32 Offset, UINT32 Value) {
  if (EFI_ERROR(Run->Status) || Value == 0xFFFFFFFFu) {
    return;
  }
  Run->Commanding = TRUE;
  PlatformMmioWrite8(Run->Store->Base + Offset, CFI_PROGRAM);
  PlatformMmioWrite32(Run->Store->Base + Offset, Value);
  Await(Run, Offset);
}

static VOID ProgramByte(CFI_RUN *Run, UINT32 Offset, UINT8 Value) {
  if (EFI_ERROR(Run->Status)) {
    return;
  }
  Run->Commanding = TRUE;
  PlatformMmioWrite8(Run->Store->Base + Offset, CFI_PROGRAM);
  PlatformMmioWrite8(Run->Store->Base + Offset, Value);
  Await(Run, Offset);
}

static VOID EraseBlock(CFI_RUN *Run, UINT32 Offset) {
  if (EFI_ERROR(Run->Status)) {
    return;
  }
  Run->Commanding = TRUE;
  PlatformMmioWrite8(Run->Store->Base + Offset, CFI_BLOCK_ERASE);
  PlatformMmioWrite8(Run->Store->Base + Offset, CFI_ERASE_CONFIRM);
  Await(Run, Offset);
}

// Back to read-array mode, whatever the unit said.
static EFI_STATUS EndRun(CFI_RUN *Run) {
  if (Run->Commanding) {
    if (EFI_ERROR(Run->Status)) {
      PlatformMmioWrite8(Run->Store->Base, CFI_CLEAR_STATUS);
    }
    PlatformMmioWrite8(Run->Store->Base, CFI_READ_ARRAY);
    Run->Commanding = FALSE;
  }
  return Run->Status;
}

// Bytes from memory, programmed as whole words from Offset (a multiple of 4); the last word is padded with zeros.
typedef struct {
  const VOID *Bytes;
  UINT32 Length;
} PIECE;

static VOID ProgramPieces(CFI_RUN *Run, UINT32 Offset, const PIECE *Pieces, UINT32 Count) {
  UINT32 Word = 0;
  UINT32 Filled = 0;
  for (UINT32 Piece = 0; Piece < Count; Piece++) {
    const UINT8 *Bytes = (const UINT8 *)Pieces[Piece].Bytes;
    for (UINT32 Index = 0; Index < Pieces[Piece].Length; Index++) {
      Word |= (UINT32)Bytes[Index] << (8 * Filled);
      if (++Filled == 4) {
        ProgramWord(Run, Offset, Word);
        Offset += 4;
        Word = 0;
        Filled = 0;
      }
    }
  }
  if (Filled != 0) {
    ProgramWord(Run, Offset, Word);
  }
}

static UINT32 RecordSizeOf(UINT32 NameSize, UINT32 DataSize) {
  return FlashVariableAlign4((UINT32)sizeof(FLASH_VARIABLE_LOG_RECORD) + NameSize + DataSize);
}

// A record's header for a name and data in memory; its state is the caller's.
static VOID LogHeader(FLASH_VARIABLE_LOG_RECORD *Header, UINT8 State, UINT32 NameSize, const EFI_GUID *Vendor,
                      UINT32 Attributes, UINT32 DataSize) {
  Header->State = State;
  Header->Reserved = 0xFF;
  Header->NameSize = (UINT16)NameSize;
  Header->Attributes = Attributes;
  Header->Vendor = *Vendor;
  Header->DataSize = DataSize;
  Header->Crc = 0;
}

static UINT32 LogCrcOfMemory(const FLASH_VARIABLE_LOG_RECORD *Header, const CHAR16 *Name, UINT32 NameSize,
                             const VOID *Data, UINT32 DataSize) {
  UINT32 Crc = FlashVariableCrc32(
      0, (const UINT8 *)Header + __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, NameSize),
      __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, Crc) - __builtin_offsetof(FLASH_VARIABLE_LOG_RECORD, NameSize));
  Crc = FlashVariableCrc32(Crc, Name, NameSize);
  return FlashVariableCrc32(Crc, Data, DataSize);
}

static BOOLEAN Erased(UINTN Base, UINT32 Offset, UINT32 Length) {
  for (UINT32 At = 0; At < Length; At += 4) {
    if (FlashVariableWord(Base, Offset + At) != 0xFFFFFFFFu) {
      return FALSE;
    }
  }
  return TRUE;
}

static BOOLEAN SameVariable(const FLASH_VARIABLE_STORE *Store, const FLASH_VARIABLE_INFO *Info, const CHAR16 *Name,
                            UINT32 NameSize, const EFI_GUID *Vendor) {
  const UINT8 *A = (const UINT8 *)&Info->Vendor;
  const UINT8 *B = (const UINT8 *)Vendor;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  if (Info->NameSize != NameSize) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < NameSize / 2; Index++) {
    if (PlatformMmioRead16(Store->Base + Info->NameOffset + Index * 2) != (UINT16)Name[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Records of the reclaim, gathered in memory while the unit reads as its array and programmed in one run each time
// the buffer fills.
#define STAGE_SIZE 1024u

typedef struct {
  UINT8 Bytes[STAGE_SIZE];
  UINT32 Used;
  UINT32 Offset;  // where Bytes goes in the unit
} STAGE;

static VOID StageFlush(CFI_RUN *Run, STAGE *Stage) {
  for (UINT32 At = 0; At < Stage->Used; At += 4) {
    UINT32 Word = (UINT32)Stage->Bytes[At] | (UINT32)Stage->Bytes[At + 1] << 8 | (UINT32)Stage->Bytes[At + 2] << 16 |
                  (UINT32)Stage->Bytes[At + 3] << 24;
    ProgramWord(Run, Stage->Offset + At, Word);
  }
  Stage->Offset += Stage->Used;
  Stage->Used = 0;
}

// Stages Length bytes (a multiple of 4) from memory, or from the unit at From when Bytes is null.
static VOID Stage(CFI_RUN *Run, STAGE *Stage, const VOID *Bytes, UINT32 From, UINT32 Length) {
  for (UINT32 At = 0; At < Length; At += 4) {
    if (Stage->Used == STAGE_SIZE) {
      StageFlush(Run, Stage);
      EndRun(Run);  // the next bytes are read from the array
    }
    if (Bytes != nullptr) {
      for (UINT32 Byte = 0; Byte < 4; Byte++) {
        Stage->Bytes[Stage->Used++] = ((const UINT8 *)Bytes)[At + Byte];
      }
      continue;
    }
    UINT32 Word = FlashVariableWord(Run->Store->Base, From + At);
    for (UINT32 Byte = 0; Byte < 4; Byte++) {
      Stage->Bytes[Stage->Used++] = (UINT8)(Word >> (8 * Byte));
    }
  }
}

// The live records, but for the variable written (Name), into the spare bank, then the written value (none when
// DataSize is 0), then the spare's header and last its valid mark. The caller checked that it all fits.
static EFI_STATUS Reclaim(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *Vendor,
                          UINT32 Attributes, const VOID *Data, UINT32 DataSize) {
  UINT32 BankSize = Store->Size / 2;
  UINT32 Target = Store->Valid && Store->BankOffset == 0 ? BankSize : 0;
  UINT32 Sequence = Store->Valid ? Store->Sequence + 1 : 1;
  CFI_RUN Run = {Store, FALSE, EFI_SUCCESS};

  // Only the blocks that hold something are erased (blocks past the first 64 always are).
  UINT64 Dirty = 0;
  for (UINT32 Block = 0; Block < BankSize / FLASH_VARIABLE_BLOCK_SIZE && Block < 64; Block++) {
    if (!Erased(Store->Base, Target + Block * FLASH_VARIABLE_BLOCK_SIZE, FLASH_VARIABLE_BLOCK_SIZE)) {
      Dirty |= (UINT64)1 << Block;
    }
  }
  for (UINT32 Block = 0; Block < BankSize / FLASH_VARIABLE_BLOCK_SIZE; Block++) {
    if (Block >= 64 || (Dirty & ((UINT64)1 << Block)) != 0) {
      EraseBlock(&Run, Target + Block * FLASH_VARIABLE_BLOCK_SIZE);
    }
  }
  if (EFI_ERROR(EndRun(&Run))) {
    return Run.Status;
  }

  STAGE Buffer;
  Buffer.Used = 0;
  Buffer.Offset = Target + FLASH_VARIABLE_HEADER_SIZE;
  UINT32 Cursor = 0;
  FLASH_VARIABLE_INFO Info;
  while (!EFI_ERROR(Run.Status) && FlashVariableNext(Store, &Cursor, &Info) == EFI_SUCCESS) {
    if (SameVariable(Store, &Info, Name, NameSize, Vendor)) {
      continue;
    }
    FLASH_VARIABLE_LOG_RECORD Header;
    LogHeader(&Header, FLASH_VARIABLE_STATE_LIVE, Info.NameSize, &Info.Vendor, Info.Attributes, Info.DataSize);
    Header.Crc = FlashVariableLogCrcOfUnit(Store->Base, &Header, Info.NameOffset, Info.NameSize + Info.DataSize);
    Stage(&Run, &Buffer, &Header, 0, sizeof(Header));
    UINT32 Body = Info.NameSize + Info.DataSize;
    UINT32 Whole = Body & ~(UINT32)3;
    Stage(&Run, &Buffer, nullptr, Info.NameOffset, Whole);
    if (Whole < Body) {
      // The last word without the source's pad bytes.
      UINT32 Word = FlashVariableWord(Store->Base, Info.NameOffset + Whole) & ((1u << (8 * (Body - Whole))) - 1);
      Stage(&Run, &Buffer, &Word, 0, 4);
    }
  }
  StageFlush(&Run, &Buffer);

  if (DataSize != 0) {
    FLASH_VARIABLE_LOG_RECORD Header;
    LogHeader(&Header, FLASH_VARIABLE_STATE_LIVE, NameSize, Vendor, Attributes, DataSize);
    Header.Crc = LogCrcOfMemory(&Header, Name, NameSize, Data, DataSize);
    const PIECE Pieces[3] = {{&Header, sizeof(Header)}, {Name, NameSize}, {Data, DataSize}};
    ProgramPieces(&Run, Buffer.Offset, Pieces, 3);
  }

  FLASH_VARIABLE_BANK_HEADER Bank;
  Bank.Signature = FLASH_VARIABLE_SIGNATURE;
  Bank.Version = FLASH_VARIABLE_LOG_VERSION;
  Bank.HeaderSize = FLASH_VARIABLE_HEADER_SIZE;
  Bank.BankSize = BankSize;
  Bank.Sequence = Sequence;
  Bank.DataLength = 0;
  Bank.DataCrc = 0;
  Bank.HeaderCrc = FlashVariableCrc32(0, &Bank, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc));
  Bank.Valid = FLASH_VARIABLE_VALID_MARK;
  const PIECE Head = {&Bank, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid)};
  ProgramPieces(&Run, Target, &Head, 1);
  ProgramWord(&Run, Target + __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid), Bank.Valid);
  if (EFI_ERROR(EndRun(&Run))) {
    return Run.Status;
  }
  FlashVariableOpen(Store, Store->Base, Store->Size);
  return Store->Valid && Store->BankOffset == Target && Store->Sequence == Sequence ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The bytes the live records take, but for the variable written.
static UINT32 KeptBytes(const FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameSize,
                        const EFI_GUID *Vendor) {
  UINT32 Kept = 0;
  UINT32 Cursor = 0;
  FLASH_VARIABLE_INFO Info;
  while (FlashVariableNext(Store, &Cursor, &Info) == EFI_SUCCESS) {
    if (!SameVariable(Store, &Info, Name, NameSize, Vendor)) {
      Kept += Info.RecordSize;
    }
  }
  return Kept;
}

// Marks deleted every whole record of the variable before Before (a cursor); normally there is one at most.
static EFI_STATUS RetireOlder(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *Vendor,
                              UINT32 Before) {
  CFI_RUN Run = {Store, FALSE, EFI_SUCCESS};
  FLASH_VARIABLE_INFO Old;
  // Bounded by the records there can be, should a unit take programs without changing.
  for (UINT32 Left = Before / FLASH_VARIABLE_RECORD_SIZE + 1;
       Left > 0 && !EFI_ERROR(Run.Status) &&
       FlashVariableFindIn(Store, Name, 0, NameSize, Vendor, 0, Before, &Old, nullptr);
       Left--) {
    ProgramByte(&Run, Old.RecordOffset, FLASH_VARIABLE_STATE_DELETED);
    EndRun(&Run);
  }
  return Run.Status;
}

// Appends the record at the log's end: the old record marked replacing, the new header with its state programmed
// last, the name and data, the state live, the old record deleted.
static EFI_STATUS Append(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *Vendor,
                         UINT32 Attributes, const VOID *Data, UINT32 DataSize, const FLASH_VARIABLE_INFO *Old,
                         UINT32 Matches) {
  UINT32 At = Store->BankOffset + FLASH_VARIABLE_HEADER_SIZE + Store->DataLength;
  UINT32 RecordSize = RecordSizeOf(NameSize, DataSize);
  BOOLEAN Replacing = Old != nullptr && PlatformMmioRead8(Store->Base + Old->RecordOffset) == FLASH_VARIABLE_STATE_LIVE;
  FLASH_VARIABLE_LOG_RECORD Header;
  LogHeader(&Header, FLASH_VARIABLE_STATE_HEADER, NameSize, Vendor, Attributes, DataSize);
  Header.Crc = LogCrcOfMemory(&Header, Name, NameSize, Data, DataSize);

  CFI_RUN Run = {Store, FALSE, EFI_SUCCESS};
  if (Replacing) {
    ProgramByte(&Run, Old->RecordOffset, FLASH_VARIABLE_STATE_REPLACING);
  }
  const PIECE Rest = {(const UINT8 *)&Header + 4, sizeof(Header) - 4};
  ProgramPieces(&Run, At + 4, &Rest, 1);
  const PIECE First = {&Header, 4};
  ProgramPieces(&Run, At, &First, 1);
  const PIECE Body[2] = {{Name, NameSize}, {Data, DataSize}};
  ProgramPieces(&Run, At + sizeof(Header), Body, 2);
  ProgramByte(&Run, At, FLASH_VARIABLE_STATE_LIVE);
  if (Old != nullptr) {
    ProgramByte(&Run, Old->RecordOffset, FLASH_VARIABLE_STATE_DELETED);
  }
  if (EFI_ERROR(EndRun(&Run))) {
    // What the unit took is what a reset would find; the log's end is no longer erased.
    FLASH_VARIABLE_HEALTH Failure = Store->Health;
    FlashVariableOpen(Store, Store->Base, Store->Size);
    Store->Health.Failed = Failure.Failed;
    Store->Health.FailedOffset = Failure.FailedOffset;
    Store->Health.FailedStatus = Failure.FailedStatus;
    return Run.Status;
  }
  Store->DataLength += RecordSize;
  if (Matches > 1) {
    return RetireOlder(Store, Name, NameSize, Vendor, FlashVariableCursorOf(Store, Old));
  }
  return EFI_SUCCESS;
}

#define CFI_QUERY 0x98
#define CFI_QUERY_SIGNATURE 0x10  // "QRY"
#define CFI_QUERY_SIZE 0x27       // the unit's size, a power of 2

EFI_STATUS FlashVariableCheckUnit(FLASH_VARIABLE_STORE *Store) {
  // The store's last block lies in any unit that ends where the store does.
  UINTN Probe = Store->Base + Store->Size - FLASH_VARIABLE_BLOCK_SIZE;
  PlatformMmioWrite8(Probe, CFI_QUERY);
  BOOLEAN Answers = PlatformMmioRead8(Probe + CFI_QUERY_SIGNATURE) == 'Q' &&
                    PlatformMmioRead8(Probe + CFI_QUERY_SIGNATURE + 1) == 'R' &&
                    PlatformMmioRead8(Probe + CFI_QUERY_SIGNATURE + 2) == 'Y';
  UINT8 Exponent = PlatformMmioRead8(Probe + CFI_QUERY_SIZE);
  PlatformMmioWrite8(Probe, CFI_READ_ARRAY);
  if (!Answers || Exponent >= 32 || ((UINT32)1 << Exponent) == Store->Size) {
    return EFI_SUCCESS;
  }
  Store->Valid = FALSE;
  Store->Sequence = 0;
  Store->DataLength = 0;
  Store->Health.UnitSize = (UINT32)1 << Exponent;
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS FlashVariableSet(FLASH_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                            const VOID *Data, UINT32 DataSize) {
  if (Store == nullptr || Name == nullptr || Vendor == nullptr || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 BankSize = Store->Size / 2;
  UINT32 Room = BankSize - FLASH_VARIABLE_HEADER_SIZE;
  UINT32 NameSize = 0;
  while (Name[NameSize / 2] != 0) {
    NameSize += 2;
    if (NameSize >= Room || NameSize >= 0xFFFF) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  NameSize += 2;
  if (NameSize == 2) {
    return EFI_INVALID_PARAMETER;
  }
  Store->Health.Failed = FALSE;
  if (Store->Health.UnitSize != 0) {
    Store->Health.Failed = TRUE;  // a unit of another size: FlashVariableDescribeFailure says so
    return EFI_DEVICE_ERROR;
  }

  // Normally one record of the variable is whole; more (a store written otherwise) are all retired.
  FLASH_VARIABLE_INFO Old;
  UINT32 Matches = 0;
  BOOLEAN Present =
      Store->Valid && FlashVariableFindIn(Store, Name, 0, NameSize, Vendor, 0, Store->DataLength, &Old, &Matches);
  if (DataSize == 0 && !Present) {
    return EFI_SUCCESS;
  }
  if (DataSize > Room || NameSize > Room - DataSize || RecordSizeOf(NameSize, DataSize) > Room) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 RecordSize = DataSize != 0 ? RecordSizeOf(NameSize, DataSize) : 0;

  if (Store->Valid && Store->Version == FLASH_VARIABLE_LOG_VERSION) {
    if (DataSize == 0) {
      CFI_RUN Run = {Store, FALSE, EFI_SUCCESS};
      ProgramByte(&Run, Old.RecordOffset, FLASH_VARIABLE_STATE_DELETED);
      if (EFI_ERROR(EndRun(&Run))) {
        return Run.Status;
      }
      return Matches > 1 ? RetireOlder(Store, Name, NameSize, Vendor, FlashVariableCursorOf(Store, &Old)) : EFI_SUCCESS;
    }
    UINT32 At = Store->BankOffset + FLASH_VARIABLE_HEADER_SIZE + Store->DataLength;
    if (!Store->Full && RecordSize <= Room - Store->DataLength && Erased(Store->Base, At, RecordSize)) {
      return Append(Store, Name, NameSize, Vendor, Attributes, Data, DataSize, Present ? &Old : nullptr, Matches);
    }
  }
  // No room in the log (or no log yet): the live records and the new value into the spare bank.
  if (KeptBytes(Store, Name, NameSize, Vendor) > Room - RecordSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  return Reclaim(Store, Name, NameSize, Vendor, Attributes, Data, DataSize);
}
