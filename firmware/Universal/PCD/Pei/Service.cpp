// TokenVault's database lookups, read and write workers, set-callback registry and information queries.
#include "Service.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ReadOnlyVariable2.h>

// Resolves token numbers to storage and carries out reads, writes, enumeration and information
// queries on the live database. A GUID-qualified number is first mapped to a local number, whose
// word in the token table gives the value's kind, type and offset; the kind then decides where the
// value is. Writes call the registered routines before storing anything, and pointer tokens have
// their current length updated beside their capacity. The database and callback table are looked
// up through their HOBs whenever they are needed, so no state is kept in globals.
const EFI_GUID mTokenDatabaseHobGuid = TOKEN_DATABASE_HOB_GUID;
// Serves two purposes: it names this module's file in the firmware volumes and the HOB that holds
// the callback table.
const EFI_GUID mTokenVaultFileGuid = TOKEN_VAULT_FILE_GUID;
const EFI_GUID mCoreTokenSpaceGuid = CORE_TOKEN_SPACE_GUID;
static const EFI_GUID mReadOnlyVariable2PpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;

// Searches the HOB list on every call instead of caching the address, because PEI moves the HOB
// list when permanent memory is installed.
PCD_TOKEN_DATABASE *LocateTokenDatabase(VOID) {
  VOID *GuidHob = HobFirstGuid(&mTokenDatabaseHobGuid);
  ASSERT(GuidHob != ((void *) 0));
  return (PCD_TOKEN_DATABASE *)HobGuidData(GuidHob);
}

// Returns the raw section in this module's file, which is the image with its delta records and not
// the live copy. Volumes are searched in order and the first one containing the file ends the
// search.
VOID *LocateFullImage(VOID) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  EFI_PEI_FILE_HANDLE FileHandle = nullptr;
  EFI_STATUS Status;
  // Running out of volumes before the file turns up fails the status assertion.
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_FV_HANDLE VolumeHandle = nullptr;
    Status = (*PeiServices)->FfsFindNextVolume(PeiServices, Instance, &VolumeHandle);
    ASSERT_EFI_ERROR(Status);
    Status = (*PeiServices)->FfsFindFileByName(&mTokenVaultFileGuid, VolumeHandle, &FileHandle);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  VOID *Image = nullptr;
  Status = PeiFindSectionData(EFI_SECTION_RAW, FileHandle, &Image);
  ASSERT_EFI_ERROR(Status);
  return Image;
}

// The table is indexed from 0 while token numbers start at 1, so callers use TokenNumber - 1. Each
// word packs the value's offset, its kind and its datum type.
UINT32 *TokenWordTable(const PCD_TOKEN_DATABASE *Database) {
  return (UINT32 *)((UINT8 *)Database + Database->TokenWordTableOffset);
}

UINT8 *StringPool(const PCD_TOKEN_DATABASE *Database) { return (UINT8 *)Database + Database->StringPoolOffset; }

// Local numbers put the plain tokens first. With 10 local tokens of which 3 are GUID-qualified, 1
// to 7 are plain and 8 to 10 belong to spaces.
UINTN PlainTokenCount(const PCD_TOKEN_DATABASE *Database) {
  return (UINTN)Database->LocalTokenCount - Database->GuidTokenCount;
}

// Holds two 16-bit numbers for each pointer token, its capacity and then its current length. Other
// tokens have no entry, so SizePairIndex is needed to find the place.
static UINT16 *SizePairTable(const PCD_TOKEN_DATABASE *Database) {
  return (UINT16 *)((UINT8 *)Database + Database->SizePairTableOffset);
}

static EFI_GUID *GuidList(const PCD_TOKEN_DATABASE *Database) {
  return (EFI_GUID *)((UINT8 *)Database + Database->GuidListOffset);
}

static GUID_TOKEN_MAP_ENTRY *GuidTokenMap(const PCD_TOKEN_DATABASE *Database) {
  return (GUID_TOKEN_MAP_ENTRY *)((UINT8 *)Database + Database->GuidTokenMapOffset);
}

// Index of Guid in GuidList, or -1; the scan asserts the list's alignment and length.
static INTN FindSpaceIndex(const PCD_TOKEN_DATABASE *Database, const EFI_GUID *Guid) {
  const VOID *MatchGuid = GuidScan(GuidList(Database), (UINTN)Database->GuidCount * sizeof(EFI_GUID), Guid);
  if (MatchGuid == nullptr) {
    // The result is signed so that absence cannot be mistaken for index 0, a valid space.
    return -1;
  }
  return (INTN)((const EFI_GUID *)MatchGuid - GuidList(Database));
}

