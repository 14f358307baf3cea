// PCD_ACCESS_PROTOCOL over the core's token table, which the binding fills: typed reads and writes of plain
// tokens by number, and reads of PEI's plain tokens from TokenVault's live database. Token spaces, pointers, SKUs
// and set-callbacks are not provided.
#include <Guid/TokenDatabase.h>
#include <Pi/PiHob.h>

#include "DxeCoreInternal.h"

static const EFI_GUID mPcdAccessProtocol = PCD_ACCESS_PROTOCOL_GUID;
static const EFI_GUID mTokenDatabaseHob = TOKEN_DATABASE_HOB_GUID;
static const EFI_GUID mTokenDatabaseSignature = TOKEN_DATABASE_SIGNATURE_GUID;
// The header fields read here end with LocalTokenCount.
#define PEI_DATABASE_HEADER_BYTES (OFFSET_OF(PCD_TOKEN_DATABASE, LocalTokenCount) + sizeof(UINT16))

static UINT64 LoadLittleEndian(const UINT8 *Bytes, UINTN Size) {
  UINT64 Value = 0;
  while (Size-- > 0) {
    Value = (Value << 8) | Bytes[Size];
  }
  return Value;
}

EFI_STATUS DxeCoreAttachPeiDatabase(DXE_CORE_INSTANCE *Instance, const VOID *HobList) {
  const UINT8 *Hob = (const UINT8 *)HobList;
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (;;) {
    UINT16 Type = (UINT16)LoadLittleEndian(Hob, 2);
    UINT16 Length = (UINT16)LoadLittleEndian(Hob + 2, 2);
    // A HOB shorter than its header ends the walk as the end HOB does: nothing past it can be found.
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_NOT_FOUND;
    }
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        FoundationGuidEqual((const EFI_GUID *)(Hob + sizeof(EFI_HOB_GENERIC_HEADER)), &mTokenDatabaseHob)) {
      break;
    }
    Hob += Length;
  }
  const UINT8 *Database = Hob + sizeof(EFI_HOB_GUID_TYPE);
  UINTN Size = LoadLittleEndian(Hob + 2, 2) - sizeof(EFI_HOB_GUID_TYPE);
  if (Size < PEI_DATABASE_HEADER_BYTES || !FoundationGuidEqual((const EFI_GUID *)Database, &mTokenDatabaseSignature) ||
      LoadLittleEndian(Database + OFFSET_OF(PCD_TOKEN_DATABASE, FormatVersion), 4) != TOKEN_DATABASE_FORMAT_VERSION) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Table = LoadLittleEndian(Database + OFFSET_OF(PCD_TOKEN_DATABASE, TokenWordTableOffset), 4);
  UINT64 Count = LoadLittleEndian(Database + OFFSET_OF(PCD_TOKEN_DATABASE, LocalTokenCount), 2);
  if (Table + Count * sizeof(UINT32) > Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  Instance->PeiDatabase = Database;
  Instance->PeiDatabaseSize = Size;
  return EFI_SUCCESS;
}

// A plain fixed-width token of PEI's database: its width and value. FALSE for any other kind (strings, VPD,
// variables, pointers) and for numbers the database does not hold.
static BOOLEAN ReadPeiToken(const DXE_CORE_INSTANCE *Instance, UINTN Token, UINTN *Size, UINT64 *Value) {
  const UINT8 *Database = Instance->PeiDatabase;
  if (Database == nullptr || Token == 0 ||
      Token > LoadLittleEndian(Database + OFFSET_OF(PCD_TOKEN_DATABASE, LocalTokenCount), 2)) {
    return FALSE;
  }
  UINTN Table = (UINTN)LoadLittleEndian(Database + OFFSET_OF(PCD_TOKEN_DATABASE, TokenWordTableOffset), 4);
  UINT32 Word = (UINT32)LoadLittleEndian(Database + Table + (Token - 1) * sizeof(UINT32), 4);
  UINTN Datum = (Word & DATUM_MASK) >> 24;
  UINTN Offset = Word & TOKEN_OFFSET_MASK;
  if ((Word & TOKEN_KIND_MASK) != TOKEN_KIND_PLAIN || (Datum != 1 && Datum != 2 && Datum != 4 && Datum != 8) ||
      Offset > Instance->PeiDatabaseSize || Instance->PeiDatabaseSize - Offset < Datum) {
    return FALSE;
  }
  *Size = Datum;
  *Value = LoadLittleEndian(Database + Offset, Datum);
  return TRUE;
}

