// TokenVault's internal seam: the database lookups and workers that every interface routine ends in.
#pragma once

#include <Base.h>
#include <Guid/TokenDatabase.h>
#include <Library/DebugLib.h>
#include <Ppi/PcdAccess.h>

// Local numbers are 1-based: 0 wraps round to the largest value and so fails the same range check as a number
// past the end. The texts are the ones reported for the range checks of the read, size, write and callback paths.
#define TOKEN_RANGE_TEXT "TokenNumber + 1 < (LocalTokenCount + 1)"
#define PLAIN_TOKEN_RANGE_TEXT "TokenNumber + 1 < (PeiNexTokenNumber + 1)"
#define SPACE_TOKEN_RANGE_TEXT "(TokenNumber + 1) < (LocalTokenCount + 1)"
#define ASSERT_TOKEN_NUMBER(TokenNumber, Count, Text) ASSERT_TEXT((UINTN)(TokenNumber)-1 < (UINTN)(Count), Text)

#define ASSERT_CONSTANT_FALSE() ASSERT_TEXT(FALSE, "((BOOLEAN)(0==1))")
#define POINTER_DATUM_TEXT \
  "(LocalTokenNumber & ((0x0U << 24) | (0x1U << 24) | (0x2U << 24) | (0x4U << 24) | (0x8U << 24))) == (0x0U << 24)"

#define SET_CALLBACK_SLOTS 8
// Eight routine addresses per local token: 32 bytes in this 32-bit module, and slots that stay inside their
// token's entry in a 64-bit build of it.
#define SET_CALLBACK_ENTRY_SIZE (SET_CALLBACK_SLOTS * sizeof(UINTN))

extern const EFI_GUID mTokenDatabaseHobGuid;
extern const EFI_GUID mTokenVaultFileGuid;
extern const EFI_GUID mCoreTokenSpaceGuid;

// The installed interface tables.
extern const PCD_ACCESS_PPI mPcdAccessPpi;
extern const EFI_PEI_PCD_PPI mPeiPcdPpi;
extern const PCD_INFO_ACCESS_PPI mPcdInfoAccessPpi;
extern const EFI_GET_PCD_INFO_PPI mGetPcdInfoPpi;

PCD_TOKEN_DATABASE *LocateTokenDatabase(VOID);
VOID *LocateFullImage(VOID);

// Views of the live database; nothing is kept between calls.
UINT32 *TokenWordTable(const PCD_TOKEN_DATABASE *Database);
UINT8 *StringPool(const PCD_TOKEN_DATABASE *Database);
UINTN PlainTokenCount(const PCD_TOKEN_DATABASE *Database);

UINTN SizePairIndex(UINTN TokenIndex, const PCD_TOKEN_DATABASE *Database);
UINTN PeiPcdGetSize(UINTN TokenNumber);
UINTN ReadPointerSizes(UINTN TokenIndex, UINTN *MaxSize);
VOID *ReadTokenValue(UINTN TokenNumber, UINTN GetSize);
VOID *ReadTokenValueInSpace(const EFI_GUID *Guid, UINTN SpaceTokenNumber, UINTN GetSize);

BOOLEAN UpdatePointerSize(UINTN TokenIndex, UINTN *CurrentSize);
EFI_STATUS WriteTokenValue(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN PtrType);
EFI_STATUS WriteTokenValueInSpace(const EFI_GUID *Guid, UINTN SpaceTokenNumber, VOID *Data, UINTN *Size,
                                  BOOLEAN PtrType);

UINTN GuidTokenToLocal(const EFI_GUID *Guid, UINTN SpaceTokenNumber);
EFI_STATUS NextTokenWorker(const EFI_GUID *Guid, UINTN *TokenNumber);
EFI_STATUS NextTokenSpaceWorker(const EFI_GUID **Guid);

EFI_STATUS UpdateSetCallbackSlot(UINTN TokenNumber, const EFI_GUID *Guid, EFI_PEI_PCD_PPI_CALLBACK Callback,
                                 BOOLEAN Register);
VOID FireSetCallbacks(UINTN SpaceTokenNumber, const EFI_GUID *Guid, UINTN LocalNumber, VOID *Data, UINTN Size);

EFI_PCD_TYPE DatumToPcdType(UINT32 LocalTokenNumber);
CHAR8 *ComposeTokenName(BOOLEAN SpaceOnly, const PCD_TOKEN_DATABASE *Database, UINTN LocalNumber);
EFI_STATUS FillPcdInfo(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);

// Interface routines that the workers call back into.
UINT64 EFIAPI ReadUint64InSpace(const EFI_GUID *Guid, UINTN TokenNumber);
UINTN EFIAPI ReadSizeInSpace(const EFI_GUID *Guid, UINTN TokenNumber);
VOID *EFIAPI ReadPointerInSpace(const EFI_GUID *Guid, UINTN TokenNumber);
EFI_STATUS EFIAPI CancelSetCallback(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PEI_PCD_PPI_CALLBACK Callback);
