// BlockToConfig and ConfigToBlock: the configuration-string syntax (ConfigHdr, OFFSET, WIDTH, VALUE) over blocks.
#include <Foundation/HiiCore.h>

// The largest block a UINTN size can describe.
#define LARGEST_BLOCK ((UINT64)MAX_UINTN)

INTN DxeHiiHexDigit(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') {
    return Character - u'0';
  }
  if (Character >= u'a' && Character <= u'f') {
    return Character - u'a' + 10;
  }
  if (Character >= u'A' && Character <= u'F') {
    return Character - u'A' + 10;
  }
  return -1;
}

UINTN DxeHiiHexRun(const CHAR16 *Text) {
  UINTN Count = 0;
  while (DxeHiiHexDigit(Text[Count]) >= 0) {
    Count++;
  }
  return Count;
}

static CHAR16 LowerHex(UINT32 Value) { return (CHAR16)(Value < 10 ? u'0' + Value : u'a' + Value - 10); }

// Moves *At past the literal when the text starts with it.
static BOOLEAN Take(const CHAR16 **At, const CHAR16 *Literal) {
  const CHAR16 *Cursor = *At;
  for (; *Literal != 0; Literal++, Cursor++) {
    if (*Cursor != *Literal) {
      return FALSE;
    }
  }
  *At = Cursor;
  return TRUE;
}

// A hex number of at least one digit that fits 64 bits; *At moves past it.
static BOOLEAN HexNumber(const CHAR16 **At, UINT64 *Value) {
  UINT64 Number = 0;
  UINTN Count = 0;
  for (; DxeHiiHexDigit(**At) >= 0; (*At)++, Count++) {
    if (Number >> 60 != 0) {
      return FALSE;
    }
    Number = (Number << 4) | (UINT64)DxeHiiHexDigit(**At);
  }
  *Value = Number;
  return Count > 0;
}

const CHAR16 *DxeHiiParseConfigHeader(const CHAR16 *Text) {
  const CHAR16 *At = Text;
  if (!Take(&At, u"GUID=") || DxeHiiHexRun(At) != 32) {
    return nullptr;
  }
  At += 32;
  if (!Take(&At, u"&NAME=") || DxeHiiHexRun(At) % 4 != 0) {
    return nullptr;
  }
  At += DxeHiiHexRun(At);
  UINTN Path = 0;
  if (!Take(&At, u"&PATH=") || (Path = DxeHiiHexRun(At)) == 0 || Path % 2 != 0) {
    return nullptr;
  }
  return At + Path;
}

// &OFFSET=<n>&WIDTH=<n>, WIDTH not 0; on success *At moves past it.
static BOOLEAN ParseBlockName(const CHAR16 **At, UINT64 *Offset, UINT64 *Width) {
  const CHAR16 *Cursor = *At;
  if (!Take(&Cursor, u"&OFFSET=") || !HexNumber(&Cursor, Offset) || !Take(&Cursor, u"&WIDTH=") ||
      !HexNumber(&Cursor, Width) || *Width == 0) {
    return FALSE;
  }
  *At = Cursor;
  return TRUE;
}

// Characters of a result, counted (Out NULL) or written.
typedef struct {
  CHAR16 *Out;
  UINT64 Length;
} TEXT_SINK;

static VOID Emit(TEXT_SINK *Sink, CHAR16 Character) {
  if (Sink->Out != nullptr) {
    Sink->Out[Sink->Length] = Character;
  }
  Sink->Length++;
}

static VOID EmitRange(TEXT_SINK *Sink, const CHAR16 *From, const CHAR16 *To) {
  for (; From < To; From++) {
    Emit(Sink, *From);
  }
}

static VOID EmitLiteral(TEXT_SINK *Sink, const CHAR16 *Literal) {
  for (; *Literal != 0; Literal++) {
    Emit(Sink, *Literal);
  }
}

static VOID EmitHex(TEXT_SINK *Sink, UINT64 Value) {
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  while (Digits-- > 0) {
    Emit(Sink, LowerHex((UINT32)(Value >> (4 * Digits)) & 0xF));
  }
}

