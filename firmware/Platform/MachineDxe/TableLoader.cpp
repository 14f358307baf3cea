// The table-loader interpreter: each command checked against the files as allocated, then carried out.
#include "TableLoader.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#define TABLE_LOADER_PAGE_SIZE 0x1000

UINT8 TableChecksum(const VOID *Buffer, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) Sum = (UINT8)(Sum + Bytes[Index]);
  return Sum;
}

// A name fills its field at most up to a terminator; one without it would run into the next field.
static BOOLEAN NameValid(const CHAR8 *Name) {
  return AsciiStrnLenS(Name, TABLE_LOADER_FILE_NAME_SIZE) < TABLE_LOADER_FILE_NAME_SIZE;
}

static TABLE_LOADER_BLOB *FindBlob(TABLE_LOADER_RESULT *Result, const CHAR8 *Name) {
  for (UINT32 Index = 0; Index < Result->BlobCount; Index++) {
    if (AsciiCompareN(Result->Blobs[Index].Name, Name, TABLE_LOADER_FILE_NAME_SIZE) == 0) {
      return &Result->Blobs[Index];
    }
  }
  return NULL;
}

const TABLE_LOADER_BLOB *TableLoaderFind(const TABLE_LOADER_RESULT *Result, const CHAR8 *Name) {
  return FindBlob((TABLE_LOADER_RESULT *)Result, Name);
}

// Offset and Length name bytes inside a file of Size bytes, without the sum wrapping.
static BOOLEAN RangeInside(UINT32 Offset, UINT32 Length, UINT32 Size) {
  return Offset <= Size && Length <= Size - Offset;
}

static BOOLEAN PointerSizeValid(UINT8 Size) { return Size == 1 || Size == 2 || Size == 4 || Size == 8; }

static UINT64 LoadField(const UINT8 *Field, UINT8 Size) {
  UINT64 Value = 0;
  for (UINT8 Index = 0; Index < Size; Index++) Value |= (UINT64)Field[Index] << (8 * Index);
  return Value;
}

static VOID StoreField(UINT8 *Field, UINT8 Size, UINT64 Value) {
  for (UINT8 Index = 0; Index < Size; Index++) Field[Index] = (UINT8)(Value >> (8 * Index));
}

// The largest value a field of Size bytes holds.
static UINT64 FieldLimit(UINT8 Size) { return Size == 8 ? ~(UINT64)0 : ((UINT64)1 << (8 * Size)) - 1; }

static EFI_STATUS Allocate(const TABLE_LOADER_IO *Io, const TABLE_LOADER_ALLOCATE_ARGS *Args,
                           TABLE_LOADER_RESULT *Result) {
  if (!NameValid(Args->File)) return EFI_INVALID_PARAMETER;
  UINT32 Alignment = Args->Alignment;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > TABLE_LOADER_PAGE_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (Args->Zone != TABLE_LOADER_ZONE_HIGH && Args->Zone != TABLE_LOADER_ZONE_FSEG) return EFI_INVALID_PARAMETER;
  if (FindBlob(Result, Args->File) != NULL) return EFI_ALREADY_STARTED;
  if (Result->BlobCount == TABLE_LOADER_MAX_FILES) return EFI_OUT_OF_RESOURCES;
  UINT32 Size = 0;
  EFI_STATUS Status = Io->FileSize(Io->Context, Args->File, &Size);
  if (EFI_ERROR(Status)) return Status;
  // An empty file has no address to point at.
  if (Size == 0) return EFI_INVALID_PARAMETER;
  TABLE_LOADER_BLOB *Blob = &Result->Blobs[Result->BlobCount];
  VOID *Buffer = NULL;
  Status = Io->Allocate(Io->Context, Size, Alignment, Args->Zone, &Buffer, &Blob->Address);
  if (EFI_ERROR(Status)) return Status;
  Status = Io->ReadFile(Io->Context, Args->File, Buffer, Size);
  if (EFI_ERROR(Status)) {
    Io->Free(Io->Context, Buffer, Size);
    return Status;
  }
  MemZero(Blob->Name, sizeof(Blob->Name));
  MemCopy(Blob->Name, Args->File, AsciiStrnLenS(Args->File, TABLE_LOADER_FILE_NAME_SIZE));
  Blob->Buffer = (UINT8 *)Buffer;
  Blob->Size = Size;
  Blob->Zone = Args->Zone;
  Result->BlobCount++;
  return EFI_SUCCESS;
}

