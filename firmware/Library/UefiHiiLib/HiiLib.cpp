// Publishing and withdrawing package lists, the growable IFR opcode buffer, and splicing opcodes into a form.
#include <Guid/IfrLabel.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiHiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiMemoryAllocationLib.h>

// Builds HII package lists for the database and edits forms already registered there. An
// IFR_OP_BUFFER, passed around as an untyped handle, collects opcodes: the append functions get
// their space from OpBufferReserve, which may move the data, so a pointer from one append is good
// only until the next. UpdateFormAtLabel exports a registered list, has SpliceFormPackage put the
// collected opcodes behind a matching label, and sends the rebuilt list back. The buffer given to
// it must therefore begin with the label opcode to look for.
static const EFI_GUID mIfrLabelExtensionGuid = IFR_LABEL_EXTENSION_GUID;

// A package array starts with a 32-bit length that counts these 4 bytes too: a length of 104 means
// 100 bytes of packages.
#define PACKAGE_ARRAY_PREFIX_SIZE 4
// The first word of a package holds the length in its low 24 bits and the type in the top byte:
// 0x02000010 is a package of type 2, 16 bytes long. In memory the type is therefore byte 3, which
// is how UpdateFormAtLabel reads it.
#define PACKAGE_LENGTH_MASK 0x00FFFFFF
#define PACKAGE_TYPE_MASK 0xFF000000

static UINT32 PackageLength(const UINT8 *Package) { return LoadUnaligned32(Package) & PACKAGE_LENGTH_MASK; }

// Copied as bytes because a package can start at an address that is not a multiple of 4.
static VOID StoreUnaligned32Bytes(UINT8 *Buffer, UINT32 Value) { MemCopy(Buffer, &Value, sizeof(Value)); }

// The variable arguments are package arrays and must end with NULL, which is what stops both
// passes. The first pass adds up the sizes, the second copies the packages into one list. NULL
// comes back when there is nothing to publish, when memory runs out or when the database refuses
// the list.
EFI_HII_HANDLE PublishPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  VA_LIST Images;
  UINT32 PackagesLength = 0;
  VA_START(Images, DeviceHandle);
  for (const PACKAGE_ARRAY *Image = VA_ARG(Images, const PACKAGE_ARRAY *); Image != NULL;
       Image = VA_ARG(Images, const PACKAGE_ARRAY *)) {
    PackagesLength += LoadUnaligned32(Image) - PACKAGE_ARRAY_PREFIX_SIZE;
  }
  VA_END(Images);
  if (PackagesLength == 0) {
    return NULL;
  }

  const EFI_HII_PACKAGE_HEADER EndPackage = {sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END};
  // With 100 bytes of packages the list takes 100 + 20 for the list header + 4 for the end package
  // = 124 bytes.
  UINT32 ListLength = PackagesLength + (UINT32)sizeof(EFI_HII_PACKAGE_LIST_HEADER) + (UINT32)sizeof(EndPackage);
  EFI_HII_PACKAGE_LIST_HEADER *List = (EFI_HII_PACKAGE_LIST_HEADER *)PoolAllocZero(ListLength);
  if (List == NULL) {
    return NULL;
  }
  GuidAssign(&List->PackageListGuid, PackageListGuid);
  List->PackageLength = ListLength;

  UINT8 *Position = (UINT8 *)(List + 1);
  // The first pass used up the arguments, so they are started afresh.
  VA_START(Images, DeviceHandle);
  for (const PACKAGE_ARRAY *Image = VA_ARG(Images, const PACKAGE_ARRAY *); Image != NULL;
       Image = VA_ARG(Images, const PACKAGE_ARRAY *)) {
    UINT32 Length = LoadUnaligned32(Image) - PACKAGE_ARRAY_PREFIX_SIZE;
    MemCopy(Position, Image + PACKAGE_ARRAY_PREFIX_SIZE, Length);
    Position += Length;
  }
  VA_END(Images);
  MemCopy(Position, &EndPackage, sizeof(EndPackage));

  EFI_HII_HANDLE HiiHandle = NULL;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, List, DeviceHandle, &HiiHandle);
  if (EFI_ERROR(Status)) {
    HiiHandle = NULL;
  }
  // The database has taken its own copy.
  PoolFree(List);
  return HiiHandle;
}