// Counts the pointer tokens before TokenIndex, each of which takes two entries. For the third
// pointer token the result is 4, so its capacity is at 4 and its length at 5.
UINTN SizePairIndex(UINTN TokenIndex, const PCD_TOKEN_DATABASE *Database) {
  const UINT32 *Words = TokenWordTable(Database);
  UINTN PointerTokens = 0;
  for (UINTN Index = 0; Index < TokenIndex; Index++) {
    if ((Words[Index] & DATUM_MASK) == DATUM_POINTER) {
      PointerTokens++;
    }
  }
  return PointerTokens * 2;
}

// TokenIndex counts from 0, unlike a token number. The capacity goes out through MaxSize and the
// current length is returned.
UINTN ReadPointerSizes(UINTN TokenIndex, UINTN *MaxSize) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINT32 LocalTokenNumber = TokenWordTable(Database)[TokenIndex];
  ASSERT_TEXT((LocalTokenNumber & DATUM_MASK) == DATUM_POINTER, POINTER_DATUM_TEXT);
  UINT16 *Sizes = SizePairTable(Database);
  UINTN Index = SizePairIndex(TokenIndex, Database);
  *MaxSize = Sizes[Index];
  // A VPD value cannot change length: it always fills its whole capacity.
  if ((LocalTokenNumber & TOKEN_KIND_VPD) != 0) {
    return *MaxSize;
  }
  return Sizes[Index + 1];
}

UINTN PeiPcdGetSize(UINTN TokenNumber) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINTN LocalTokenCount = Database->LocalTokenCount;
  ASSERT_TOKEN_NUMBER(TokenNumber, LocalTokenCount, TOKEN_RANGE_TEXT);
  UINT32 LocalTokenNumber = TokenWordTable(Database)[TokenNumber - 1];
  // For the fixed types the datum nibble is the size in bytes.
  UINTN Size = (LocalTokenNumber & DATUM_MASK) >> 24;
  // A nibble of 0 marks a pointer token, whose length has to come from the size table.
  if (Size != 0) {
    return Size;
  }
  UINTN MaxSize;
  return ReadPointerSizes(TokenNumber - 1, &MaxSize);
}

// A variable-backed token reads through to its UEFI variable and refreshes its default in place.
static VOID *ReadVariableToken(PCD_TOKEN_DATABASE *Database, UINTN TokenNumber, UINT32 LocalTokenNumber, UINT8 *Slot,
                               UINTN GetSize) {
  // The slot holds a binding instead of a value: where the variable's name is in the string pool,
  // which GUID owns it, at which byte the token's value starts inside the variable, and where the
  // default lies.
  UINT8 *Pool = StringPool(Database);
  const CHAR16 *Name = (const CHAR16 *)(Pool + LoadUnaligned32(Slot + OFFSET_OF(VARIABLE_BINDING, NameOffset)));
  const EFI_GUID *VendorGuid = &GuidList(Database)[LoadUnaligned16(Slot + OFFSET_OF(VARIABLE_BINDING, GuidIndex))];
  UINTN ValueOffset = LoadUnaligned16(Slot + OFFSET_OF(VARIABLE_BINDING, ValueOffset));
  UINT8 *Default = (UINT8 *)Database + LoadUnaligned32(Slot + OFFSET_OF(VARIABLE_BINDING, DefaultValueOffset));
  // For this kind the default area holds a string pool offset rather than the value, so one more
  // step is needed.
  if ((LocalTokenNumber & TOKEN_KIND_MASK) == TOKEN_KIND_VARIABLE_STRING) {
    Default = Pool + LoadUnaligned32(Default);
  }

  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mReadOnlyVariable2PpiGuid, 0, nullptr, &Ppi);
  ASSERT_EFI_ERROR(Status);
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi = (const EFI_PEI_READ_ONLY_VARIABLE2_PPI *)Ppi;

  // Asking with a size of 0 can only yield the length. Any answer other than EFI_BUFFER_TOO_SMALL,
  // such as a variable that does not exist, means that the default is used.
  UINTN DataSize = 0;
  Status = VariablePpi->GetVariable(VariablePpi, Name, VendorGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Default;
  }
  VOID *Data = nullptr;
  // PEI has no way to free pool, so every read that finds the variable uses up another buffer of
  // this size.
  Status = PeiAllocatePool(DataSize, &Data);
  ASSERT_EFI_ERROR(Status);
  Status = VariablePpi->GetVariable(VariablePpi, Name, VendorGuid, nullptr, &DataSize, Data);
  ASSERT_EFI_ERROR(Status);

  // "Any size" means a pointer token's buffer; a fixed-width token always takes exactly its own width.
  UINTN Datum = (LocalTokenNumber & DATUM_MASK) >> 24;
  if (GetSize == 0 && Datum != 0) {
    GetSize = Datum;
  }
  // A variable too short for the token is ignored. With 4 bytes of data, an offset of 2 and a
  // width of 4, the end would be 6, so the default is returned. For a pointer token GetSize is 0
  // here, which still stops an offset beyond the data and keeps the subtraction below from
  // wrapping.
  if (ValueOffset + GetSize > DataSize) {
    return Default;
  }
  if (GetSize == 0) {
    UINTN MaxSize;
    ReadPointerSizes(TokenNumber - 1, &MaxSize);
    // Takes what is left after the offset, but no more than the capacity: 10 remaining bytes with
    // a capacity of 8 copy 8.
    GetSize = DataSize - ValueOffset < MaxSize ? DataSize - ValueOffset : MaxSize;
  }
  // The value is copied into the database so that callers receive an address there, as for tokens
  // stored in it.
  MemCopy(Default, (UINT8 *)Data + ValueOffset, GetSize);
  return Default;
}

