// Binding of PCD_ACCESS_PPI for modules that use the configuration database: located afresh before every access.
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>

// Gives typed access to configuration values by token number. Each accessor calls PcdAccessPpi,
// which looks the PPI up by this GUID, and forwards its arguments to the matching PPI function,
// returning that result unchanged. The PPI must be installed before the first access, because the
// accessors call through the located pointer at once.
static const EFI_GUID mPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;

// Never cached: the database module keeps no state of its own, and neither does its binding.
const PCD_ACCESS_PPI *PcdAccessPpi(VOID) {
  const EFI_PEI_SERVICES **PeiServices = PeiServicesFromIdt();
  VOID *Ppi = nullptr;
  // Instance 0 asks for the first PPI installed under the GUID; its descriptor is not needed,
  // hence the null argument.
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mPcdAccessPpiGuid, 0, nullptr, &Ppi);
  ASSERT_EFI_ERROR(Status);
  return (const PCD_ACCESS_PPI *)Ppi;
}

UINT8 PcdReadUint8(UINTN TokenNumber) { return PcdAccessPpi()->ReadUint8(TokenNumber); }

UINT16 PcdReadUint16(UINTN TokenNumber) { return PcdAccessPpi()->ReadUint16(TokenNumber); }

UINT32 PcdReadUint32(UINTN TokenNumber) { return PcdAccessPpi()->ReadUint32(TokenNumber); }

UINT64 PcdReadUint64(UINTN TokenNumber) { return PcdAccessPpi()->ReadUint64(TokenNumber); }

VOID *PcdReadPointer(UINTN TokenNumber) { return PcdAccessPpi()->ReadPointer(TokenNumber); }

BOOLEAN PcdReadBoolean(UINTN TokenNumber) { return PcdAccessPpi()->ReadBoolean(TokenNumber); }

UINTN PcdReadSize(UINTN TokenNumber) { return PcdAccessPpi()->ReadSize(TokenNumber); }

EFI_STATUS PcdWriteUint8(UINTN TokenNumber, UINT8 Value) { return PcdAccessPpi()->WriteUint8(TokenNumber, Value); }

EFI_STATUS PcdWriteUint16(UINTN TokenNumber, UINT16 Value) { return PcdAccessPpi()->WriteUint16(TokenNumber, Value); }

EFI_STATUS PcdWriteUint32(UINTN TokenNumber, UINT32 Value) { return PcdAccessPpi()->WriteUint32(TokenNumber, Value); }

EFI_STATUS PcdWriteUint64(UINTN TokenNumber, UINT64 Value) { return PcdAccessPpi()->WriteUint64(TokenNumber, Value); }

// The size travels by address, so the PPI can change the caller's variable; do not assume it still
// holds the old value after the call.
EFI_STATUS PcdWritePointer(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  return PcdAccessPpi()->WritePointer(TokenNumber, SizeOfBuffer, Buffer);
}

EFI_STATUS PcdWriteBoolean(UINTN TokenNumber, BOOLEAN Value) {
  return PcdAccessPpi()->WriteBoolean(TokenNumber, Value);
}
