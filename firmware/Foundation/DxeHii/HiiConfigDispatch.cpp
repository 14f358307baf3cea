// ExtractConfig and RouteConfig of the routing protocol: each <ConfigRequest> of a multi-request goes to the
// configuration access of the handle whose device path its PATH names.
#include <Foundation/HiiCore.h>

// One <ConfigRequest> (or <ConfigResp>) of a multi-string: from its GUID= to the next "&GUID=" or the end.
typedef struct {
  UINTN Start;
  UINTN Length;
} SEGMENT;

static BOOLEAN FieldAt(const CHAR16 *Text, UINTN Length, UINTN At, const CHAR16 *Field) {
  for (; *Field != 0; Field++, At++) {
    if (At >= Length || Text[At] != *Field) {
      return FALSE;
    }
  }
  return TRUE;
}

static UINTN HexRunAt(const CHAR16 *Text, UINTN Length, UINTN At) {
  UINTN Count = 0;
  while (At + Count < Length && DxeHiiHexDigit(Text[At + Count]) >= 0) {
    Count++;
  }
  return Count;
}

// The segment that starts at Start; FALSE once the text is used up.
static BOOLEAN NextSegment(const CHAR16 *Text, UINTN TextLength, UINTN Start, SEGMENT *Segment) {
  if (Start > TextLength) {
    return FALSE;
  }
  UINTN End = Start;
  while (End < TextLength && !FieldAt(Text, TextLength, End, u"&GUID=")) {
    End++;
  }
  Segment->Start = Start;
  Segment->Length = End - Start;
  return TRUE;
}

// Where the PATH digits of the segment's header lie; FALSE when the header is not GUID=&NAME=&PATH=.
static BOOLEAN HeaderPath(const CHAR16 *Segment, UINTN Length, UINTN *PathAt, UINTN *PathDigits) {
  UINTN At = 0;
  if (!FieldAt(Segment, Length, At, u"GUID=")) {
    return FALSE;
  }
  At += 5;
  if (HexRunAt(Segment, Length, At) != 32) {
    return FALSE;
  }
  At += 32;
  if (!FieldAt(Segment, Length, At, u"&NAME=")) {
    return FALSE;
  }
  At += 6;
  UINTN Name = HexRunAt(Segment, Length, At);
  if (Name % 4 != 0) {
    return FALSE;
  }
  At += Name;
  if (!FieldAt(Segment, Length, At, u"&PATH=")) {
    return FALSE;
  }
  At += 6;
  UINTN Path = HexRunAt(Segment, Length, At);
  if (Path == 0 || Path % 2 != 0) {
    return FALSE;
  }
  if (At + Path != Length && Segment[At + Path] != u'&') {
    return FALSE;
  }
  *PathAt = At;
  *PathDigits = Path;
  return TRUE;
}