// Returns an address and leaves loading the value to the caller. GetSize picks nothing here: it is
// checked against the token's size and handed on to variable-backed reads.
VOID *ReadTokenValue(UINTN TokenNumber, UINTN GetSize) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINTN LocalTokenCount = Database->LocalTokenCount;
  ASSERT_TOKEN_NUMBER(TokenNumber, LocalTokenCount, TOKEN_RANGE_TEXT);
  ASSERT_TEXT((GetSize == PeiPcdGetSize(TokenNumber)) || (GetSize == 0),
              "(GetSize == PeiPcdGetSize(TokenNumber + 1)) || (GetSize == 0)");

  UINT32 LocalTokenNumber = TokenWordTable(Database)[TokenNumber - 1];
  UINT8 *Slot = (UINT8 *)Database + (LocalTokenNumber & TOKEN_OFFSET_MASK);
  switch (LocalTokenNumber & TOKEN_KIND_MASK) {
    case TOKEN_KIND_PLAIN:
      return Slot;
    case TOKEN_KIND_STRING:
      // The slot of a string token holds a 32-bit offset into the string pool, not the string
      // itself.
      return StringPool(Database) + LoadUnaligned32(Slot);
    case TOKEN_KIND_VPD: {
      // The base address is a token too, so this calls ReadTokenValue again. That token must not
      // be of the VPD kind, or the calls would never end.
      UINT32 VpdBaseAddress = (UINT32)ReadUint64InSpace(&mCoreTokenSpaceGuid, TOKEN_VPD_BASE_ADDRESS);
      ASSERT(VpdBaseAddress != 0);
      return (VOID *)(UINTN)(VpdBaseAddress + LoadUnaligned32(Slot));
    }
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING:
      return ReadVariableToken(Database, TokenNumber, LocalTokenNumber, Slot, GetSize);
    default:
      ASSERT_CONSTANT_FALSE();
      return nullptr;
  }
}

VOID *ReadTokenValueInSpace(const EFI_GUID *Guid, UINTN SpaceTokenNumber, UINTN GetSize) {
  return ReadTokenValue(GuidTokenToLocal(Guid, SpaceTokenNumber), GetSize);
}

// Records a new current length if it fits the capacity. If not, the stored length stays as it was
// and CurrentSize is lowered to the capacity for the caller.
BOOLEAN UpdatePointerSize(UINTN TokenIndex, UINTN *CurrentSize) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINT32 LocalTokenNumber = TokenWordTable(Database)[TokenIndex];
  ASSERT_TEXT((LocalTokenNumber & DATUM_MASK) == DATUM_POINTER, POINTER_DATUM_TEXT);
  if ((LocalTokenNumber & TOKEN_KIND_VPD) != 0) {
    ASSERT_CONSTANT_FALSE();
    return FALSE;
  }
  UINT16 *Sizes = SizePairTable(Database);
  UINTN Index = SizePairIndex(TokenIndex, Database);
  if (*CurrentSize > Sizes[Index]) {
    *CurrentSize = Sizes[Index];
    return FALSE;
  }
  // The cast loses nothing, because the length was just found to be no larger than a 16-bit
  // capacity.
  Sizes[Index + 1] = (UINT16)*CurrentSize;
  return TRUE;
}