// The field as one number: its last byte is the most significant.
static VOID EmitValue(TEXT_SINK *Sink, const UINT8 *Block, UINT64 Offset, UINT64 Width) {
  EmitLiteral(Sink, u"&VALUE=");
  if (Sink->Out == nullptr) {
    Sink->Length += 2 * Width;
    return;
  }
  for (UINT64 Index = Width; Index-- > 0;) {
    UINT8 Byte = Block[Offset + Index];
    Emit(Sink, LowerHex(Byte >> 4));
    Emit(Sink, LowerHex(Byte & 0xF));
  }
}

// One pass over the request behind its header: checked and counted first, then written the same way.
static EFI_STATUS BuildConfig(const CHAR16 *Request, const CHAR16 *At, const UINT8 *Block, UINTN BlockSize,
                              TEXT_SINK *Sink, const CHAR16 **Stop) {
  EmitRange(Sink, Request, At);
  if (*At == 0) {
    // A header alone asks for the whole block.
    EmitLiteral(Sink, u"&OFFSET=0&WIDTH=");
    EmitHex(Sink, BlockSize);
    EmitValue(Sink, Block, 0, BlockSize);
  }
  while (*At != 0) {
    const CHAR16 *Element = At;
    UINT64 Offset = 0;
    UINT64 Width = 0;
    if (!ParseBlockName(&At, &Offset, &Width)) {
      *Stop = Element;
      return EFI_INVALID_PARAMETER;
    }
    if (Offset > BlockSize || Width > BlockSize - Offset) {
      *Stop = Element;
      return EFI_DEVICE_ERROR;
    }
    EmitRange(Sink, Element, At);
    EmitValue(Sink, Block, Offset, Width);
    if (*At != 0 && *At != u'&') {
      *Stop = At;
      return EFI_INVALID_PARAMETER;
    }
  }
  *Stop = At;
  return EFI_SUCCESS;
}

