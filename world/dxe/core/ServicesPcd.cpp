// PCD_ACCESS_PROTOCOL over the core's token table, which the binding fills: typed reads and writes of plain
// tokens by number. Token spaces, pointers, SKUs and set-callbacks are not provided.
#include "DxeCoreInternal.h"

static const EFI_GUID mPcdAccessProtocol = PCD_ACCESS_PROTOCOL_GUID;

// Searches only the first PcdTokenCount entries. The result points into the instance's table, and
// both DxeCoreSetPcdToken and Write cast away the const to change the entry in place.
const DXE_CORE_PCD_TOKEN *DxeCoreFindPcdToken(const DXE_CORE_INSTANCE *Instance, UINTN Token) {
  for (UINTN Index = 0; Index < Instance->PcdTokenCount; Index++) {
    if (Instance->PcdTokens[Index].Token == Token) {
      return &Instance->PcdTokens[Index];
    }
  }
  return nullptr;
}

// Creates a token or overwrites one, including its width. Unlike Write it neither calls PcdWritten
// nor sends a note. An entry made here hides a PEI token of the same number, because Read looks in
// this table first.
EFI_STATUS DxeCoreSetPcdToken(DXE_CORE_INSTANCE *Instance, UINTN Token, UINTN Size, UINT64 Value) {
  if (Token == 0 || (Size != 1 && Size != 2 && Size != 4 && Size != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_PCD_TOKEN *Entry = (DXE_CORE_PCD_TOKEN *)DxeCoreFindPcdToken(Instance, Token);
  if (Entry == nullptr) {
    // A full table stops new tokens only; an existing one was found above and can still be
    // changed.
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

// A token number the database does not hold is a broken build, as in the real database.
static DXE_CORE_PCD_TOKEN *TokenOrMisuse(DXE_CORE_INSTANCE *Instance, UINTN Token) {
  DXE_CORE_PCD_TOKEN *Entry = (DXE_CORE_PCD_TOKEN *)DxeCoreFindPcdToken(Instance, Token);
  if (Entry == nullptr) {
    DXE_CORE_NOTE Text = {{0}, 0};
    DxeCoreNoteText(&Text, "PCD token ");
    DxeCoreNoteNumber(&Text, Token);
    DxeCoreNoteText(&Text, " does not exist");
    DxeCoreMisuse(Instance, Text.Text);
  }
  return Entry;
}

static UINT64 Read(UINTN Token, UINTN Size) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  DXE_CORE_PCD_TOKEN *Entry = TokenOrMisuse(Instance, Token);
  if (Entry == nullptr) {
    return 0;
  }
  if (Entry->Size != Size) {
    DXE_CORE_NOTE Text = {{0}, 0};
    DxeCoreNoteText(&Text, "PCD token ");
    DxeCoreNoteNumber(&Text, Token);
    DxeCoreNoteText(&Text, " read at the wrong size");
    DxeCoreMisuse(Instance, Text.Text);
    return 0;
  }
  return Entry->Value;
}

static EFI_STATUS Write(UINTN Token, UINTN Size, UINT64 Value) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  DXE_CORE_PCD_TOKEN *Entry = TokenOrMisuse(Instance, Token);
  if (Entry == nullptr) {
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
// BOOLEAN is one byte wide in UEFI, so a one-byte token can be read or written through either the
// boolean or the UINT8 functions.
static BOOLEAN EFIAPI ReadBoolean(UINTN Token) { return (BOOLEAN)Read(Token, sizeof(BOOLEAN)); }
static EFI_STATUS EFIAPI WriteUint8(UINTN Token, UINT8 Value) { return Write(Token, 1, Value); }
static EFI_STATUS EFIAPI WriteUint16(UINTN Token, UINT16 Value) { return Write(Token, 2, Value); }
static EFI_STATUS EFIAPI WriteUint32(UINTN Token, UINT32 Value) { return Write(Token, 4, Value); }
static EFI_STATUS EFIAPI WriteUint64(UINTN Token, UINT64 Value) { return Write(Token, 8, Value); }
static EFI_STATUS EFIAPI WriteBoolean(UINTN Token, BOOLEAN Value) { return Write(Token, sizeof(BOOLEAN), Value); }

// Each stub exists only to report its own slot by name, so a driver that calls one learns which
// member is absent. The stubs take no parameters, whatever the slot's real signature is.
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
  // The protocol structure is part of the instance, so the pointer published below is good only
  // while the instance exists.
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
  // Published last, when every slot has been filled, since the installation can signal
  // notifications whose code may call the protocol at once. If PcdHandle is null, a new handle is
  // created and stored there.
  return DxeCoreInstallProtocol(Instance, &Instance->PcdHandle, &mPcdAccessProtocol, Pcd);
}
