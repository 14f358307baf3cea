// EFI_FILE_PROTOCOL on a FAT volume: paths opened (and files or directories created) relative to a handle, file
// data read and written at the handle's position, directories read one EFI_FILE_INFO at a time. The Ex calls run
// to completion at once and then signal their token's event.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>

#include "FatDxe.h"

// Turns protocol calls on a file handle into FAT library calls. FileOf recovers the FAT_FILE from
// the protocol pointer, which works because the protocol is its first member, and returns null
// when the signature does not match. FatFileOpenHandle creates the handles, for OpenVolume's root
// and for FileOpen's results. Each handle has its own copy of the directory entry, its absolute
// path, and a position for files or a cursor for directories. Handles share the volume and its
// OpenFiles count, which FileClose brings down again.
static FAT_FILE *FileOf(EFI_FILE_PROTOCOL *This) {
  FAT_FILE *File = (FAT_FILE *)This;
  return File != nullptr && File->Signature == FAT_FILE_SIGNATURE ? File : nullptr;
}

BOOLEAN FatFileIsDirectory(const FAT_FILE *File) {
  return File->Listed.Node.Root || (File->Listed.Node.Entry.Attributes & FAT_ATTR_DIRECTORY) != 0;
}

// Counts characters without the terminator, so copies of a whole string add one.
static UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// Splits an absolute path such as \a\b into its directory (\a; the root for \a) and its last component; FALSE for
// the root, or a last component too long for a name.
static BOOLEAN SplitPath(const CHAR16 *Path, CHAR16 Directory[FAT_PATH_CHARS], CHAR16 Name[FAT_NAME_CHARS + 1]) {
  UINTN End = Length(Path);
  if (End <= 1) {
    return FALSE;
  }
  // Slash ends as the index where the last component starts. For \a\b it is 3: the name is "b" and
  // the directory is the first 2 characters, \a. For \a it is 1, and the directory length is held
  // at 1 to keep the root's backslash.
  UINTN Slash = End;
  while (Slash > 0 && Path[Slash - 1] != '\\') {
    Slash--;
  }
  if (End - Slash > FAT_NAME_CHARS) {
    return FALSE;
  }
  MemCopy(Name, Path + Slash, (End - Slash + 1) * sizeof(CHAR16));
  UINTN DirectoryLength = Slash > 1 ? Slash - 1 : 1;
  MemCopy(Directory, Path, DirectoryLength * sizeof(CHAR16));
  Directory[DirectoryLength] = 0;
  return TRUE;
}

// Declared ahead because FatFileOpenHandle puts these in each handle's table, while FileOpen in
// turn calls FatFileOpenHandle.
static EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes);
static EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
static EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
static EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
static EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
static EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
static EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
static EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                     VOID *Buffer);
static EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                                     VOID *Buffer);
static EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);
static EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                    UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
static EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
static EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
static EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

