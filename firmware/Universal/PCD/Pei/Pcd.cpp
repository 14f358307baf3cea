// TokenVault: start-up, the four installed interfaces, SKU selection and the end-of-PEI and default-store
// notifications.
#include "Service.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Pi/PiPeiCis.h>
#include <Ppi/EndOfPeiPhase.h>

// Starts the token database and offers it to other PEI modules. The entry point copies the default
// image from this module's own file into a HOB, adds a zeroed callback table in a second HOB, and
// only then installs the interfaces. Their functions are thin wrappers that pass a width or size
// to the workers declared in Service.h, which find the live database again through its HOB.
// SelectSku patches that live copy at most once, and the end-of-PEI notification passes on the raw
// image when no SKU was chosen. Writing the default-store id triggers a callback that publishes a
// variable store built from another token's buffer.
static const EFI_GUID mTokenDatabaseSignatureGuid = TOKEN_DATABASE_SIGNATURE_GUID;
static const EFI_GUID mPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;
static const EFI_GUID mPeiPcdPpiGuid = EFI_PEI_PCD_PPI_GUID;
static const EFI_GUID mPcdInfoAccessPpiGuid = PCD_INFO_ACCESS_PPI_GUID;
static const EFI_GUID mGetPcdInfoPpiGuid = EFI_GET_PCD_INFO_PPI_GUID;
static const EFI_GUID mEndOfPeiPhasePpiGuid = EFI_PEI_END_OF_PEI_PHASE_PPI_GUID;

// Declared ahead because both interface tables name it, while its body stands after the patch
// helpers it needs.
static VOID EFIAPI SelectSku(UINTN SkuId);

// The width passed down is checked, not converted: ReadTokenValue asserts that it equals the
// token's own size. One byte has no alignment, so it is read straight through the returned
// address.
static UINT8 EFIAPI ReadUint8(UINTN TokenNumber) { return *(UINT8 *)ReadTokenValue(TokenNumber, 1); }

// Wider values use an unaligned load because a token's address is a byte offset into the database
// and need not be a multiple of its width.
static UINT16 EFIAPI ReadUint16(UINTN TokenNumber) { return LoadUnaligned16(ReadTokenValue(TokenNumber, 2)); }

static UINT32 EFIAPI ReadUint32(UINTN TokenNumber) { return LoadUnaligned32(ReadTokenValue(TokenNumber, 4)); }

static UINT64 EFIAPI ReadUint64(UINTN TokenNumber) { return LoadUnaligned64(ReadTokenValue(TokenNumber, 8)); }

// Size 0 stands for any size, as a pointer token has a capacity rather than a fixed width. For a
// plain or string token the result is an address inside the live database, not a copy, so a later
// write to the token shows through it.
static VOID *EFIAPI ReadPointer(UINTN TokenNumber) { return ReadTokenValue(TokenNumber, 0); }

// The stored byte as it is: a BOOLEAN is not normalised to 0 or 1.
static BOOLEAN EFIAPI ReadBoolean(UINTN TokenNumber) { return *(UINT8 *)ReadTokenValue(TokenNumber, 1); }

// For a pointer token this is normally the length last written, not the capacity; for the other
// types it is the fixed width.
static UINTN EFIAPI ReadSize(UINTN TokenNumber) { return PeiPcdGetSize(TokenNumber); }

// The number has a meaning only together with its GUID. ReadTokenValueInSpace turns the pair into
// a local number and then reads by the same path as the plain functions.
static UINT8 EFIAPI ReadUint8InSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return *(UINT8 *)ReadTokenValueInSpace(Guid, TokenNumber, 1);
}

static UINT16 EFIAPI ReadUint16InSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return LoadUnaligned16(ReadTokenValueInSpace(Guid, TokenNumber, 2));
}

static UINT32 EFIAPI ReadUint32InSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return LoadUnaligned32(ReadTokenValueInSpace(Guid, TokenNumber, 4));
}

// Not static, because ReadTokenValue in Service.cpp calls it to fetch the base address of the VPD
// region.
UINT64 EFIAPI ReadUint64InSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return LoadUnaligned64(ReadTokenValueInSpace(Guid, TokenNumber, 8));
}