// Checks the size, calls the routines registered for a plain token, and then stores by kind. Size
// is changed only when a pointer value is too long, in which case it returns the capacity.
EFI_STATUS WriteTokenValue(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN PtrType) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINTN LocalTokenCount = Database->LocalTokenCount;
  ASSERT_TOKEN_NUMBER(TokenNumber, LocalTokenCount, TOKEN_RANGE_TEXT);

  if (PtrType) {
    UINTN MaxSize;
    ReadPointerSizes(TokenNumber - 1, &MaxSize);
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*Size != PeiPcdGetSize(TokenNumber)) {
    // A typed write must match the token's width exactly; a 4-byte value is not narrowed to fit a
    // 2-byte token.
    return EFI_INVALID_PARAMETER;
  }

  // Callbacks see the new value at Data while the database still holds the old one. A GUID-qualified token's
  // callbacks were told already by the in-space path, with its space number.
  if (TokenNumber < PlainTokenCount(Database) + 1) {
    FireSetCallbacks(TokenNumber, nullptr, TokenNumber, Data, *Size);
  }

  UINT32 LocalTokenNumber = TokenWordTable(Database)[TokenNumber - 1];
  UINT8 *Slot = (UINT8 *)Database + (LocalTokenNumber & TOKEN_OFFSET_MASK);
  switch (LocalTokenNumber & TOKEN_KIND_MASK) {
    case TOKEN_KIND_STRING:
      if (!UpdatePointerSize(TokenNumber - 1, Size)) {
        return EFI_INVALID_PARAMETER;
      }
      // The text is overwritten where it lies and the slot keeps its offset, so a longer value
      // would run into its neighbour if the capacity were not enforced.
      MemCopy(StringPool(Database) + LoadUnaligned32(Slot), Data, *Size);
      return EFI_SUCCESS;
    case TOKEN_KIND_VPD:
    case TOKEN_KIND_VARIABLE:
    case TOKEN_KIND_VARIABLE_STRING:
      // Read-only in PEI: the VPD region is flash and variables are written only after PEI.
      ASSERT_CONSTANT_FALSE();
      return EFI_INVALID_PARAMETER;
    case TOKEN_KIND_PLAIN:
      // Both plain forms are stored directly in the slot, but only a pointer value has a length to
      // record.
      if (PtrType) {
        if (!UpdatePointerSize(TokenNumber - 1, Size)) {
          return EFI_INVALID_PARAMETER;
        }
        MemCopy(Slot, Data, *Size);
        return EFI_SUCCESS;
      }
      switch (*Size) {
        case 1:
        case 2:
        case 4:
        case 8:
          MemCopy(Slot, Data, *Size);
          return EFI_SUCCESS;
        default:
          ASSERT_CONSTANT_FALSE();
          return EFI_INVALID_PARAMETER;
      }
    default:
      ASSERT_CONSTANT_FALSE();
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS WriteTokenValueInSpace(const EFI_GUID *Guid, UINTN SpaceTokenNumber, VOID *Data, UINTN *Size,
                                  BOOLEAN PtrType) {
  UINTN TokenNumber = GuidTokenToLocal(Guid, SpaceTokenNumber);
  if (TokenNumber == 0) {
    return EFI_NOT_FOUND;
  }
  // Before any size check: a GUID-qualified token's callbacks hear of a write even when it is then refused.
  FireSetCallbacks(SpaceTokenNumber, Guid, TokenNumber, Data, *Size);
  return WriteTokenValue(TokenNumber, Data, Size, PtrType);
}

// Translates a space and its number into the local number. Local numbers start at 1, so 0 can
// report both an unknown space and an unknown number.
UINTN GuidTokenToLocal(const EFI_GUID *Guid, UINTN SpaceTokenNumber) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  const VOID *MatchGuid = GuidScan(GuidList(Database), (UINTN)Database->GuidCount * sizeof(EFI_GUID), Guid);
  ASSERT(MatchGuid != ((void *) 0));
  if (MatchGuid == nullptr) {
    return 0;
  }
  UINTN Index = (UINTN)((const EFI_GUID *)MatchGuid - GuidList(Database));
  const GUID_TOKEN_MAP_ENTRY *Map = GuidTokenMap(Database);
  for (UINTN Entry = 0; Entry < Database->GuidTokenCount; Entry++) {
    // Both fields are compared because different spaces may use the same token number.
    if (Map[Entry].SpaceTokenNumber == SpaceTokenNumber && Map[Entry].GuidIndex == Index) {
      return Map[Entry].TokenNumber;
    }
  }
  return 0;
}