VOID WithdrawPackageList(EFI_HII_HANDLE HiiHandle) {
  ASSERT_TEXT(HiiHandle != NULL, "HiiHandle != ((void *) 0)");
  EFI_STATUS Status = gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
  ASSERT_EFI_ERROR(Status);
}

// The handle and its data are two pool blocks, so OpBufferFree must release both. If the second
// allocation fails, the first is given back and NULL is returned.
VOID *OpBufferCreate(VOID) {
  IFR_OP_BUFFER *OpCodeBuffer = (IFR_OP_BUFFER *)PoolAlloc(sizeof(IFR_OP_BUFFER));
  if (OpCodeBuffer == NULL) {
    return NULL;
  }
  OpCodeBuffer->Data = (UINT8 *)PoolAlloc(IFR_OP_BUFFER_INITIAL_CAPACITY);
  if (OpCodeBuffer->Data == NULL) {
    PoolFree(OpCodeBuffer);
    return NULL;
  }
  OpCodeBuffer->Capacity = IFR_OP_BUFFER_INITIAL_CAPACITY;
  // The data block is not cleared; only its first Used bytes hold opcodes.
  OpCodeBuffer->Used = 0;
  return OpCodeBuffer;
}

VOID OpBufferFree(VOID *OpCodeHandle) {
  ASSERT_TEXT(OpCodeHandle != NULL, "OpCodeHandle != ((void *) 0)");
  IFR_OP_BUFFER *OpCodeBuffer = (IFR_OP_BUFFER *)OpCodeHandle;
  if (OpCodeBuffer->Data != NULL) {
    PoolFree(OpCodeBuffer->Data);
  }
  PoolFree(OpCodeBuffer);
}

// Hands out the next Size bytes and counts them as used at once, so the caller must fill them. On
// a failed allocation NULL is returned and the buffer stays as it was.
UINT8 *OpBufferReserve(VOID *OpCodeHandle, UINTN Size) {
  ASSERT_TEXT(OpCodeHandle != NULL, "OpCodeHandle != ((void *) 0)");
  IFR_OP_BUFFER *OpCodeBuffer = (IFR_OP_BUFFER *)OpCodeHandle;
  // An exact fit does not grow. With Capacity 200, Used 190 and Size 20 the new capacity is 220
  // plus the growth step.
  if (OpCodeBuffer->Used + Size > OpCodeBuffer->Capacity) {
    // Grow by what is needed plus a fixed step, so a run of small appends reallocates rarely.
    UINT8 *Buffer = (UINT8 *)PoolAllocZero(OpCodeBuffer->Capacity + Size + IFR_OP_BUFFER_GROWTH);
    ASSERT_TEXT(Buffer != NULL, "Buffer != ((void *) 0)");
    if (Buffer == NULL) {
      return NULL;
    }
    // The old data must be copied before its block is freed; earlier pointers into that block are
    // dead afterwards.
    MemCopy(Buffer, OpCodeBuffer->Data, OpCodeBuffer->Capacity);
    PoolFree(OpCodeBuffer->Data);
    OpCodeBuffer->Data = Buffer;
    OpCodeBuffer->Capacity += Size + IFR_OP_BUFFER_GROWTH;
  }
  UINT8 *Position = OpCodeBuffer->Data + OpCodeBuffer->Used;
  OpCodeBuffer->Used += Size;
  return Position;
}

// The opcode and length bytes are written into the caller's Template, so it must be writable but
// need not have them set. Space for the extension is reserved and counted in the length, yet only
// OpCodeSize bytes are copied.
UINT8 *OpBufferAppendOp(VOID *OpCodeHandle, VOID *Template, UINT8 OpCode, UINTN OpCodeSize, UINTN ExtensionSize,
                        UINT8 Scope) {
  ASSERT_TEXT((OpCodeSize + ExtensionSize) <= IFR_OPCODE_MAX_LENGTH, "(OpCodeSize + ExtensionSize) <= 0x7F");
  UINT8 *Header = (UINT8 *)Template;
  Header[0] = OpCode;
  // The second byte packs the scope flag into bit 7 and the total length into bits 0 to 6: length
  // 17 with Scope 1 gives 0x91. That is why an opcode cannot exceed 0x7F bytes.
  Header[1] = (UINT8)((Scope << 7) | ((OpCodeSize + ExtensionSize) & IFR_OPCODE_MAX_LENGTH));
  // The extension bytes are left for the caller to fill through the returned pointer.
  UINT8 *OpCodePointer = OpBufferReserve(OpCodeHandle, OpCodeSize + ExtensionSize);
  if (OpCodePointer == NULL) {
    return NULL;
  }
  MemCopy(OpCodePointer, Template, OpCodeSize);
  return OpCodePointer;
}

