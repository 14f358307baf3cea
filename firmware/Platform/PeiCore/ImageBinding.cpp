// The dispatcher's binding on the machine: a PEIM's PE32 section (an IA32 image) is copied and relocated into the image
// area at the boot record's cursor (never into the PEI memory, so pool and HOBs are laid out as in the host world),
// then its entry point is called with its file handle and the services pointer. Each PEIM gets a stage in the record
// with where it was loaded, what it returned and the deepest stack it used.
#include <Library/FirmwareVolumeLib.h>
#include <Library/PeImageLib.h>

#include "PeiCoreFirmware.h"

HEARTH_BOOT_STAGE *PeiCoreAddStage(HEARTH_BOOT_RECORD *Record, const CHAR8 *Name) {
  if (Record->StageCount >= HEARTH_BOOT_RECORD_MAX_STAGES) {
    return nullptr;
  }
  HEARTH_BOOT_STAGE *Stage = &Record->Stages[Record->StageCount++];
  UINTN Index = 0;
  for (; Index + 1 < HEARTH_BOOT_STAGE_NAME_CHARS && Name[Index] != '\0'; Index++) {
    Stage->Name[Index] = Name[Index];
  }
  for (; Index < HEARTH_BOOT_STAGE_NAME_CHARS; Index++) {
    Stage->Name[Index] = '\0';
  }
  Stage->ImageBase = 0;
  Stage->ImageSize = 0;
  Stage->EntryPoint = 0;
  Stage->StackBytes = 0;
  Stage->Status = EFI_SUCCESS;
  return Stage;
}

// The file's user-interface name in ASCII, or "?" when it has none.
static VOID FileName(EFI_PEI_FILE_HANDLE File, CHAR8 *Name, UINTN NameChars) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  UINTN Length = 0;
  if (!EFI_ERROR(FvFindSection(File, EFI_SECTION_USER_INTERFACE, &Data, &Size))) {
    const UINT8 *Text = (const UINT8 *)Data;
    while (Length + 1 < NameChars && (Length + 1) * 2 <= Size && Text[Length * 2] != 0) {
      Name[Length] = (CHAR8)Text[Length * 2];
      Length++;
    }
  }
  if (Length == 0) {
    Name[Length++] = '?';
  }
  Name[Length] = '\0';
}

UINTN PeiCoreStartImage(VOID *Context, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **PeiServices) {
  HEARTH_BOOT_RECORD *Record = (HEARTH_BOOT_RECORD *)Context;
  CHAR8 Name[HEARTH_BOOT_STAGE_NAME_CHARS];
  FileName(File, Name, sizeof(Name));
  HEARTH_BOOT_STAGE *Stage = PeiCoreAddStage(Record, Name);

  VOID *Pe32 = nullptr;
  UINTN Pe32Size = 0;
  EFI_STATUS Status = FvFindSection(File, EFI_SECTION_PE32, &Pe32, &Pe32Size);
  PE_IMAGE_INFO Info = {};
  UINTN Entry = 0;
  VOID *Base = (VOID *)(UINTN)Record->ImageCursor;
  if (!EFI_ERROR(Status)) {
    Status = PeImageInspect(Pe32, Pe32Size, &Info);
  }
  // The loader takes X64 images too (the DXE core's); a PEIM runs on this processor, in 32-bit mode.
  if (!EFI_ERROR(Status) && Info.Machine != PE_IMAGE_MACHINE_IA32) {
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR(Status)) {
    Status = PeImageLoad(Pe32, Pe32Size, Base, Record->ImageLimit - Record->ImageCursor, &Entry);
  }
  if (EFI_ERROR(Status)) {
    // A PEIM that cannot be loaded is passed over, as a foundation passes over a file it cannot run.
    FoundationLog("PeiCore: %a does not load: %r\n", Name, Status);
    if (Stage != nullptr) {
      Stage->Status = (UINT32)Status;
    }
    return PEI_CORE_IMAGE_RETURNED;
  }
  Record->ImageCursor = ALIGN_VALUE(Record->ImageCursor + Info.SizeOfImage, (UINT32)HEARTH_IMAGE_ALIGNMENT);
  FoundationLog("PeiCore: %a at 0x%08x (0x%x bytes), entry 0x%08x\n", Name, (UINT32)(UINTN)Base, Info.SizeOfImage,
                (UINT32)Entry);

  StackRepaint(Record);
  Status = ((EFI_PEIM_ENTRY_POINT2)Entry)(File, PeiServices);
  UINT32 StackBytes = StackDeepest(Record);
  FoundationLog("PeiCore: %a returned %r, deepest stack 0x%x bytes\n", Name, Status, StackBytes);
  if (Stage != nullptr) {
    Stage->ImageBase = (UINT32)(UINTN)Base;
    Stage->ImageSize = Info.SizeOfImage;
    Stage->EntryPoint = (UINT32)Entry;
    Stage->StackBytes = StackBytes;
    Stage->Status = (UINT32)Status;
  }
  // A module that fails an assertion halts the processor in its loop and never comes back here.
  return PEI_CORE_IMAGE_RETURNED;
}