const DXE_CORE_PCD_TOKEN *DxeCoreFindPcdToken(const DXE_CORE_INSTANCE *Instance, UINTN Token) {
  for (UINTN Index = 0; Index < Instance->PcdTokenCount; Index++) {
    if (Instance->PcdTokens[Index].Token == Token) {
      return &Instance->PcdTokens[Index];
    }
  }
  return nullptr;
}

EFI_STATUS DxeCoreSetPcdToken(DXE_CORE_INSTANCE *Instance, UINTN Token, UINTN Size, UINT64 Value) {
  if (Token == 0 || (Size != 1 && Size != 2 && Size != 4 && Size != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_PCD_TOKEN *Entry = (DXE_CORE_PCD_TOKEN *)DxeCoreFindPcdToken(Instance, Token);
  if (Entry == nullptr) {
    if (Instance->PcdTokenCount == DXE_CORE_MAX_PCD_TOKENS) {
      return EFI_OUT_OF_RESOURCES;
    }
    Entry = &Instance->PcdTokens[Instance->PcdTokenCount++];
    Entry->Token = Token;
  }
  Entry->Size = Size;
  Entry->Value = Value;
  return EFI_SUCCESS;
}

static VOID NoteMisuse(DXE_CORE_INSTANCE *Instance, UINTN Token, const CHAR8 *What) {
  DXE_CORE_NOTE Text = {{0}, 0};
  DxeCoreNoteText(&Text, "PCD token ");
  DxeCoreNoteNumber(&Text, Token);
  DxeCoreNoteText(&Text, What);
  DxeCoreMisuse(Instance, Text.Text);
}

static UINT64 Read(UINTN Token, UINTN Size) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  const DXE_CORE_PCD_TOKEN *Entry = DxeCoreFindPcdToken(Instance, Token);
  UINTN Width = 0;
  UINT64 Value = 0;
  if (Entry != nullptr) {
    Width = Entry->Size;
    Value = Entry->Value;
  } else if (!ReadPeiToken(Instance, Token, &Width, &Value)) {
    // A token number the database does not hold is a broken build, as in the real database.
    NoteMisuse(Instance, Token, " does not exist");
    return 0;
  }
  if (Width != Size) {
    NoteMisuse(Instance, Token, " read at the wrong size");
    return 0;
  }
  return Value;
}

static EFI_STATUS Write(UINTN Token, UINTN Size, UINT64 Value) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  DXE_CORE_PCD_TOKEN *Entry = (DXE_CORE_PCD_TOKEN *)DxeCoreFindPcdToken(Instance, Token);
  // PEI's tokens stay as PEI left them: only the core's own take writes.
  if (Entry == nullptr) {
    NoteMisuse(Instance, Token, " does not exist");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_PCD_WRITE, &Injected)) {
    return Injected;
  }
  if (Entry->Size != Size) {
    return EFI_INVALID_PARAMETER;
  }
  Entry->Value = Value;
  if (Instance->Binding.PcdWritten != nullptr) {
    Instance->Binding.PcdWritten(Instance->Binding.Context, Token, Value, Size);
  }
  DXE_CORE_NOTE Note = {{0}, 0};
  DxeCoreNoteText(&Note, "PcdWrite ");
  DxeCoreNoteNumber(&Note, Token);
  DxeCoreNoteText(&Note, "=");
  DxeCoreNoteNumber(&Note, Value);
  DxeCoreNoteSend(Instance, &Note);
  return EFI_SUCCESS;
}

static UINT8 EFIAPI ReadUint8(UINTN Token) { return (UINT8)Read(Token, 1); }
static UINT16 EFIAPI ReadUint16(UINTN Token) { return (UINT16)Read(Token, 2); }
static UINT32 EFIAPI ReadUint32(UINTN Token) { return (UINT32)Read(Token, 4); }
static UINT64 EFIAPI ReadUint64(UINTN Token) { return Read(Token, 8); }
static BOOLEAN EFIAPI ReadBoolean(UINTN Token) { return (BOOLEAN)Read(Token, sizeof(BOOLEAN)); }
static EFI_STATUS EFIAPI WriteUint8(UINTN Token, UINT8 Value) { return Write(Token, 1, Value); }
static EFI_STATUS EFIAPI WriteUint16(UINTN Token, UINT16 Value) { return Write(Token, 2, Value); }
static EFI_STATUS EFIAPI WriteUint32(UINTN Token, UINT32 Value) { return Write(Token, 4, Value); }
static EFI_STATUS EFIAPI WriteUint64(UINTN Token, UINT64 Value) { return Write(Token, 8, Value); }
static EFI_STATUS EFIAPI WriteBoolean(UINTN Token, BOOLEAN Value) { return Write(Token, sizeof(BOOLEAN), Value); }