// The opcodes are copied, so the raw buffer keeps its contents and its owner still has to free it.
UINT8 *OpBufferAppendBuffer(VOID *OpCodeHandle, VOID *RawOpCodeHandle) {
  ASSERT_TEXT(RawOpCodeHandle != NULL, "RawOpCodeHandle != ((void *) 0)");
  IFR_OP_BUFFER *Raw = (IFR_OP_BUFFER *)RawOpCodeHandle;
  UINT8 *RawBuffer = Raw->Data;
  ASSERT_TEXT(RawBuffer != NULL, "RawBuffer != ((void *) 0)");
  UINT8 *Position = OpBufferReserve(OpCodeHandle, Raw->Used);
  if (Position == NULL) {
    return NULL;
  }
  MemCopy(Position, RawBuffer, Raw->Used);
  return Position;
}

UINT8 *AppendLabelOp(VOID *OpCodeHandle, UINT16 LabelNumber) {
  UINT8 Template[sizeof(EFI_IFR_GUID)];
  MemZero(Template, sizeof(Template));
  GuidAssign((EFI_GUID *)(Template + OFFSET_OF(EFI_IFR_GUID, Guid)), &mIfrLabelExtensionGuid);
  // The generic GUID opcode is copied from the template; the 3 bytes a label adds, one for the
  // extended opcode and two for the number, are reserved as extension and filled in below.
  UINT8 *OpCode = OpBufferAppendOp(OpCodeHandle, Template, EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID),
                                   sizeof(EFI_IFR_GUID_LABEL) - sizeof(EFI_IFR_GUID), 0);
  if (OpCode == NULL) {
    return NULL;
  }
  OpCode[OFFSET_OF(EFI_IFR_GUID_LABEL, ExtendOpCode)] = EFI_IFR_EXTEND_OP_LABEL;
  // The number is stored low byte first: 0x1234 becomes 0x34, 0x12. Writing single bytes avoids an
  // unaligned store.
  OpCode[OFFSET_OF(EFI_IFR_GUID_LABEL, Number)] = (UINT8)LabelNumber;
  OpCode[OFFSET_OF(EFI_IFR_GUID_LABEL, Number) + 1] = (UINT8)(LabelNumber >> 8);
  return OpCode;
}

// Bytes of a value of each option type.
static UINTN OptionValueWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING:
      return 2;
    case EFI_IFR_TYPE_TIME:
      return sizeof(EFI_HII_TIME);
    case EFI_IFR_TYPE_NUM_SIZE_32:
    case EFI_IFR_TYPE_DATE:
      return 4;
    default:
      // This covers 64-bit numbers and also any type not listed above.
      return 8;
  }
}

UINT8 *AppendOneOfOptionOp(VOID *OpCodeHandle, UINT16 StringId, UINT8 OptionFlags, UINT8 Type, UINT64 Value) {
  UINT8 Template[sizeof(EFI_IFR_ONE_OF_OPTION)];
  MemZero(Template, sizeof(Template));
  MemCopy(Template + OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Option), &StringId, sizeof(StringId));
  Template[OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Flags)] = OptionFlags;
  Template[OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Type)] = Type;
  UINTN Width = OptionValueWidth(Type);
  // Only the low Width bytes are taken, which on a little-endian processor are the first ones in
  // memory; higher bits of Value are dropped.
  MemCopy(Template + OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value), &Value, Width);
  // The opcode is cut to the value actually used: 6 bytes before the value plus 1 for an 8-bit
  // option make 7.
  return OpBufferAppendOp(OpCodeHandle, Template, EFI_IFR_ONE_OF_OPTION_OP,
                          OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + Width, 0, 0);
}