EFI_STATUS DxeHiiBlockToConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize,
                               EFI_STRING *Config, EFI_STRING *Progress, const VOID *Caller) {
  *Progress = (EFI_STRING)Request;
  if (Request == nullptr || Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_BLOCK_TO_CONFIG, &Status)) {
    return Status;
  }
  const CHAR16 *At = DxeHiiParseConfigHeader(Request);
  if (At == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TEXT_SINK Sink = {nullptr, 0};
  const CHAR16 *Stop = At;
  Status = BuildConfig(Request, At, Block, BlockSize, &Sink, &Stop);
  if (EFI_ERROR(Status)) {
    *Progress = (EFI_STRING)Stop;
    return Status;
  }
  if (Sink.Length >= MAX_UINTN / sizeof(CHAR16)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The caller's pool string, under the caller's name.
  VOID *Buffer = nullptr;
  UINTN Bytes = (UINTN)(Sink.Length + 1) * sizeof(CHAR16);
  if (EFI_ERROR(Instance->Binding.AllocatePool(Instance->Binding.Context, Bytes, &Buffer, Caller)) ||
      Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Sink.Out = (CHAR16 *)Buffer;
  Sink.Length = 0;
  BuildConfig(Request, At, Block, BlockSize, &Sink, &Stop);
  Sink.Out[Sink.Length] = 0;
  *Config = (EFI_STRING)Buffer;
  *Progress = (EFI_STRING)Stop;
  return EFI_SUCCESS;
}

// One pass over a response behind its header: checked with Block NULL, then written. Needed is the end of the
// furthest field, Any whether there was a field at all.
static EFI_STATUS WalkResponse(const CHAR16 *At, UINT8 *Block, UINT64 *Needed, BOOLEAN *Any, const CHAR16 **Stop) {
  *Needed = 0;
  *Any = FALSE;
  while (*At != 0) {
    const CHAR16 *Start = At;
    *Stop = Start;
    UINT64 Offset = 0;
    UINT64 Width = 0;
    if (!ParseBlockName(&At, &Offset, &Width) || !Take(&At, u"&VALUE=")) {
      return EFI_INVALID_PARAMETER;
    }
    const CHAR16 *Value = At;
    UINTN Digits = DxeHiiHexRun(At);
    // Two digits per byte; counted as bytes so that a huge WIDTH cannot wrap the comparison.
    if (Digits == 0 || (Digits + 1) / 2 > Width) {
      return EFI_INVALID_PARAMETER;
    }
    At += Digits;
    if (*At != 0 && *At != u'&') {
      return EFI_INVALID_PARAMETER;
    }
    // A field whose end lies beyond the largest block there can be names no bytes of any block: taken modulo
    // 2^64 it would land before the caller's block.
    if (Offset > LARGEST_BLOCK || Width > LARGEST_BLOCK - Offset) {
      return EFI_INVALID_PARAMETER;
    }
    if (Offset + Width > *Needed) {
      *Needed = Offset + Width;
    }
    *Any = TRUE;
    if (Block == nullptr) {
      continue;
    }
    // Digits fill the field from its least significant (first) byte, read from the right; the rest is zero.
    for (UINT64 Index = 0; Index < Width; Index++) {
      UINT32 Byte = 0;
      UINT64 Low = 2 * Index;
      if (Low < Digits) {
        Byte = (UINT32)DxeHiiHexDigit(Value[Digits - 1 - Low]);
      }
      if (Low + 1 < Digits) {
        Byte |= (UINT32)DxeHiiHexDigit(Value[Digits - 2 - Low]) << 4;
      }
      Block[Offset + Index] = (UINT8)Byte;
    }
  }
  *Stop = At;
  return EFI_SUCCESS;
}

// A ConfigResp is checked whole before the block is touched: on any error nothing is written, and Progress
// names the '&' that begins the first element that could not be taken (the start of the string for the header).
EFI_STATUS DxeHiiConfigToBlock(DXE_HII_INSTANCE *Instance, const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize,
                               EFI_STRING *Progress) {
  *Progress = (EFI_STRING)Response;
  if (Response == nullptr || (Block == nullptr && *BlockSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  if (DxeHiiShouldFail(Instance, DXE_HII_SERVICE_CONFIG_TO_BLOCK, &Status)) {
    return Status;
  }
  const CHAR16 *At = DxeHiiParseConfigHeader(Response);
  if (At == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Needed;
  BOOLEAN Any;
  const CHAR16 *Stop = At;
  Status = WalkResponse(At, nullptr, &Needed, &Any, &Stop);
  if (EFI_ERROR(Status)) {
    *Progress = (EFI_STRING)Stop;
    return Status;
  }
  if (Needed > *BlockSize) {
    *BlockSize = (UINTN)Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  WalkResponse(At, Block, &Needed, &Any, &Stop);
  // On success the size output is the largest index of a modified byte.
  if (Any) {
    *BlockSize = (UINTN)(Needed - 1);
  }
  *Progress = (EFI_STRING)Stop;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigRequest,
                                       const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                       EFI_STRING *Progress) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromRouting(This);
  if (Instance == nullptr || Progress == nullptr || Config == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return DxeHiiBlockToConfig(Instance, ConfigRequest, Block, BlockSize, Config, Progress, __builtin_return_address(0));
}

static EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                       UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromRouting(This);
  if (Instance == nullptr || Progress == nullptr || BlockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return DxeHiiConfigToBlock(Instance, ConfigResp, Block, BlockSize, Progress);
}

static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                       EFI_STRING *Progress, EFI_STRING *Results) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromRouting(This);
  if (Instance == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return DxeHiiExtractConfig(Instance, Request, Progress, Results, __builtin_return_address(0));
}

static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                                     EFI_STRING *Progress) {
  DXE_HII_INSTANCE *Instance = DxeHiiFromRouting(This);
  if (Instance == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return DxeHiiRouteConfig(Instance, Configuration, Progress);
}

static EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *) {
  return DxeHiiUnsupported(DxeHiiFromRouting(This), "ExportConfig");
}

static EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING, const EFI_GUID *,
                                      const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *,
                                      EFI_STRING *) {
  return DxeHiiUnsupported(DxeHiiFromRouting(This), "GetAltConfig");
}

VOID DxeHiiInitRouting(DXE_HII_INSTANCE *Instance) {
  Instance->Routing.ExtractConfig = ExtractConfig;
  Instance->Routing.ExportConfig = ExportConfig;
  Instance->Routing.RouteConfig = RouteConfig;
  Instance->Routing.BlockToConfig = BlockToConfig;
  Instance->Routing.ConfigToBlock = ConfigToBlock;
  Instance->Routing.GetAltConfig = GetAltConfig;
}