EFI_STATUS NextTokenWorker(const EFI_GUID *Guid, UINTN *TokenNumber) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  if (Guid == nullptr) {
    UINTN PeiNexTokenNumber = PlainTokenCount(Database);
    if (*TokenNumber > PeiNexTokenNumber) {
      return EFI_NOT_FOUND;
    }
    (*TokenNumber)++;
    if (*TokenNumber <= PeiNexTokenNumber) {
      return EFI_SUCCESS;
    }
    *TokenNumber = 0;
    return EFI_NOT_FOUND;
  }

  if (Database->GuidTokenCount == 0) {
    return EFI_NOT_FOUND;
  }
  INTN Space = FindSpaceIndex(Database, Guid);
  if (Space < 0) {
    return EFI_NOT_FOUND;
  }
  const GUID_TOKEN_MAP_ENTRY *Map = GuidTokenMap(Database);
  UINTN Count = Database->GuidTokenCount;
  UINTN First = 0;
  while (First < Count && Map[First].GuidIndex != (UINTN)Space) {
    First++;
  }
  if (First == Count) {
    return EFI_NOT_FOUND;
  }
  if (*TokenNumber == 0) {
    *TokenNumber = Map[First].SpaceTokenNumber;
    return EFI_SUCCESS;
  }
  UINTN Current = First;
  while (Current < Count &&
         !(Map[Current].GuidIndex == (UINTN)Space && Map[Current].SpaceTokenNumber == *TokenNumber)) {
    Current++;
  }
  if (Current == Count) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Next = Current + 1; Next < Count; Next++) {
    if (Map[Next].GuidIndex == (UINTN)Space) {
      *TokenNumber = Map[Next].SpaceTokenNumber;
      return EFI_SUCCESS;
    }
  }
  *TokenNumber = 0;
  return EFI_NOT_FOUND;
}

// Spaces come in the order in which their GUIDs first occur in the map, each once.
EFI_STATUS NextTokenSpaceWorker(const EFI_GUID **Guid) {
  ASSERT(Guid != ((void *) 0));
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  if (Database->GuidTokenCount == 0) {
    return EFI_NOT_FOUND;
  }
  const GUID_TOKEN_MAP_ENTRY *Map = GuidTokenMap(Database);
  UINTN Count = Database->GuidTokenCount;
  // A null cursor starts the walk with the space of the first map entry. The pointer handed out
  // refers to the database's own GUID list.
  if (*Guid == nullptr) {
    *Guid = &GuidList(Database)[Map[0].GuidIndex];
    return EFI_SUCCESS;
  }
  // The GUID is matched by value, so the caller may pass back a copy of its own.
  INTN Space = FindSpaceIndex(Database, *Guid);
  if (Space < 0) {
    return EFI_NOT_FOUND;
  }
  UINTN First = 0;
  while (First < Count && Map[First].GuidIndex != (UINTN)Space) {
    First++;
  }
  if (First == Count) {
    return EFI_NOT_FOUND;
  }
  // Suppose the map's GUID indexes are 2, 0, 2, 1. From space 0 the walk meets the second 2,
  // rejects it because it occurred earlier, and returns space 1.
  for (UINTN Next = First + 1; Next < Count; Next++) {
    if (Map[Next].GuidIndex == (UINTN)Space) {
      continue;
    }
    BOOLEAN SeenBefore = FALSE;
    for (UINTN Earlier = 0; Earlier < Next && !SeenBefore; Earlier++) {
      SeenBefore = Map[Earlier].GuidIndex == Map[Next].GuidIndex;
    }
    if (!SeenBefore) {
      *Guid = &GuidList(Database)[Map[Next].GuidIndex];
      return EFI_SUCCESS;
    }
  }
  *Guid = nullptr;
  return EFI_NOT_FOUND;
}

