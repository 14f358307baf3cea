// SEC, the first C++ code of the boot.
//
// Entered from the reset vector (ResetVector/ResetVector.S): flat 32-bit protected mode, interrupts off, running
// in place from the top 64 KiB of flash, on the stack HEARTH_STACK_BASE..+HEARTH_STACK_SIZE, which the vector has
// painted with HEARTH_STACK_PAINT.
//
// It learns the size of RAM, checks the boot firmware volume at HEARTH_BOOT_VOLUME_BASE, finds the PEI core (the
// volume's file of type PEI_CORE), loads its PE32 section with its relocations at HEARTH_IMAGE_BASE and calls it.
//
// It hands on the boot record at HEARTH_BOOT_RECORD_BASE (Platform/BootRecord.h): the RAM found, the PEI memory,
// the boot volume and the stack, the next free address of the image area, and the stages "SEC" and "PeiCore".
// The PEI core's entry point takes the record's address and does not return.
#include <Library/FirmwareVolumeLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Library/PeImageLib.h>

#include "../PeiCore/StackWatch.h"
#include "Sec.h"

static VOID Fill(VOID *Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    ((volatile UINT8 *)Buffer)[Index] = 0;
  }
}

static VOID NameStage(HEARTH_BOOT_STAGE *Stage, const CHAR8 *Name) {
  for (UINTN Index = 0; Index + 1 < HEARTH_BOOT_STAGE_NAME_CHARS && Name[Index] != '\0'; Index++) {
    Stage->Name[Index] = Name[Index];
  }
}

extern "C" VOID SecStartup(VOID) {
  HEARTH_BOOT_RECORD *Record = (HEARTH_BOOT_RECORD *)HEARTH_BOOT_RECORD_BASE;
  Fill(Record, sizeof(*Record));
  Record->Signature = HEARTH_BOOT_RECORD_SIGNATURE;
  Record->Length = sizeof(*Record);
  Record->PeiMemoryBase = HEARTH_PEI_MEMORY_BASE;
  Record->PeiMemorySize = HEARTH_PEI_MEMORY_SIZE;
  Record->BootVolumeBase = HEARTH_BOOT_VOLUME_BASE;
  Record->BootVolumeSize = HEARTH_BOOT_VOLUME_SIZE;
  Record->StackBase = HEARTH_STACK_BASE;
  Record->StackSize = HEARTH_STACK_SIZE;
  Record->StackPaint = HEARTH_STACK_PAINT;
  Record->ImageCursor = HEARTH_IMAGE_BASE;
  Record->ImageLimit = HEARTH_IMAGE_BASE + HEARTH_IMAGE_AREA_SIZE;

  if (!SecLearnMemory(Record)) {
    SecFail("neither fw_cfg etc/e820 nor the CMOS gives the size of RAM");
  }
  SecLog("SEC: RAM below 4 GiB ");
  SecLogHex(Record->LowMemoryBytes);
  SecLog(", above 4 GiB ");
  SecLogHex(Record->HighMemoryBytesHi);
  SecLog(":");
  SecLogHex(Record->HighMemoryBytesLo);
  SecLog(Record->MemorySource == HEARTH_MEMORY_FROM_E820 ? " (fw_cfg etc/e820)\n" : " (CMOS)\n");
  if (Record->LowMemoryBytes < HEARTH_MINIMUM_LOW_MEMORY) {
    SecFail("too little RAM below 4 GiB for the stack, the PEI memory, the image area and the DXE memory");
  }

  const VOID *Volume = (const VOID *)HEARTH_BOOT_VOLUME_BASE;
  if (!FvVolumeIsSound(Volume, HEARTH_BOOT_VOLUME_SIZE)) {
    SecFail("no sound firmware volume at the boot volume's address");
  }
  EFI_PEI_FILE_HANDLE File = nullptr;
  VOID *Pe32 = nullptr;
  UINTN Pe32Size = 0;
  if (EFI_ERROR(FvFindNextFile(EFI_FV_FILETYPE_PEI_CORE, (EFI_PEI_FV_HANDLE)Volume, &File)) ||
      EFI_ERROR(FvFindSection(File, EFI_SECTION_PE32, &Pe32, &Pe32Size))) {
    SecFail("the boot volume holds no PEI core with a PE32 section");
  }
  PE_IMAGE_INFO Info;
  UINTN Entry = 0;
  VOID *Base = (VOID *)(UINTN)Record->ImageCursor;
  if (EFI_ERROR(PeImageInspect(Pe32, Pe32Size, &Info)) || Info.Machine != PE_IMAGE_MACHINE_IA32 ||
      EFI_ERROR(PeImageLoad(Pe32, Pe32Size, Base, Record->ImageLimit - Record->ImageCursor, &Entry))) {
    SecFail("the PEI core's image does not load");
  }
  Record->ImageCursor = ALIGN_VALUE(Record->ImageCursor + Info.SizeOfImage, (UINT32)HEARTH_IMAGE_ALIGNMENT);

  HEARTH_BOOT_STAGE *Sec = &Record->Stages[Record->StageCount++];
  NameStage(Sec, "SEC");
  Sec->ImageBase = HEARTH_SEC_BASE;
  Sec->ImageSize = HEARTH_SEC_SIZE;
  Sec->EntryPoint = 0xFFFFFFF0;
  HEARTH_BOOT_STAGE *Core = &Record->Stages[Record->StageCount++];
  NameStage(Core, "PeiCore");
  Core->ImageBase = (UINT32)(UINTN)Base;
  Core->ImageSize = Info.SizeOfImage;
  Core->EntryPoint = (UINT32)Entry;
  // SEC's own deepest use, up to the call that leaves it.
  Sec->StackBytes = StackDeepest(Record);
  SecLog("SEC: PEI core at ");
  SecLogHex(Core->ImageBase);
  SecLog(", entry ");
  SecLogHex(Core->EntryPoint);
  SecLog(", deepest stack ");
  SecLogHex(Sec->StackBytes);
  SecLog(" bytes\n");

  ((HEARTH_PEI_CORE_ENTRY)Entry)(Record);
  SecFail("the PEI core returned");
}
