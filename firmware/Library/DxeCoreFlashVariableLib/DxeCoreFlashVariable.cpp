// The DXE core's variable store callbacks over an open flash store.
#include <Library/DxeCoreFlashVariableLib.h>

static FLASH_VARIABLE_STORE *FlashOf(VOID *Context) { return (FLASH_VARIABLE_STORE *)Context; }

static VOID FillInfo(const FLASH_VARIABLE_INFO *From, UINT32 After, DXE_CORE_VARIABLE_INFO *Info) {
  Info->Attributes = From->Attributes;
  Info->Vendor = From->Vendor;
  Info->NameSize = From->NameSize;
  Info->DataSize = From->DataSize;
  Info->NameLocation = From->NameOffset;
  Info->DataLocation = From->DataOffset;
  Info->After = After;
}

static EFI_STATUS FlashNext(VOID *Context, UINTN *Cursor, DXE_CORE_VARIABLE_INFO *Info) {
  // A cursor past what a bank can hold is past every record.
  if (*Cursor > 0xFFFFFFFFu) {
    return EFI_NOT_FOUND;
  }
  UINT32 At = (UINT32)*Cursor;
  FLASH_VARIABLE_INFO Found;
  EFI_STATUS Status = FlashVariableNext(FlashOf(Context), &At, &Found);
  if (!EFI_ERROR(Status)) {
    FillInfo(&Found, At, Info);
    *Cursor = At;
  }
  return Status;
}

static EFI_STATUS FlashFind(VOID *Context, const CHAR16 *Name, const EFI_GUID *Vendor, DXE_CORE_VARIABLE_INFO *Info) {
  FLASH_VARIABLE_INFO Found;
  EFI_STATUS Status = FlashVariableFind(FlashOf(Context), Name, Vendor, &Found);
  if (!EFI_ERROR(Status)) {
    // The cursor is relative to the bank's records, as FlashVariableNext counts it.
    FLASH_VARIABLE_STORE *Flash = FlashOf(Context);
    FillInfo(&Found, Found.RecordOffset + Found.RecordSize - Flash->BankOffset - sizeof(FLASH_VARIABLE_BANK_HEADER),
             Info);
  }
  return Status;
}

static VOID FlashReadName(VOID *Context, const DXE_CORE_VARIABLE_INFO *Info, CHAR16 *Name) {
  (VOID) FlashVariableRead(FlashOf(Context), (UINT32)Info->NameLocation, Name, (UINT32)Info->NameSize);
}

static VOID FlashReadData(VOID *Context, const DXE_CORE_VARIABLE_INFO *Info, VOID *Data) {
  (VOID) FlashVariableRead(FlashOf(Context), (UINT32)Info->DataLocation, Data, (UINT32)Info->DataSize);
}

static EFI_STATUS FlashSet(VOID *Context, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                           const VOID *Data, UINTN DataSize) {
  if (DataSize > 0xFFFFFFFFu) {
    return EFI_OUT_OF_RESOURCES;
  }
  return FlashVariableSet(FlashOf(Context), Name, Vendor, Attributes, Data, (UINT32)DataSize);
}

// The log's dead records come back at the next reclaim, so what the live records leave of a bank is the room; a
// record adds its header and up to 3 bytes of padding to the name and data.
static VOID FlashSpace(VOID *Context, UINT64 *Total, UINT64 *Remaining, UINT64 *Largest) {
  const FLASH_VARIABLE_STORE *Flash = FlashOf(Context);
  UINT64 Room = Flash->Size / 2 - sizeof(FLASH_VARIABLE_BANK_HEADER);
  UINT64 Used = FlashVariableLiveBytes(Flash);
  *Total = Room;
  *Remaining = Room - Used;
  *Largest = *Remaining > sizeof(FLASH_VARIABLE_RECORD) + 3 ? *Remaining - sizeof(FLASH_VARIABLE_RECORD) - 3 : 0;
}

VOID DxeCoreFlashVariableStore(FLASH_VARIABLE_STORE *Flash, DXE_CORE_VARIABLE_STORE *Variables) {
  Variables->Context = Flash;
  Variables->Next = FlashNext;
  Variables->Find = FlashFind;
  Variables->ReadName = FlashReadName;
  Variables->ReadData = FlashReadData;
  Variables->Set = FlashSet;
  Variables->Space = FlashSpace;
}