static UINTN *CallbackSlots(UINTN LocalNumber) {
  VOID *GuidHob = HobFirstGuid(&mTokenVaultFileGuid);
  ASSERT(GuidHob != ((void *) 0));
  // Rows follow local numbers from 1, so number 3 starts two whole entries into the table. A
  // number of 0 must not get here.
  return (UINTN *)((UINT8 *)HobGuidData(GuidHob) + (LocalNumber - 1) * SET_CALLBACK_ENTRY_SIZE);
}

EFI_STATUS UpdateSetCallbackSlot(UINTN TokenNumber, const EFI_GUID *Guid, EFI_PEI_PCD_PPI_CALLBACK Callback,
                                 BOOLEAN Register) {
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  UINTN LocalNumber;
  if (Guid == nullptr) {
    LocalNumber = TokenNumber;
    UINTN PeiNexTokenNumber = PlainTokenCount(Database);
    ASSERT_TOKEN_NUMBER(TokenNumber, PeiNexTokenNumber, PLAIN_TOKEN_RANGE_TEXT);
  } else {
    LocalNumber = GuidTokenToLocal(Guid, TokenNumber);
    if (LocalNumber == 0) {
      return EFI_NOT_FOUND;
    }
    UINTN LocalTokenCount = Database->LocalTokenCount;
    ASSERT_TOKEN_NUMBER(LocalNumber, LocalTokenCount, SPACE_TOKEN_RANGE_TEXT);
  }
  // Only tokens whose value lives in the database can change, so only they can have callbacks.
  UINT32 LocalTokenNumber = TokenWordTable(Database)[LocalNumber - 1];
  ASSERT((LocalTokenNumber & (0x8U << 28)) == 0);
  ASSERT((LocalTokenNumber & (0x4U << 28)) == 0);

  UINTN *Slots = CallbackSlots(LocalNumber);
  UINTN Wanted = Register ? 0 : (UINTN)Callback;
  for (UINTN Slot = 0; Slot < SET_CALLBACK_SLOTS; Slot++) {
    if (Slots[Slot] == Wanted) {
      Slots[Slot] = Register ? (UINTN)Callback : 0;
      return EFI_SUCCESS;
    }
  }
  return Register ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
}

VOID FireSetCallbacks(UINTN SpaceTokenNumber, const EFI_GUID *Guid, UINTN LocalNumber, VOID *Data, UINTN Size) {
  if (Guid == nullptr) {
    PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
    UINTN LocalTokenCount = Database->LocalTokenCount;
    ASSERT_TOKEN_NUMBER(LocalNumber, LocalTokenCount, TOKEN_RANGE_TEXT);
  }
  UINTN *Slots = CallbackSlots(LocalNumber);
  // Routines are told the number in the numbering they registered with: the local one for plain
  // tokens, the space's own for the others.
  UINTN CallBackToken = Guid == nullptr ? LocalNumber : SpaceTokenNumber;
  // Each slot is read when the walk reaches it: a routine may cancel itself or register another on the way.
  for (UINTN Slot = 0; Slot < SET_CALLBACK_SLOTS; Slot++) {
    // The volatile access forces a fresh load on each turn, so the walk sees changes made by the
    // routine that has just run.
    EFI_PEI_PCD_PPI_CALLBACK Callback = (EFI_PEI_PCD_PPI_CALLBACK)((volatile UINTN *)Slots)[Slot];
    if (Callback != nullptr) {
      // Data is the writer's own buffer and is copied into the database afterwards, so whatever a
      // routine changes there is what gets stored.
      Callback(Guid, CallBackToken, Data, Size);
    }
  }
}

EFI_PCD_TYPE DatumToPcdType(UINT32 LocalTokenNumber) {
  switch (LocalTokenNumber & DATUM_MASK) {
    case DATUM_POINTER:
      return EFI_PCD_TYPE_PTR;
    case DATUM_UINT8:
      // A boolean and an 8-bit number share the one-byte datum, and a separate flag bit tells them
      // apart.
      return (LocalTokenNumber & DATUM_BOOLEAN) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case DATUM_UINT16:
      return EFI_PCD_TYPE_16;
    case DATUM_UINT32:
      return EFI_PCD_TYPE_32;
    case DATUM_UINT64:
      return EFI_PCD_TYPE_64;
    default:
      ASSERT_CONSTANT_FALSE();
      return EFI_PCD_TYPE_8;
  }
}