// Emits a complete question: the one-of opcode opens a scope, the options and optional defaults
// are copied into it, and an end opcode closes it. The start is remembered as an offset because
// the appends may move the data.
UINT8 *AppendOneOfOp(VOID *OpCodeHandle, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                     EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 SizeFlags,
                     VOID *OptionsOpCodeHandle, VOID *DefaultsBuffer) {
  ASSERT_TEXT(OptionsOpCodeHandle != NULL, "OptionsOpCodeHandle != ((void *) 0)");
  UINTN Position = ((IFR_OP_BUFFER *)OpCodeHandle)->Used;

  // Header, question header, flags, then minimum, maximum and step of the value width.
  UINT8 Template[14 + 3 * sizeof(UINT64)];
  MemZero(Template, sizeof(Template));
  EFI_IFR_QUESTION_HEADER Question;
  Question.Header.Prompt = Prompt;
  Question.Header.Help = Help;
  Question.QuestionId = QuestionId;
  Question.VarStoreId = VarStoreId;
  Question.VarOffset = VarOffset;
  Question.Flags = QuestionFlags;
  MemCopy(Template + sizeof(EFI_IFR_OP_HEADER), &Question, sizeof(Question));
  Template[OFFSET_OF(EFI_IFR_ONE_OF_32, Flags)] = SizeFlags;
  // The low two bits of SizeFlags are the base-2 logarithm of the width: 0, 1, 2 and 3 give 1, 2,
  // 4 and 8 bytes. For 2 the opcode is 14 + 3 * 4 = 26 bytes, with minimum, maximum and step left
  // at 0.
  UINTN Width = (UINTN)1 << (SizeFlags & EFI_IFR_NUMERIC_SIZE);
  if (OpBufferAppendOp(OpCodeHandle, Template, EFI_IFR_ONE_OF_OP, 14 + 3 * Width, 0, 1) == NULL) {
    return NULL;
  }
  OpBufferAppendBuffer(OpCodeHandle, OptionsOpCodeHandle);
  if (DefaultsBuffer != NULL) {
    OpBufferAppendBuffer(OpCodeHandle, DefaultsBuffer);
  }
  AppendEndOp(OpCodeHandle);
  // The buffer may have moved while growing: point into it as it is now.
  return ((IFR_OP_BUFFER *)OpCodeHandle)->Data + Position;
}

UINT8 *AppendEndOp(VOID *OpCodeHandle) {
  // No clearing is needed: an end opcode is just the two header bytes, and OpBufferAppendOp writes
  // both.
  UINT8 Template[sizeof(EFI_IFR_END)];
  return OpBufferAppendOp(OpCodeHandle, Template, EFI_IFR_END_OP, sizeof(EFI_IFR_END), 0, 0);
}