VOID *EFIAPI ReadPointerInSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadTokenValueInSpace(Guid, TokenNumber, 0);
}

static BOOLEAN EFIAPI ReadBooleanInSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return *(UINT8 *)ReadTokenValueInSpace(Guid, TokenNumber, 1);
}

// Sizes are kept by local token number, so the pair has to be translated before the size can be
// looked up.
UINTN EFIAPI ReadSizeInSpace(const EFI_GUID *Guid, UINTN TokenNumber) {
  return PeiPcdGetSize(GuidTokenToLocal(Guid, TokenNumber));
}

// Typed writes pass a copy of the value and a local size, so the caller's arguments never change.
static EFI_STATUS EFIAPI WriteUint8(UINTN TokenNumber, UINT8 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValue(TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint16(UINTN TokenNumber, UINT16 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValue(TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint32(UINTN TokenNumber, UINT32 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValue(TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint64(UINTN TokenNumber, UINT64 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValue(TokenNumber, &Value, &Size, FALSE);
}

// SizeOfBuffer works both ways. It brings the length to store, and when that exceeds the token's
// capacity the write fails and the capacity is left in it. With a capacity of 16, a request for 20
// bytes returns EFI_INVALID_PARAMETER and 16.
static EFI_STATUS EFIAPI WritePointer(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  return WriteTokenValue(TokenNumber, Buffer, SizeOfBuffer, TRUE);
}

static EFI_STATUS EFIAPI WriteBoolean(UINTN TokenNumber, BOOLEAN Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValue(TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint8InSpace(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValueInSpace(Guid, TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint16InSpace(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValueInSpace(Guid, TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint32InSpace(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValueInSpace(Guid, TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WriteUint64InSpace(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValueInSpace(Guid, TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI WritePointerInSpace(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                             VOID *Buffer) {
  return WriteTokenValueInSpace(Guid, TokenNumber, Buffer, SizeOfBuffer, TRUE);
}

static EFI_STATUS EFIAPI WriteBooleanInSpace(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value) {
  UINTN Size = sizeof(Value);
  return WriteTokenValueInSpace(Guid, TokenNumber, &Value, &Size, FALSE);
}

static EFI_STATUS EFIAPI RegisterSetCallback(const EFI_GUID *Guid, UINTN TokenNumber,
                                             EFI_PEI_PCD_PPI_CALLBACK Callback) {
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return UpdateSetCallbackSlot(TokenNumber, Guid, Callback, TRUE);
}

EFI_STATUS EFIAPI CancelSetCallback(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PEI_PCD_PPI_CALLBACK Callback) {
  // A null routine would match the first free slot, and the call would report success for
  // something that was never registered.
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return UpdateSetCallbackSlot(TokenNumber, Guid, Callback, FALSE);
}

static EFI_STATUS EFIAPI NextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  return NextTokenWorker(Guid, TokenNumber);
}

static EFI_STATUS EFIAPI NextTokenSpace(const EFI_GUID **Guid) { return NextTokenSpaceWorker(Guid); }

static EFI_STATUS EFIAPI QueryInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  // The null GUID selects plain numbering in FillPcdInfo, where the token number already is the
  // local number.
  return FillPcdInfo(nullptr, TokenNumber, PcdInfo);
}

static EFI_STATUS EFIAPI QueryInfoInSpace(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  return FillPcdInfo(Guid, TokenNumber, PcdInfo);
}

static UINTN EFIAPI QuerySku(VOID) { return (UINTN)(UINT32)LocateTokenDatabase()->CurrentSkuId; }

const PCD_ACCESS_PPI mPcdAccessPpi = {
    SelectSku,          ReadUint8,           ReadUint16,          ReadUint32,
    ReadUint64,         ReadPointer,         ReadBoolean,         ReadSize,
    ReadUint8InSpace,   ReadUint16InSpace,   ReadUint32InSpace,   ReadUint64InSpace,
    ReadPointerInSpace, ReadBooleanInSpace,  ReadSizeInSpace,     WriteUint8,
    WriteUint16,        WriteUint32,         WriteUint64,         WritePointer,
    WriteBoolean,       WriteUint8InSpace,   WriteUint16InSpace,  WriteUint32InSpace,
    WriteUint64InSpace, WritePointerInSpace, WriteBooleanInSpace, RegisterSetCallback,
    CancelSetCallback,  NextToken,           NextTokenSpace,
};

const EFI_PEI_PCD_PPI mPeiPcdPpi = {
    SelectSku,          ReadUint8InSpace,   ReadUint16InSpace,   ReadUint32InSpace,   ReadUint64InSpace,
    ReadPointerInSpace, ReadBooleanInSpace, ReadSizeInSpace,     WriteUint8InSpace,   WriteUint16InSpace,
    WriteUint32InSpace, WriteUint64InSpace, WritePointerInSpace, WriteBooleanInSpace, RegisterSetCallback,
    CancelSetCallback,  NextToken,          NextTokenSpace,
};

const PCD_INFO_ACCESS_PPI mPcdInfoAccessPpi = {QueryInfo, QueryInfoInSpace, QuerySku};

// There is no separate entry for plain tokens, yet a null GUID passed to QueryInfoInSpace still
// reaches them, since FillPcdInfo decides by the GUID.
const EFI_GET_PCD_INFO_PPI mGetPcdInfoPpi = {QueryInfoInSpace, QuerySku};

// PEI walks the list until it meets the terminate flag, so that flag belongs on the last entry and
// must move when one is appended. PEI keeps pointers to the descriptors, which is why they have
// static storage.
static const EFI_PEI_PPI_DESCRIPTOR mPcdPpiList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &mPcdAccessPpiGuid, (VOID *)&mPcdAccessPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mPeiPcdPpiGuid, (VOID *)&mPeiPcdPpi},
};

static const EFI_PEI_PPI_DESCRIPTOR mPcdInfoPpiList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &mPcdInfoAccessPpiGuid, (VOID *)&mPcdInfoAccessPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mGetPcdInfoPpiGuid, (VOID *)&mGetPcdInfoPpi},
};

static EFI_STATUS EFIAPI EndOfPeiDatabaseHandoff(const EFI_PEI_SERVICES **PeiServices,
                                                 EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

static const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotifyList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mEndOfPeiPhasePpiGuid,
     EndOfPeiDatabaseHandoff},
};

// The walk reads a record's header and steps by its length: a header that reaches past the section would be
// read outside it, and a step that does not move forward (a length of 0, or one that wraps the offset) would loop
// for ever. Anything else about a record that is stepped over does not matter.
static BOOLEAN SkuRecordCanBeWalked(const UINT8 *Image, UINTN Offset, UINTN AllSkuImageLength) {
  if (Offset > AllSkuImageLength || AllSkuImageLength - Offset < SKU_DELTA_HEADER_SIZE) {
    return FALSE;
  }
  UINTN RecordLength = LoadUnaligned32(Image + Offset + OFFSET_OF(SKU_DELTA_HEADER, RecordLength));
  return RecordLength != 0 && ALIGN_VALUE(Offset + RecordLength, 8) > Offset;
}

// The record to apply must lie inside the section and hold whole patches, or half an entry would be applied.
static BOOLEAN SkuRecordIsSound(const UINT8 *Image, UINTN Offset, UINTN AllSkuImageLength) {
  UINTN RecordLength = LoadUnaligned32(Image + Offset + OFFSET_OF(SKU_DELTA_HEADER, RecordLength));
  return RecordLength >= SKU_DELTA_HEADER_SIZE && (RecordLength - SKU_DELTA_HEADER_SIZE) % sizeof(BYTE_PATCH) == 0 &&
         RecordLength <= AllSkuImageLength - Offset;
}

// Every patch must land inside the live database, which is ImageLength + ZeroAreaSize bytes of one HOB.
static BOOLEAN PatchesFit(const UINT8 *Patches, UINTN PatchBytes, UINTN TargetSize) {
  // PatchBytes must be a whole number of patches, or the last load would read past the list; the
  // callers check that beforehand. An empty list fits any target.
  for (UINTN Offset = 0; Offset < PatchBytes; Offset += sizeof(BYTE_PATCH)) {
    if (BYTE_PATCH_OFFSET(LoadUnaligned32(Patches + Offset)) >= TargetSize) {
      return FALSE;
    }
  }
  return TRUE;
}

// Each patch packs a byte offset from the start of Target and the one byte to store there. Nothing
// is checked here, so PatchesFit must have accepted the same list against the size of the same
// target.
static VOID ApplyPatches(UINT8 *Target, const UINT8 *Patches, UINTN PatchBytes) {
  for (UINTN Offset = 0; Offset < PatchBytes; Offset += sizeof(BYTE_PATCH)) {
    BYTE_PATCH Patch = LoadUnaligned32(Patches + Offset);
    Target[BYTE_PATCH_OFFSET(Patch)] = BYTE_PATCH_VALUE(Patch);
  }
}

static VOID EFIAPI SelectSku(UINTN SkuId) {
  UINT64 Sku = (UINT64)SkuId;
  DEBUG((DEBUG_LEVEL_INFO, "TokenVault - SkuId 0x%lx is to be set.\n", Sku));
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  if (Database->CurrentSkuId == Sku) {
    DEBUG((DEBUG_LEVEL_INFO, "TokenVault - SkuId is same to current system Sku.\n"));
    return;
  }
  if (Database->CurrentSkuId != 0) {
    DEBUG((DEBUG_LEVEL_ERROR, "TokenVault - The SKU Id could be changed only once."));
    DEBUG((DEBUG_LEVEL_ERROR,
           "TokenVault - The SKU Id was set to 0x%lx already, it could not be set to 0x%lx any more.",
           Database->CurrentSkuId, Sku));
    ASSERT_CONSTANT_FALSE();
    return;
  }

  const UINT8 *SkuIdList = (const UINT8 *)Database + Database->SkuIdListOffset;
  UINT64 SkuCount = LoadUnaligned64(SkuIdList);
  BOOLEAN Listed = FALSE;
  for (UINT64 Index = 1; Index <= SkuCount && !Listed; Index++) {
    Listed = LoadUnaligned64(SkuIdList + Index * sizeof(UINT64)) == Sku;
  }
  if (!Listed) {
    DEBUG((DEBUG_LEVEL_ERROR, "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\n"));
    return;
  }
  DEBUG((DEBUG_LEVEL_INFO, "TokenVault - SkuId is found in SkuId table.\n"));

  const UINT8 *Image = (const UINT8 *)LocateFullImage();
  UINTN AllSkuImageLength = Database->AllSkuImageLength;
  UINTN Offset = ALIGN_VALUE((UINTN)Database->ImageLength, 8);
  while (Offset < AllSkuImageLength) {
    ASSERT(SkuRecordCanBeWalked(Image, Offset, AllSkuImageLength));
    if (!SkuRecordCanBeWalked(Image, Offset, AllSkuImageLength)) {
      return;
    }
    const UINT8 *Record = Image + Offset;
    UINTN RecordLength = LoadUnaligned32(Record + OFFSET_OF(SKU_DELTA_HEADER, RecordLength));
    if (LoadUnaligned64(Record + OFFSET_OF(SKU_DELTA_HEADER, SkuId)) == Sku &&
        LoadUnaligned64(Record + OFFSET_OF(SKU_DELTA_HEADER, SecondaryId)) == 0) {
      ASSERT(SkuRecordIsSound(Image, Offset, AllSkuImageLength));
      if (!SkuRecordIsSound(Image, Offset, AllSkuImageLength)) {
        return;
      }
      const UINT8 *Patches = Record + SKU_DELTA_HEADER_SIZE;
      UINTN PatchBytes = RecordLength - SKU_DELTA_HEADER_SIZE;
      UINTN LiveDatabaseSize = (UINTN)Database->ImageLength + Database->ZeroAreaSize;
      // Checked as a whole first: a record is applied completely or not at all.
      ASSERT(PatchesFit(Patches, PatchBytes, LiveDatabaseSize));
      if (!PatchesFit(Patches, PatchBytes, LiveDatabaseSize)) {
        return;
      }
      ApplyPatches((UINT8 *)Database, Patches, PatchBytes);
      Database->CurrentSkuId = Sku;
      DEBUG((DEBUG_LEVEL_INFO, "TokenVault - Set current SKU Id to 0x%lx.\n", Sku));
      return;
    }
    Offset = ALIGN_VALUE(Offset + RecordLength, 8);
  }
  DEBUG((DEBUG_LEVEL_ERROR, "TokenVault - Invalid input SkuId, the default SKU Id will be still used.\n"));
}

static EFI_STATUS EFIAPI EndOfPeiDatabaseHandoff(const EFI_PEI_SERVICES **PeiServices,
                                                 EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  ASSERT_EFI_ERROR(Status);
  // On resume the next phase restores its own state and needs no defaults.
  if (BootMode == BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }
  PCD_TOKEN_DATABASE *Database = LocateTokenDatabase();
  // A chosen SKU has already been patched into the live HOB, so its values travel on without the
  // raw image.
  if (Database->CurrentSkuId != 0) {
    return EFI_SUCCESS;
  }
  // Without a SKU choice the next phase gets the image as shipped, delta records included, to choose itself.
  VOID *Image = LocateFullImage();
  // This HOB has the same GUID as the live database. New HOBs go to the end of the list and
  // LocateTokenDatabase takes the first match, so lookups in PEI still find the live copy.
  HobBuildGuidData(&mTokenDatabaseHobGuid, Image, Database->AllSkuImageLength);
  return EFI_SUCCESS;
}

// A block is used only when its header, its whole key list and its whole payload of patches lie inside the
// token's buffer.
static BOOLEAN DefaultStoreBlockIsSound(const UINT8 *Buffer, UINTN BufferSize, UINTN BlockOffset) {
  // The offset is compared before the subtraction, which would otherwise wrap for a block starting
  // beyond the buffer.
  if (BlockOffset > BufferSize || BufferSize - BlockOffset < sizeof(DEFAULT_STORE_BLOCK)) {
    return FALSE;
  }
  UINTN BlockLength = LoadUnaligned32(Buffer + BlockOffset + OFFSET_OF(DEFAULT_STORE_BLOCK, BlockLength));
  UINTN KeyListLength = LoadUnaligned32(Buffer + BlockOffset + OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength));
  // KeyListLength counts from its own field, so its four bytes are part of it and the list ends at
  // the field's offset plus the length.
  UINTN KeyListEnd = OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength) + KeyListLength;
  // KeyListLength is compared with BlockLength as well as KeyListEnd, so a huge length whose sum
  // wraps in a 32-bit UINTN is still refused.
  return BlockLength >= sizeof(DEFAULT_STORE_BLOCK) && BlockLength <= BufferSize - BlockOffset &&
         KeyListLength >= sizeof(UINT32) && KeyListLength <= BlockLength &&
         (KeyListLength - sizeof(UINT32)) % sizeof(DEFAULT_STORE_KEY) == 0 && KeyListEnd <= BlockLength;
}

// One block can serve several pairs of SKU and default store, and a pair matches only when both
// ids agree. The block must have passed DefaultStoreBlockIsSound, as the loop trusts its key list
// length.
static BOOLEAN BlockHasKey(const UINT8 *Block, UINT64 SkuId, UINT16 DefaultStoreId) {
  UINTN KeyListLength = LoadUnaligned32(Block + OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength));
  for (UINTN Key = sizeof(DEFAULT_STORE_BLOCK); Key < OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength) + KeyListLength;
       Key += sizeof(DEFAULT_STORE_KEY)) {
    if (LoadUnaligned64(Block + Key + OFFSET_OF(DEFAULT_STORE_KEY, SkuId)) == SkuId &&
        LoadUnaligned16(Block + Key + OFFSET_OF(DEFAULT_STORE_KEY, DefaultStoreId)) == DefaultStoreId) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first block holds a complete variable store and later ones hold byte patches against it. The
// store is copied into a HOB, and if the first block does not list the wanted pair, the first
// later block that does is applied to the copy. The token's own buffer is never changed.
static VOID PublishDefaultStore(UINT64 SkuId, UINT16 DefaultStoreId) {
  const UINT8 *Buffer = (const UINT8 *)ReadPointerInSpace(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_BUFFER);
  UINTN BufferSize = ReadSizeInSpace(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_BUFFER);
  UINTN UsedLength = LoadUnaligned32(Buffer + OFFSET_OF(DEFAULT_STORE_BUFFER, UsedLength));

  UINTN FirstBlock = sizeof(DEFAULT_STORE_BUFFER);
  ASSERT(DefaultStoreBlockIsSound(Buffer, BufferSize, FirstBlock));
  if (!DefaultStoreBlockIsSound(Buffer, BufferSize, FirstBlock)) {
    return;
  }
  const UINT8 *Block = Buffer + FirstBlock;
  UINTN StoreOffset = FirstBlock + OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength) +
                      LoadUnaligned32(Block + OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength));
  // The soundness check put the end of the key list inside the block and the block inside the
  // buffer, so this subtraction cannot wrap.
  ASSERT(BufferSize - StoreOffset >= sizeof(VARIABLE_STORE_PREFIX));
  if (BufferSize - StoreOffset < sizeof(VARIABLE_STORE_PREFIX)) {
    return;
  }
  const UINT8 *Store = Buffer + StoreOffset;
  UINTN StoreSize = LoadUnaligned32(Store + OFFSET_OF(VARIABLE_STORE_PREFIX, StoreSize));
  ASSERT(StoreSize <= BufferSize - StoreOffset);
  if (StoreSize > BufferSize - StoreOffset) {
    return;
  }

  // The HOB is named by the GUID in the store's own header. It is copied to a local first because
  // the store may lie at any byte offset.
  EFI_GUID StoreGuid;
  MemCopy(&StoreGuid, Store + OFFSET_OF(VARIABLE_STORE_PREFIX, StoreGuid), sizeof(StoreGuid));
  UINT8 *VarStoreHobData = (UINT8 *)HobBuildGuid(&StoreGuid, StoreSize);
  ASSERT(VarStoreHobData != ((void *) 0));
  if (VarStoreHobData == nullptr) {
    return;
  }
  // From here on the unpatched store is published, and it stays so on every later return that
  // applies no patches.
  MemCopy(VarStoreHobData, Store, StoreSize);
  if (BlockHasKey(Block, SkuId, DefaultStoreId)) {
    return;
  }

  UINTN BlockOffset = ALIGN_VALUE(FirstBlock + LoadUnaligned32(Block + OFFSET_OF(DEFAULT_STORE_BLOCK, BlockLength)), 8);
  while (BlockOffset < UsedLength) {
    // Only the length word is required at this point, since an end mark need not be followed by
    // room for a whole block.
    ASSERT(BlockOffset <= BufferSize - sizeof(UINT32));
    if (BlockOffset > BufferSize - sizeof(UINT32)) {
      return;
    }
    UINTN BlockLength = LoadUnaligned32(Buffer + BlockOffset + OFFSET_OF(DEFAULT_STORE_BLOCK, BlockLength));
    if (BlockLength == DEFAULT_STORE_BLOCK_END) {
      return;
    }
    ASSERT(DefaultStoreBlockIsSound(Buffer, BufferSize, BlockOffset));
    if (!DefaultStoreBlockIsSound(Buffer, BufferSize, BlockOffset)) {
      return;
    }
    Block = Buffer + BlockOffset;
    if (BlockHasKey(Block, SkuId, DefaultStoreId)) {
      UINTN PayloadStart = OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength) +
                           LoadUnaligned32(Block + OFFSET_OF(DEFAULT_STORE_BLOCK, KeyListLength));
      // Soundness guarantees that PayloadStart is at most BlockLength. Equal values give an empty
      // patch list, which leaves the store as it is.
      UINTN PatchBytes = BlockLength - PayloadStart;
      // A block is applied whole or not at all, and never past the end of the published store.
      ASSERT(PatchBytes % sizeof(BYTE_PATCH) == 0 && PatchesFit(Block + PayloadStart, PatchBytes, StoreSize));
      // The offsets count from the start of the store, so the limit is StoreSize and not the size
      // of the token's buffer.
      if (PatchBytes % sizeof(BYTE_PATCH) != 0 || !PatchesFit(Block + PayloadStart, PatchBytes, StoreSize)) {
        return;
      }
      ApplyPatches(VarStoreHobData, Block + PayloadStart, PatchBytes);
      return;
    }
    // A sound block is at least as long as its header, so the walk always moves forward.
    BlockOffset = ALIGN_VALUE(BlockOffset + BlockLength, 8);
  }
}

// Runs on the first write of the default-store token through its space, then withdraws itself.
static VOID EFIAPI ApplyDefaultStore(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                     UINTN TokenDataSize) {
  (VOID) CallBackGuid;
  (VOID) CallBackToken;
  // A write of fewer than two bytes carries no UINT16 to read: it is refused after the callbacks, and the routine
  // waits for a write that does. Any wider write runs it, whatever becomes of the write itself.
  if (TokenDataSize < sizeof(UINT16)) {
    return;
  }
  UINT16 DefaultStoreId = LoadUnaligned16(TokenData);
  UINT64 SkuId = LocateTokenDatabase()->CurrentSkuId;
  if (ReadSizeInSpace(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_BUFFER) > sizeof(DEFAULT_STORE_BUFFER)) {
    PublishDefaultStore(SkuId, DefaultStoreId);
  }
  EFI_STATUS Status = CancelSetCallback(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_ID, ApplyDefaultStore);
  ASSERT_EFI_ERROR(Status);
}

extern "C" EFI_STATUS EFIAPI TokenVaultEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES **PeiServices) {
  ASSERT(FileHandle != ((void *) 0));
  VOID *PeiPcdDbBinary = nullptr;
  EFI_STATUS Status = PeiFindSectionData(EFI_SECTION_RAW, FileHandle, &PeiPcdDbBinary);
  ASSERT_EFI_ERROR(Status);
  const PCD_TOKEN_DATABASE *Image = (const PCD_TOKEN_DATABASE *)PeiPcdDbBinary;
  if (!GuidIsEqual(&Image->SignatureGuid, &mTokenDatabaseSignatureGuid) ||
      Image->FormatVersion != TOKEN_DATABASE_FORMAT_VERSION) {
    ASSERT_CONSTANT_FALSE();
  }
  ASSERT(PeiPcdDbBinary != ((void *) 0));

  // The live database: the default image followed by its zero area, in a HOB that later phases inherit. The two
  // lengths are added in 64 bits: in a 32-bit UINTN they could wrap to a small HOB that the copy then overruns,
  // where their true sum meets the HOB builder's limit.
  UINT64 FullLength = (UINT64)Image->ImageLength + Image->ZeroAreaSize;
  UINTN DatabaseLength = FullLength > MAX_UINTN ? MAX_UINTN : (UINTN)FullLength;
  UINT8 *Database = (UINT8 *)HobBuildGuid(&mTokenDatabaseHobGuid, DatabaseLength);
  if (DatabaseLength != 0) {
    MemZero(Database, DatabaseLength);
  }
  MemCopy(Database, PeiPcdDbBinary, Image->ImageLength);

  UINTN TableLength = (UINTN)((const PCD_TOKEN_DATABASE *)Database)->LocalTokenCount * SET_CALLBACK_ENTRY_SIZE;
  VOID *CallbackTable = HobBuildGuid(&mTokenVaultFileGuid, TableLength);
  if (TableLength != 0) {
    MemZero(CallbackTable, TableLength);
  }

  Status = PeiInstallPpi(mPcdPpiList);
  ASSERT_EFI_ERROR(Status);
  Status = PeiInstallPpi(mPcdInfoPpiList);
  ASSERT_EFI_ERROR(Status);
  Status = (*PeiServices)->NotifyPpi(PeiServices, mEndOfPeiNotifyList);
  ASSERT_EFI_ERROR(Status);
  Status = RegisterSetCallback(&mCoreTokenSpaceGuid, TOKEN_DEFAULT_STORE_ID, ApplyDefaultStore);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