// The field holds an offset into the source file; it becomes the address of that byte.
static EFI_STATUS AddPointer(const TABLE_LOADER_ADD_POINTER_ARGS *Args, TABLE_LOADER_RESULT *Result) {
  if (!NameValid(Args->DestinationFile) || !NameValid(Args->SourceFile)) return EFI_INVALID_PARAMETER;
  if (!PointerSizeValid(Args->Size)) return EFI_INVALID_PARAMETER;
  TABLE_LOADER_BLOB *Destination = FindBlob(Result, Args->DestinationFile);
  TABLE_LOADER_BLOB *Source = FindBlob(Result, Args->SourceFile);
  if (Destination == NULL || Source == NULL) return EFI_NOT_FOUND;
  if (!RangeInside(Args->Offset, Args->Size, Destination->Size)) return EFI_INVALID_PARAMETER;
  UINT8 *Field = Destination->Buffer + Args->Offset;
  UINT64 Value = LoadField(Field, Args->Size);
  UINT64 Limit = FieldLimit(Args->Size);
  if (Source->Address > Limit || Value > Limit - Source->Address) return EFI_INVALID_PARAMETER;
  StoreField(Field, Args->Size, Value + Source->Address);
  return EFI_SUCCESS;
}

// The range's sum is taken off the result byte, which lies inside the range in QEMU's scripts: the range then sums
// to zero whatever the byte held.
static EFI_STATUS AddChecksum(const TABLE_LOADER_ADD_CHECKSUM_ARGS *Args, TABLE_LOADER_RESULT *Result) {
  if (!NameValid(Args->File)) return EFI_INVALID_PARAMETER;
  TABLE_LOADER_BLOB *Blob = FindBlob(Result, Args->File);
  if (Blob == NULL) return EFI_NOT_FOUND;
  if (!RangeInside(Args->Start, Args->Length, Blob->Size) || Args->ResultOffset >= Blob->Size) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Checksum = Blob->Buffer + Args->ResultOffset;
  *Checksum = (UINT8)(*Checksum - TableChecksum(Blob->Buffer + Args->Start, Args->Length));
  return EFI_SUCCESS;
}

// The address of a byte of an allocated file, handed back to QEMU through a writable fw_cfg file.
static EFI_STATUS WritePointer(const TABLE_LOADER_IO *Io, const TABLE_LOADER_WRITE_POINTER_ARGS *Args,
                               TABLE_LOADER_RESULT *Result) {
  if (!NameValid(Args->DestinationFile) || !NameValid(Args->SourceFile)) return EFI_INVALID_PARAMETER;
  if (!PointerSizeValid(Args->Size)) return EFI_INVALID_PARAMETER;
  TABLE_LOADER_BLOB *Source = FindBlob(Result, Args->SourceFile);
  if (Source == NULL) return EFI_NOT_FOUND;
  if (Args->SourceOffset >= Source->Size) return EFI_INVALID_PARAMETER;
  UINT32 DestinationSize = 0;
  EFI_STATUS Status = Io->FileSize(Io->Context, Args->DestinationFile, &DestinationSize);
  if (EFI_ERROR(Status)) return Status;
  if (!RangeInside(Args->DestinationOffset, Args->Size, DestinationSize)) return EFI_INVALID_PARAMETER;
  UINT64 Address = Source->Address + Args->SourceOffset;
  if (Address > FieldLimit(Args->Size)) return EFI_INVALID_PARAMETER;
  UINT8 Field[8];
  StoreField(Field, Args->Size, Address);
  return Io->WriteFile(Io->Context, Args->DestinationFile, Args->DestinationOffset, Field, Args->Size);
}

static VOID FreeAll(const TABLE_LOADER_IO *Io, TABLE_LOADER_RESULT *Result) {
  while (Result->BlobCount > 0) {
    TABLE_LOADER_BLOB *Blob = &Result->Blobs[--Result->BlobCount];
    Io->Free(Io->Context, Blob->Buffer, Blob->Size);
  }
}

EFI_STATUS TableLoaderRun(const TABLE_LOADER_IO *Io, const UINT8 *Script, UINTN Size, TABLE_LOADER_RESULT *Result) {
  MemZero(Result, sizeof(*Result));
  if (Size % TABLE_LOADER_COMMAND_SIZE != 0) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < Size / TABLE_LOADER_COMMAND_SIZE; Index++) {
    // The script's bytes are copied out, so its own alignment does not matter.
    TABLE_LOADER_COMMAND Command;
    MemCopy(&Command, Script + Index * TABLE_LOADER_COMMAND_SIZE, sizeof(Command));
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Command.Command) {
      case TABLE_LOADER_ALLOCATE:
        Status = Allocate(Io, &Command.Allocate, Result);
        break;
      case TABLE_LOADER_ADD_POINTER:
        Status = AddPointer(&Command.AddPointer, Result);
        break;
      case TABLE_LOADER_ADD_CHECKSUM:
        Status = AddChecksum(&Command.AddChecksum, Result);
        break;
      case TABLE_LOADER_WRITE_POINTER:
        Status = WritePointer(Io, &Command.WritePointer, Result);
        break;
      default:
        break;
    }
    if (EFI_ERROR(Status)) {
      FreeAll(Io, Result);
      Result->FailedCommand = (UINT32)Index;
      return Status;
    }
  }
  return EFI_SUCCESS;
}
