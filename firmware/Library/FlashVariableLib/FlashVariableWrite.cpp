// The store's writer: the new bank is built in the bank the store is not read from, one byte program at a time,
// and made valid by its mark, programmed last (the layout is in FlashVariableLib.h).
#include "FlashVariableInternal.h"

#define CFI_READ_ARRAY 0xFF
#define CFI_CLEAR_STATUS 0x50
#define CFI_BYTE_PROGRAM 0x10
#define CFI_BLOCK_ERASE 0x20
#define CFI_ERASE_CONFIRM 0xD0
#define CFI_STATUS_READY 0x80
#define CFI_STATUS_ERRORS 0x3A  // erase, program, low-voltage and locked-block errors

// After a program or erase the unit answers reads with its status, ready once the operation is over; a unit
// that never says ready within the bound has failed (or lost power). The status is cleared and the unit returned
// to read array whatever it says, so a failure never leaves it out of read-array mode.
#define CFI_READY_POLLS 1000  // QEMU completes every operation at the command itself

static EFI_STATUS CheckStatus(UINTN Address) {
  UINT8 Status = 0;
  for (UINTN Poll = 0; Poll < CFI_READY_POLLS; Poll++) {
    Status = PlatformMmioRead8(Address);
    if ((Status & CFI_STATUS_READY) != 0) {
      break;
    }
  }
  PlatformMmioWrite8(Address, CFI_CLEAR_STATUS);
  PlatformMmioWrite8(Address, CFI_READ_ARRAY);
  if ((Status & CFI_STATUS_READY) == 0 || (Status & CFI_STATUS_ERRORS) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EraseBank(UINTN Base, UINT32 BankOffset, UINT32 BankSize) {
  for (UINT32 Block = 0; Block < BankSize; Block += FLASH_VARIABLE_BLOCK_SIZE) {
    UINTN Address = Base + BankOffset + Block;
    PlatformMmioWrite8(Address, CFI_BLOCK_ERASE);
    PlatformMmioWrite8(Address, CFI_ERASE_CONFIRM);
    EFI_STATUS Status = CheckStatus(Address);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Programs bytes into erased flash; an erased byte (0xFF) needs no program.
static EFI_STATUS Program(UINTN Address, const VOID *Buffer, UINT32 Length) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (Bytes[Index] == 0xFF) {
      continue;
    }
    PlatformMmioWrite8(Address + Index, CFI_BYTE_PROGRAM);
    PlatformMmioWrite8(Address + Index, Bytes[Index]);
    EFI_STATUS Status = CheckStatus(Address + Index);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Appends to the new bank's records, keeping their CRC.
typedef struct {
  UINTN Base;
  UINT32 Next;  // offset from Base of the next record byte
  UINT32 Crc;
} BANK_WRITER;

static EFI_STATUS Append(BANK_WRITER *Writer, const VOID *Buffer, UINT32 Length) {
  EFI_STATUS Status = Program(Writer->Base + Writer->Next, Buffer, Length);
  Writer->Crc = FlashVariableCrc32(Writer->Crc, Buffer, Length);
  Writer->Next += Length;
  return Status;
}

// Copies a record of the old bank word by word.
static EFI_STATUS CopyRecord(BANK_WRITER *Writer, const FLASH_VARIABLE_STORE *Store, const FLASH_VARIABLE_INFO *Info) {
  for (UINT32 At = 0; At < Info->RecordSize; At += 4) {
    UINT32 Word = FlashVariableWord(Store->Base, Info->RecordOffset + At);
    EFI_STATUS Status = Append(Writer, &Word, sizeof(Word));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

static EFI_STATUS AppendNew(BANK_WRITER *Writer, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *Vendor,
                            UINT32 Attributes, const VOID *Data, UINT32 DataSize) {
  FLASH_VARIABLE_RECORD Record;
  Record.RecordSize = FlashVariableAlign4(FLASH_VARIABLE_RECORD_SIZE + NameSize + DataSize);
  Record.Attributes = Attributes;
  Record.Vendor = *Vendor;
  Record.NameSize = NameSize;
  Record.DataSize = DataSize;
  static const UINT8 Padding[3] = {0, 0, 0};
  EFI_STATUS Status = Append(Writer, &Record, sizeof(Record));
  if (!EFI_ERROR(Status)) Status = Append(Writer, Name, NameSize);
  if (!EFI_ERROR(Status)) Status = Append(Writer, Data, DataSize);
  if (!EFI_ERROR(Status))
    Status = Append(Writer, Padding, Record.RecordSize - FLASH_VARIABLE_RECORD_SIZE - NameSize - DataSize);
  return Status;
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
    if (NameSize >= Room) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  NameSize += 2;
  if (NameSize == 2) {
    return EFI_INVALID_PARAMETER;
  }

  FLASH_VARIABLE_INFO Old;
  BOOLEAN Present = FlashVariableFind(Store, Name, Vendor, &Old) == EFI_SUCCESS;
  if (DataSize == 0 && !Present) {
    return EFI_SUCCESS;
  }
  UINT32 Kept = Store->Valid ? Store->DataLength : 0;
  if (Present) {
    Kept -= Old.RecordSize;
  }
  if (DataSize != 0) {
    if (DataSize > Room || NameSize > Room - DataSize ||
        FlashVariableAlign4(FLASH_VARIABLE_RECORD_SIZE + NameSize + DataSize) > Room - Kept) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  UINT32 Target = Store->Valid && Store->BankOffset == 0 ? BankSize : 0;
  EFI_STATUS Status = EraseBank(Store->Base, Target, BankSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BANK_WRITER Writer = {Store->Base, Target + FLASH_VARIABLE_HEADER_SIZE, 0};
  // The store's order: a replaced variable keeps its place, a new one goes last.
  UINT32 Cursor = 0;
  FLASH_VARIABLE_INFO Info;
  while (!EFI_ERROR(Status) && FlashVariableNext(Store, &Cursor, &Info) == EFI_SUCCESS) {
    if (Present && Info.RecordOffset == Old.RecordOffset) {
      if (DataSize != 0) {
        Status = AppendNew(&Writer, Name, NameSize, Vendor, Attributes, Data, DataSize);
      }
    } else {
      Status = CopyRecord(&Writer, Store, &Info);
    }
  }
  if (!EFI_ERROR(Status) && !Present) {
    Status = AppendNew(&Writer, Name, NameSize, Vendor, Attributes, Data, DataSize);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  FLASH_VARIABLE_BANK_HEADER Header;
  Header.Signature = FLASH_VARIABLE_SIGNATURE;
  Header.Version = FLASH_VARIABLE_VERSION;
  Header.HeaderSize = FLASH_VARIABLE_HEADER_SIZE;
  Header.BankSize = BankSize;
  Header.Sequence = Store->Valid ? Store->Sequence + 1 : 1;
  Header.DataLength = Writer.Next - Target - FLASH_VARIABLE_HEADER_SIZE;
  Header.DataCrc = Writer.Crc;
  Header.HeaderCrc = FlashVariableCrc32(0, &Header, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, HeaderCrc));
  Header.Valid = FLASH_VARIABLE_VALID_MARK;
  Status = Program(Store->Base + Target, &Header, __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid));
  if (!EFI_ERROR(Status)) {
    Status = Program(Store->Base + Target + __builtin_offsetof(FLASH_VARIABLE_BANK_HEADER, Valid), &Header.Valid,
                     sizeof(Header.Valid));
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FlashVariableOpen(Store, Store->Base, Store->Size);
  return Store->Valid && Store->Sequence == Header.Sequence ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