// The driver a segment's PATH names. A malformed header stops at the '&' before it (or the start); one naming
// no driver at its 'G'.
static EFI_STATUS SegmentDriver(DXE_HII_INSTANCE *Instance, const CHAR16 *Text, const SEGMENT *Segment,
                                EFI_HII_CONFIG_ACCESS_PROTOCOL **Access, EFI_STRING *Progress) {
  const CHAR16 *Start = Text + Segment->Start;
  UINTN PathAt;
  UINTN PathDigits;
  if (!HeaderPath(Start, Segment->Length, &PathAt, &PathDigits)) {
    *Progress = (EFI_STRING)(Text + (Segment->Start == 0 ? 0 : Segment->Start - 1));
    return EFI_INVALID_PARAMETER;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, PathDigits / 2, &Block))) {
    *Progress = (EFI_STRING)Start;
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Path = (UINT8 *)Block;
  for (UINTN Index = 0; Index < PathDigits / 2; Index++) {
    Path[Index] =
        (UINT8)(DxeHiiHexDigit(Start[PathAt + 2 * Index]) << 4 | DxeHiiHexDigit(Start[PathAt + 2 * Index + 1]));
  }
  *Access = Instance->Binding.ConfigAccessByPath(Instance->Binding.Context, (const EFI_DEVICE_PATH_PROTOCOL *)Path,
                                                 PathDigits / 2);
  DxeHiiFree(Instance, Block);
  if (*Access == nullptr) {
    *Progress = (EFI_STRING)Start;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// The driver sees its own <ConfigRequest> alone, as a string of its own.
static EFI_STATUS CopySegment(DXE_HII_INSTANCE *Instance, const CHAR16 *Text, const SEGMENT *Segment, CHAR16 **Copy) {
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, (Segment->Length + 1) * sizeof(CHAR16), &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Copy = (CHAR16 *)Block;
  FoundationCopy(*Copy, Text + Segment->Start, Segment->Length * sizeof(CHAR16));
  (*Copy)[Segment->Length] = 0;
  return EFI_SUCCESS;
}

// Where a driver's Progress into the copy it was handed falls in the caller's string.
static EFI_STRING MapProgress(const CHAR16 *Text, const SEGMENT *Segment, const CHAR16 *Copy,
                              const CHAR16 *DriverProgress) {
  if (DriverProgress >= Copy && DriverProgress <= Copy + Segment->Length) {
    return (EFI_STRING)(Text + Segment->Start + (UINTN)(DriverProgress - Copy));
  }
  return (EFI_STRING)(Text + Segment->Start);
}

// Appends a driver's answer, '&'-separated behind what is there, to the core's own growing copy.
static EFI_STATUS Append(DXE_HII_INSTANCE *Instance, CHAR16 **Combined, UINTN *Length, const CHAR16 *Answer) {
  UINTN AnswerLength = FoundationTextLength(Answer);
  UINTN Separator = *Length > 0 ? 1 : 0;
  VOID *Block = nullptr;
  if (EFI_ERROR(DxeHiiAllocate(Instance, (*Length + Separator + AnswerLength + 1) * sizeof(CHAR16), &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Grown = (CHAR16 *)Block;
  FoundationCopy(Grown, *Combined, *Length * sizeof(CHAR16));
  if (Separator != 0) {
    Grown[*Length] = u'&';
  }
  FoundationCopy(Grown + *Length + Separator, Answer, AnswerLength * sizeof(CHAR16));
  *Length += Separator + AnswerLength;
  Grown[*Length] = 0;
  DxeHiiFree(Instance, *Combined);
  *Combined = Grown;
  return EFI_SUCCESS;
}

EFI_STATUS DxeHiiExtractConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Request, EFI_STRING *Progress,
                               EFI_STRING *Results, const VOID *Caller) {
  *Progress = (EFI_STRING)Request;
  *Results = nullptr;
  if (Request == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN TextLength = FoundationTextLength(Request);
  CHAR16 *Combined = nullptr;
  UINTN CombinedLength = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  SEGMENT Segment;
  for (UINTN Start = 0; NextSegment(Request, TextLength, Start, &Segment); Start = Segment.Start + Segment.Length + 1) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
    Status = SegmentDriver(Instance, Request, &Segment, &Access, Progress);
    CHAR16 *Copy = nullptr;
    if (!EFI_ERROR(Status)) {
      Status = CopySegment(Instance, Request, &Segment, &Copy);
      *Progress = (EFI_STRING)(Request + Segment.Start);
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    EFI_STRING DriverProgress = nullptr;
    EFI_STRING DriverResults = nullptr;
    Status = Access->ExtractConfig(Access, Copy, &DriverProgress, &DriverResults);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Request, &Segment, Copy, DriverProgress);
    } else if (DriverResults == nullptr) {
      Status = EFI_DEVICE_ERROR;
    } else {
      Status = Append(Instance, &Combined, &CombinedLength, DriverResults);
      // The driver's answer was pool handed to this caller: it goes back under the same name.
      Instance->Binding.FreePool(Instance->Binding.Context, DriverResults, Caller);
    }
    DxeHiiFree(Instance, Copy);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (!EFI_ERROR(Status)) {
    VOID *Buffer = nullptr;
    UINTN Bytes = (CombinedLength + 1) * sizeof(CHAR16);
    if (EFI_ERROR(Instance->Binding.AllocatePool(Instance->Binding.Context, Bytes, &Buffer, Caller)) ||
        Buffer == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      FoundationCopy(Buffer, Combined, CombinedLength * sizeof(CHAR16));
      ((CHAR16 *)Buffer)[CombinedLength] = 0;
      *Results = (EFI_STRING)Buffer;
      *Progress = (EFI_STRING)(Request + TextLength);
    }
  }
  DxeHiiFree(Instance, Combined);
  return Status;
}

EFI_STATUS DxeHiiRouteConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Configuration, EFI_STRING *Progress) {
  *Progress = (EFI_STRING)Configuration;
  if (Configuration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN TextLength = FoundationTextLength(Configuration);
  SEGMENT Segment;
  for (UINTN Start = 0; NextSegment(Configuration, TextLength, Start, &Segment);
       Start = Segment.Start + Segment.Length + 1) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
    EFI_STATUS Status = SegmentDriver(Instance, Configuration, &Segment, &Access, Progress);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    CHAR16 *Copy = nullptr;
    if (EFI_ERROR(CopySegment(Instance, Configuration, &Segment, &Copy))) {
      *Progress = (EFI_STRING)(Configuration + Segment.Start);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STRING DriverProgress = nullptr;
    Status = Access->RouteConfig(Access, Copy, &DriverProgress);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Configuration, &Segment, Copy, DriverProgress);
    }
    DxeHiiFree(Instance, Copy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  *Progress = (EFI_STRING)(Configuration + TextLength);
  return EFI_SUCCESS;
}