#define PCD_UNPROVIDED(Name)                                                        \
  static EFI_STATUS EFIAPI Unprovided##Name(VOID) {                                 \
    return DxeCoreUnsupported(DxeCoreCurrent(), "PCD_ACCESS_PROTOCOL slot " #Name); \
  }

PCD_UNPROVIDED(SelectSku)
PCD_UNPROVIDED(ReadPointer)
PCD_UNPROVIDED(ReadSize)
PCD_UNPROVIDED(ReadUint8InSpace)
PCD_UNPROVIDED(ReadUint16InSpace)
PCD_UNPROVIDED(ReadUint32InSpace)
PCD_UNPROVIDED(ReadUint64InSpace)
PCD_UNPROVIDED(ReadPointerInSpace)
PCD_UNPROVIDED(ReadBooleanInSpace)
PCD_UNPROVIDED(ReadSizeInSpace)
PCD_UNPROVIDED(WritePointer)
PCD_UNPROVIDED(WriteUint8InSpace)
PCD_UNPROVIDED(WriteUint16InSpace)
PCD_UNPROVIDED(WriteUint32InSpace)
PCD_UNPROVIDED(WriteUint64InSpace)
PCD_UNPROVIDED(WritePointerInSpace)
PCD_UNPROVIDED(WriteBooleanInSpace)
PCD_UNPROVIDED(RegisterSetCallback)
PCD_UNPROVIDED(CancelSetCallback)
PCD_UNPROVIDED(NextToken)
PCD_UNPROVIDED(NextTokenSpace)

EFI_STATUS DxeCoreInstallPcdProtocol(DXE_CORE_INSTANCE *Instance) {
  PCD_ACCESS_PROTOCOL *Pcd = &Instance->Pcd;
  DXE_CORE_SLOT(Pcd->SelectSku, UnprovidedSelectSku);
  Pcd->ReadUint8 = ReadUint8;
  Pcd->ReadUint16 = ReadUint16;
  Pcd->ReadUint32 = ReadUint32;
  Pcd->ReadUint64 = ReadUint64;
  DXE_CORE_SLOT(Pcd->ReadPointer, UnprovidedReadPointer);
  Pcd->ReadBoolean = ReadBoolean;
  DXE_CORE_SLOT(Pcd->ReadSize, UnprovidedReadSize);
  DXE_CORE_SLOT(Pcd->ReadUint8InSpace, UnprovidedReadUint8InSpace);
  DXE_CORE_SLOT(Pcd->ReadUint16InSpace, UnprovidedReadUint16InSpace);
  DXE_CORE_SLOT(Pcd->ReadUint32InSpace, UnprovidedReadUint32InSpace);
  DXE_CORE_SLOT(Pcd->ReadUint64InSpace, UnprovidedReadUint64InSpace);
  DXE_CORE_SLOT(Pcd->ReadPointerInSpace, UnprovidedReadPointerInSpace);
  DXE_CORE_SLOT(Pcd->ReadBooleanInSpace, UnprovidedReadBooleanInSpace);
  DXE_CORE_SLOT(Pcd->ReadSizeInSpace, UnprovidedReadSizeInSpace);
  Pcd->WriteUint8 = WriteUint8;
  Pcd->WriteUint16 = WriteUint16;
  Pcd->WriteUint32 = WriteUint32;
  Pcd->WriteUint64 = WriteUint64;
  DXE_CORE_SLOT(Pcd->WritePointer, UnprovidedWritePointer);
  Pcd->WriteBoolean = WriteBoolean;
  DXE_CORE_SLOT(Pcd->WriteUint8InSpace, UnprovidedWriteUint8InSpace);
  DXE_CORE_SLOT(Pcd->WriteUint16InSpace, UnprovidedWriteUint16InSpace);
  DXE_CORE_SLOT(Pcd->WriteUint32InSpace, UnprovidedWriteUint32InSpace);
  DXE_CORE_SLOT(Pcd->WriteUint64InSpace, UnprovidedWriteUint64InSpace);
  DXE_CORE_SLOT(Pcd->WritePointerInSpace, UnprovidedWritePointerInSpace);
  DXE_CORE_SLOT(Pcd->WriteBooleanInSpace, UnprovidedWriteBooleanInSpace);
  DXE_CORE_SLOT(Pcd->RegisterSetCallback, UnprovidedRegisterSetCallback);
  DXE_CORE_SLOT(Pcd->CancelSetCallback, UnprovidedCancelSetCallback);
  DXE_CORE_SLOT(Pcd->NextToken, UnprovidedNextToken);
  DXE_CORE_SLOT(Pcd->NextTokenSpace, UnprovidedNextTokenSpace);
  return DxeCoreInstallProtocol(Instance, &Instance->PcdHandle, &mPcdAccessProtocol, Pcd);
}