// Copies Package into Scratch opcode by opcode until the label turns up, then adds the new opcodes
// and the remainder. Scratch needs room for the package plus the insertion. Package is not
// changed; on EFI_NOT_FOUND Scratch holds a partial copy that must be ignored.
EFI_STATUS SpliceFormPackage(const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, UINT8 *Package,
                             IFR_OP_BUFFER *InsertBuffer, UINT8 *Scratch) {
  UINT32 Length = PackageLength(Package);
  MemCopy(Scratch, Package, sizeof(EFI_HII_PACKAGE_HEADER));
  UINT8 *Output = Scratch + sizeof(EFI_HII_PACKAGE_HEADER);
  UINT32 NewLength = sizeof(EFI_HII_PACKAGE_HEADER);

  BOOLEAN InFormSet = FALSE;
  BOOLEAN InForm = FALSE;
  // The insertion starts with its own copy of the label, which serves as the search pattern.
  const UINT8 *Label = InsertBuffer->Data;
  UINT8 LabelLength = Label[1] & IFR_OPCODE_MAX_LENGTH;

  for (UINT32 Offset = sizeof(EFI_HII_PACKAGE_HEADER); Offset < Length;) {
    UINT8 *OpCode = Package + Offset;
    UINT8 OpCodeLength = OpCode[1] & IFR_OPCODE_MAX_LENGTH;
    // A zero-length opcode would never advance the walk: the package is malformed.
    if (OpCodeLength == 0) {
      return EFI_NOT_FOUND;
    }
    MemCopy(Output, OpCode, OpCodeLength);
    Output += OpCodeLength;
    NewLength += OpCodeLength;

    if (OpCode[0] == EFI_IFR_FORM_SET_OP) {
      // Each form set opcode decides this anew, so forms under another form set are not matched by
      // their id alone.
      InFormSet = GuidIsEqual((const EFI_GUID *)(OpCode + OFFSET_OF(EFI_IFR_FORM_SET, Guid)), FormSetGuid);
    } else if (OpCode[0] == EFI_IFR_FORM_OP || OpCode[0] == EFI_IFR_FORM_MAP_OP) {
      // Both kinds of form opcode carry the form id directly behind the opcode header.
      InForm = (BOOLEAN)(LoadUnaligned16(OpCode + sizeof(EFI_IFR_OP_HEADER)) == FormId);
    }

    // Lengths are compared first so that the byte comparison covers two opcodes of equal size; it
    // includes the label number.
    if (InFormSet && InForm && OpCodeLength == LabelLength && MemCompare(OpCode, Label, OpCodeLength) == 0) {
      // The label from the package is already in the output, so the insertion's copy is left out:
      // 50 bytes used with a 21-byte label insert 29.
      UINTN Inserted = InsertBuffer->Used - LabelLength;
      MemCopy(Output, Label + LabelLength, Inserted);
      Output += Inserted;
      // In a 200-byte package with the 21-byte label at offset 100, 79 bytes remain, and the new
      // length is 121 + 29 + 79 = 229.
      UINT32 Rest = Length - (Offset + OpCodeLength);
      MemCopy(Output, OpCode + OpCodeLength, Rest);
      NewLength += (UINT32)Inserted + Rest;
      // The package type is kept from the copied header and only the length is replaced.
      UINT32 Header = (LoadUnaligned32(Scratch) & PACKAGE_TYPE_MASK) | (NewLength & PACKAGE_LENGTH_MASK);
      StoreUnaligned32Bytes(Scratch, Header);
      return EFI_SUCCESS;
    }
    Offset += OpCodeLength;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS UpdateFormAtLabel(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                             VOID *InsertBuffer) {
  ASSERT_TEXT(HiiHandle != NULL, "HiiHandle != ((void *) 0)");
  IFR_OP_BUFFER *Insert = (IFR_OP_BUFFER *)InsertBuffer;

  UINTN ExportSize = 0;
  EFI_STATUS Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &ExportSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  UINT8 *Exported = (UINT8 *)PoolAlloc(ExportSize);
  if (Exported == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status =
      gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &ExportSize, (EFI_HII_PACKAGE_LIST_HEADER *)Exported);
  if (EFI_ERROR(Status)) {
    PoolFree(Exported);
    return Status;
  }

  // Every forms package may take the insertion, so room is needed for one copy per forms package; a package
  // of length 0 would never advance the walk and marks the list as malformed.
  UINT32 ListLength = LoadUnaligned32(Exported + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  UINTN FormsPackages = 0;
  for (UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset < ListLength;) {
    UINT32 Length = PackageLength(Exported + Offset);
    if (Length == 0) {
      PoolFree(Exported);
      return EFI_NOT_FOUND;
    }
    if (Exported[Offset + 3] == EFI_HII_PACKAGE_FORMS) {
      FormsPackages++;
    }
    Offset += Length;
  }
  UINTN Room = ExportSize + Insert->Used * (FormsPackages > 1 ? FormsPackages : 1);

  UINT8 *NewList = (UINT8 *)PoolAllocZero(Room);
  UINT8 *Scratch = (UINT8 *)PoolAllocZero(ExportSize + Insert->Used);
  if (NewList == NULL || Scratch == NULL) {
    if (NewList != NULL) {
      PoolFree(NewList);
    }
    if (Scratch != NULL) {
      PoolFree(Scratch);
    }
    PoolFree(Exported);
    return EFI_OUT_OF_RESOURCES;
  }

  MemCopy(NewList, Exported, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  UINT32 Output = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  BOOLEAN Updated = FALSE;
  for (UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset < ListLength;) {
    UINT8 *Package = Exported + Offset;
    UINT32 Length = PackageLength(Package);
    Offset += Length;
    if (Package[3] == EFI_HII_PACKAGE_FORMS &&
        !EFI_ERROR(SpliceFormPackage(FormSetGuid, FormId, Package, Insert, Scratch))) {
      Updated = TRUE;
      UINT32 NewLength = PackageLength(Scratch);
      MemCopy(NewList + Output, Scratch, NewLength);
      Output += NewLength;
    } else {
      MemCopy(NewList + Output, Package, Length);
      Output += Length;
    }
  }

  if (Updated) {
    StoreUnaligned32Bytes(NewList + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), Output);
    Status = gHiiDatabase->UpdatePackageList(gHiiDatabase, HiiHandle, (EFI_HII_PACKAGE_LIST_HEADER *)NewList);
  } else {
    Status = EFI_NOT_FOUND;
  }

  PoolFree(Exported);
  PoolFree(NewList);
  PoolFree(Scratch);
  return Status;
}