EFI_STATUS FatFileOpenHandle(FAT_FILE_SYSTEM *FileSystem, const FAT_LISTED_ENTRY *Listed, const CHAR16 *Path,
                             BOOLEAN Writable, EFI_FILE_PROTOCOL **Handle) {
  // Zeroed memory starts the position at the first byte and the directory cursor at its first
  // entry, the same state FileSetPosition restores.
  FAT_FILE *File = (FAT_FILE *)PoolAllocZero(sizeof(*File));
  if (File == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  File->File = {EFI_FILE_PROTOCOL_REVISION2,
                FileOpen,
                FileClose,
                FileDelete,
                FileRead,
                FileWrite,
                FileGetPosition,
                FileSetPosition,
                FileGetInfo,
                FileSetInfo,
                FileFlush,
                FileOpenEx,
                FileReadEx,
                FileWriteEx,
                FileFlushEx};
  File->Signature = FAT_FILE_SIGNATURE;
  File->FileSystem = FileSystem;
  File->Listed = *Listed;
  // There is no bound here: the caller's path, with its terminator, must fit in FAT_PATH_CHARS.
  MemCopy(File->Path, Path, (Length(Path) + 1) * sizeof(CHAR16));
  File->Writable = Writable;
  // Counted only once nothing can fail any more; FatStop keeps the volume mounted until each of
  // these is matched by a close.
  FileSystem->OpenFiles++;
  *Handle = &File->File;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOLEAN Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  const BOOLEAN Create = (OpenMode & EFI_FILE_MODE_CREATE) != 0;
  // Three combinations are accepted: read, read and write, or read, write and create. Write alone
  // or create without write is refused.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  FAT_VOLUME *Volume = &File->FileSystem->Volume;
  if (Write && Volume->Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // A name is relative to the directory the handle is, or the one its file lies in.
  CHAR16 Base[FAT_PATH_CHARS];
  // Used twice: here it only takes the component SplitPath strips from a file's path; further down
  // it holds the name to create.
  CHAR16 Name[FAT_NAME_CHARS + 1];
  if (FatFileIsDirectory(File) || !SplitPath(File->Path, Base, Name)) {
    MemCopy(Base, File->Path, sizeof(Base));
  }
  CHAR16 Path[FAT_PATH_CHARS];
  // Base is the starting directory. With the handle on file \a\b, Base is \a, so opening "c" is
  // meant to reach \a\c.
  EFI_STATUS Status = FatPathJoin(Base, FileName, Path, FAT_PATH_CHARS);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  FAT_LISTED_ENTRY Listed;
  Status = FatOpenPath(Volume, Path, &Listed);
  // Create takes effect only when the path does not exist; an existing entry is opened as it is,
  // and other errors are passed on.
  if (Status == EFI_NOT_FOUND && Create) {
    CHAR16 Directory[FAT_PATH_CHARS];
    // The root cannot be created, nor can a name longer than FAT_NAME_CHARS.
    if (!SplitPath(Path, Directory, Name)) {
      return EFI_ACCESS_DENIED;
    }
    FAT_LISTED_ENTRY Parent;
    // Only the last component is created; a missing parent directory ends the call with the
    // lookup's error.
    Status = FatOpenPath(Volume, Directory, &Parent);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!Parent.Node.Root && !(Parent.Node.Entry.Attributes & FAT_ATTR_DIRECTORY)) {
      return EFI_NOT_FOUND;
    }
    Status = FatCreate(Volume, &Parent.Node, Name, (UINT8)(Attributes & EFI_FILE_VALID_ATTR), &Listed);
  } else if (!EFI_ERROR(Status) && Write && (Listed.Node.Entry.Attributes & FAT_ATTR_READ_ONLY)) {
    // An existing read-only entry cannot be opened for writing. A new one created with that
    // attribute does not come through this branch, so its creator gets a writable handle and can
    // fill it.
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return FatFileOpenHandle(File->FileSystem, &Listed, Path, Write, NewHandle);
}

static EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Flushes before the count drops, while the volume is certain to stay mounted. The result is not
  // passed on: the handle closes either way.
  FatFlush(&File->FileSystem->Volume);
  File->FileSystem->OpenFiles--;
  // Cleared before the memory is released, so it no longer carries the mark FileOf looks for.
  File->Signature = 0;
  PoolFree(File);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The outcome is kept while the handle is closed, because the handle is gone after this call
  // whether or not the entry could be deleted. Failure is reported as a warning, which EFI_ERROR
  // does not count as an error.
  EFI_STATUS Status = File->Writable ? FatDelete(&File->FileSystem->Volume, &File->Listed.Node) : EFI_ACCESS_DENIED;
  FileClose(This);
  return EFI_ERROR(Status) ? EFI_WARN_DELETE_FAILURE : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FAT_FILE *File = FileOf(This);
  // A null buffer is allowed with size zero, which lets a caller ask how large a directory entry's
  // information is.
  if (File == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  FAT_VOLUME *Volume = &File->FileSystem->Volume;
  if (!FatFileIsDirectory(File)) {
    // A position exactly at the end goes on to FatRead; only one beyond the end is an error.
    if (File->Position > File->Listed.Node.Entry.FileSize) {
      return EFI_DEVICE_ERROR;
    }
    EFI_STATUS Status = FatRead(Volume, &File->Listed.Node, File->Position, BufferSize, Buffer);
    // The position moves by the count left in BufferSize after the call, not by what was asked
    // for.
    File->Position += *BufferSize;
    return Status;
  }
  // One entry a call: the cursor moves on only once the entry was handed over.
  FAT_DIRECTORY_CURSOR Cursor = File->Cursor;
  FAT_LISTED_ENTRY *Listed = (FAT_LISTED_ENTRY *)PoolAlloc(sizeof(FAT_LISTED_ENTRY));
  if (Listed == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = FatDirectoryNext(Volume, &File->Listed.Node, &Cursor, Listed);
  // The end of a directory is success with zero bytes. The handle's cursor stays put, so a further
  // read looks from the same place.
  if (Status == EFI_NOT_FOUND) {
    *BufferSize = 0;
    Status = EFI_SUCCESS;
  } else if (!EFI_ERROR(Status)) {
    Status = FatFileInfoOf(File->FileSystem, Listed, BufferSize, Buffer);
    // With too small a buffer, the caller learns the size needed and gets the same entry on the
    // next try, as only the local cursor has moved.
    if (!EFI_ERROR(Status)) {
      File->Cursor = Cursor;
    }
  }
  PoolFree(Listed);
  return Status;
}

static EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Directory contents change through creating, renaming and deleting entries, not through writes
  // to the handle.
  if (FatFileIsDirectory(File)) {
    return EFI_UNSUPPORTED;
  }
  if (!File->Writable) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = FatWrite(&File->FileSystem->Volume, &File->Listed.Node, File->Position, BufferSize, Buffer);
  File->Position += *BufferSize;
  return Status;
}

static EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A directory is followed by its cursor, so there is no byte position to report.
  if (FatFileIsDirectory(File)) {
    return EFI_UNSUPPORTED;
  }
  *Position = File->Position;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FatFileIsDirectory(File)) {
    // A directory can only start its listing again.
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    File->Cursor.Index = 0;
    File->Cursor.Cluster = 0;
    return EFI_SUCCESS;
  }
  // All bits set means the end of the file, as for appending. Other values are stored unchecked,
  // even past the end, where FileRead then fails.
  File->Position = Position == ~0ULL ? File->Listed.Node.Entry.FileSize : Position;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                     VOID *Buffer) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FatFileGetInfo(File, InformationType, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                                     VOID *Buffer) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr || InformationType == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FatFileSetInfo(File, InformationType, BufferSize, Buffer);
}

static EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  FAT_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!File->Writable) {
    return EFI_ACCESS_DENIED;
  }
  // The FAT library's changes must reach the device before the device is told to flush its own
  // cache, otherwise that flush would miss them.
  EFI_STATUS Status = FatFlush(&File->FileSystem->Volume);
  if (!EFI_ERROR(Status)) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = File->FileSystem->BlockIo;
    Status = BlockIo->FlushBlocks(BlockIo);
  }
  return Status;
}

// The status is stored before the event is signalled, since a notification may run at once and
// read it. The return value says only that the request was accepted; a failed operation shows in
// Token->Status.
static EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  if (Token->Event != nullptr) {
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                    UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // NewHandle is already filled in when the event is signalled.
  return Complete(Token, FileOpen(This, NewHandle, FileName, OpenMode, Attributes));
}

static EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The token's own BufferSize is passed in, so it holds the resulting count by the time the event
  // is signalled.
  return Complete(Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}

static EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // As with reads, BufferSize is updated inside the token, and a null handle is reported through
  // its status.
  return Complete(Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}

static EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A handle not opened for writing gets EFI_ACCESS_DENIED in the token, while the call itself
  // returns success.
  return Complete(Token, FileFlush(This));
}
