// EFI_LOAD_OPTION decoded from a variable's bytes, which may hold anything: every field is bounded by the size.
#include <Library/BootOptionLib.h>

static UINT16 Load16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

EFI_STATUS LoadOptionParse(const VOID *Data, UINTN Size, LOAD_OPTION *Option) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  if (Bytes == nullptr || Option == nullptr || Size < LOAD_OPTION_HEADER_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Attributes = (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
  UINT16 PathListLength = Load16(Bytes + 4);
  // The description: whole CHAR16 characters up to the first NUL, all inside the data.
  UINTN At = LOAD_OPTION_HEADER_BYTES;
  UINTN Characters = 0;
  for (;;) {
    if (Size - At < sizeof(CHAR16)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT16 Character = Load16(Bytes + At);
    At += sizeof(CHAR16);
    if (Character == 0) {
      break;
    }
    Characters++;
  }
  if (PathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size - At < PathListLength) {
    return EFI_INVALID_PARAMETER;
  }
  // The first path: whole nodes, none shorter than its header, up to an end node, inside the list.
  UINTN Node = 0;
  for (;;) {
    if (PathListLength - Node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8 *Header = Bytes + At + Node;
    UINT16 Length = Load16(Header + 2);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || PathListLength - Node < Length) {
      return EFI_INVALID_PARAMETER;
    }
    Node += Length;
    if (Header[0] == END_DEVICE_PATH_TYPE) {
      break;
    }
  }
  Option->Attributes = Attributes;
  Option->Description = (const CHAR16 *)(const VOID *)(Bytes + LOAD_OPTION_HEADER_BYTES);
  Option->DescriptionLength = Characters;
  Option->FilePath = (const EFI_DEVICE_PATH_PROTOCOL *)(const VOID *)(Bytes + At);
  Option->FilePathListLength = PathListLength;
  Option->OptionalData = Bytes + At + PathListLength;
  Option->OptionalDataSize = Size - At - PathListLength;
  return EFI_SUCCESS;
}

VOID LoadOptionName(UINT16 Number, CHAR16 Name[9]) {
  static const CHAR8 Digits[] = "0123456789ABCDEF";
  Name[0] = u'B';
  Name[1] = u'o';
  Name[2] = u'o';
  Name[3] = u't';
  for (UINTN Index = 0; Index < 4; Index++) {
    Name[4 + Index] = (CHAR16)Digits[(Number >> (12 - 4 * Index)) & 0xF];
  }
  Name[8] = 0;
}