// Builds "space.token", or the space name alone, in newly allocated pool memory. An image without
// a name table gives null, which callers must expect as a normal result.
CHAR8 *ComposeTokenName(BOOLEAN SpaceOnly, const PCD_TOKEN_DATABASE *Database, UINTN LocalNumber) {
  if (Database->TokenNameTableOffset == 0) {
    return nullptr;
  }
  const TOKEN_NAME_ENTRY *Entry =
      (const TOKEN_NAME_ENTRY *)((const UINT8 *)Database + Database->TokenNameTableOffset) + (LocalNumber - 1);
  const CHAR8 *SpaceName = (const CHAR8 *)StringPool(Database) + Entry->SpaceNameOffset;
  if (SpaceOnly) {
    return (CHAR8 *)PeiPoolAllocateCopy(AsciiStrSize(SpaceName), SpaceName);
  }
  const CHAR8 *TokenName = (const CHAR8 *)StringPool(Database) + Entry->TokenNameOffset;
  UINTN SpaceLength = AsciiLength(SpaceName);
  // The 2 covers the dot and the terminator: names of 4 and 5 characters need 11 bytes.
  UINTN NameSize = SpaceLength + AsciiLength(TokenName) + 2;
  CHAR8 *Name = (CHAR8 *)PeiPoolAllocateZeroed(NameSize);
  ASSERT(Name != ((void *) 0));
  if (Name == nullptr) {
    return nullptr;
  }
  AsciiAppendS(Name, NameSize, SpaceName);
  // The dot replaces the terminator of the first name. The buffer was zeroed, so the next byte
  // ends the string and the second append starts in the right place.
  Name[SpaceLength] = '.';
  AsciiAppendS(Name, NameSize, TokenName);
  return Name;
}

static VOID FillTokenInfo(const PCD_TOKEN_DATABASE *Database, UINTN LocalNumber, EFI_PCD_INFO *PcdInfo) {
  PcdInfo->PcdSize = PeiPcdGetSize(LocalNumber);
  PcdInfo->PcdType = DatumToPcdType(TokenWordTable(Database)[LocalNumber - 1]);
  PcdInfo->PcdName = ComposeTokenName(FALSE, Database, LocalNumber);
}

// Answers by local number for a null GUID and by searching the map otherwise. PcdInfo is left
// untouched when EFI_NOT_FOUND is returned.
EFI_STATUS FillPcdInfo(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  ASSERT(PcdInfo != ((void *) 0));
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  if (Guid == nullptr) {
    if (TokenNumber > PlainTokenCount(Database)) {
      return EFI_NOT_FOUND;
    }
    // Number 0 stands for the plain numbering as a whole, which has no name, so the query succeeds
    // with size 0 and a null name.
    if (TokenNumber == 0) {
      PcdInfo->PcdType = EFI_PCD_TYPE_8;
      PcdInfo->PcdSize = 0;
      PcdInfo->PcdName = nullptr;
      return EFI_SUCCESS;
    }
    FillTokenInfo(Database, TokenNumber, PcdInfo);
    return EFI_SUCCESS;
  }

  if (Database->GuidTokenCount == 0) {
    return EFI_NOT_FOUND;
  }
  INTN Space = FindSpaceIndex(Database, Guid);
  if (Space < 0) {
    return EFI_NOT_FOUND;
  }
  const GUID_TOKEN_MAP_ENTRY *Map = GuidTokenMap(Database);
  for (UINTN Entry = 0; Entry < Database->GuidTokenCount; Entry++) {
    if (Map[Entry].GuidIndex != (UINTN)Space) {
      continue;
    }
    // Number 0 asks about the space itself: its first token answers with the space's name alone.
    if (TokenNumber == 0) {
      PcdInfo->PcdType = EFI_PCD_TYPE_8;
      PcdInfo->PcdSize = 0;
      // Every name entry carries the name of its space, so the first token found is enough to
      // supply it.
      PcdInfo->PcdName = ComposeTokenName(TRUE, Database, Map[Entry].TokenNumber);
      return EFI_SUCCESS;
    }
    if (Map[Entry].SpaceTokenNumber == TokenNumber) {
      // The map gives the local number, which the size, type and name tables are indexed by; the
      // space's own number would select another token's data.
      FillTokenInfo(Database, Map[Entry].TokenNumber, PcdInfo);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
