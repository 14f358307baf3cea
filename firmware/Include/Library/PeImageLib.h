// Loads PE32 images for IA32 and PE32+ images for X64: checks the headers, copies the headers and sections to
// their place in memory, zeroes what the file does not supply and applies the base relocations for the new
// address. SEC loads the PEI core with it, the PEI core loads each PEIM and, at the end of PEI, the X64 DXE core,
// which it places below 4 GiB. Only the relocation types each format needs are understood: IMAGE_REL_BASED_ABSOLUTE
// (padding) in both, IMAGE_REL_BASED_HIGHLOW in a PE32 image and IMAGE_REL_BASED_DIR64 in a PE32+ image; an image
// with any other is refused.
//
// Every offset, size and count read from the file is checked against the file and the image before use, so a
// malformed image is refused (EFI_LOAD_ERROR) without a read outside the file or a write outside the image.
// The loader keeps no state and calls nothing, so it runs in place from flash. It loads whichever format it is
// given: a caller that can run only one checks Info.Machine first.
#pragma once

#include "../Base.h"

#define PE_IMAGE_MACHINE_IA32 0x014C
#define PE_IMAGE_MACHINE_X64 0x8664
#define PE_IMAGE_PE32_MAGIC 0x010B
#define PE_IMAGE_PE32_PLUS_MAGIC 0x020B
#define PE_IMAGE_RELOCS_STRIPPED 0x0001
#define PE_IMAGE_EXECUTABLE 0x0002
#define PE_IMAGE_DIRECTORY_RELOCATION 5
#define PE_IMAGE_SCN_CNT_CODE 0x00000020
#define PE_IMAGE_SCN_MEM_EXECUTE 0x20000000
#define PE_IMAGE_REL_BASED_ABSOLUTE 0
#define PE_IMAGE_REL_BASED_HIGHLOW 3
#define PE_IMAGE_REL_BASED_DIR64 10

typedef struct {
  UINT64 ImageBase;  // the address the image was linked for (a PE32 image's fits 32 bits)
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  UINT32 EntryPoint;  // relative to the image
  UINT32 RelocationRva;
  UINT32 RelocationSize;
  UINT16 Machine;  // PE_IMAGE_MACHINE_IA32 for a PE32 image, PE_IMAGE_MACHINE_X64 for a PE32+ image
  UINT16 Characteristics;
  UINT16 Subsystem;
} PE_IMAGE_INFO;

// Checks the image's headers and section table and describes it. EFI_UNSUPPORTED for an image that is well formed
// but neither an IA32 PE32 nor an X64 PE32+ executable, EFI_LOAD_ERROR for a malformed one.
EFI_STATUS PeImageInspect(const VOID *File, UINTN FileSize, PE_IMAGE_INFO *Info);

// Loads the image at Destination, which must be aligned to the image's section alignment and hold SizeOfImage
// bytes, and sets *EntryPoint to the entry point's address there. The relocations are checked whole before any
// is applied. EFI_BUFFER_TOO_SMALL when the image does not fit; EFI_UNSUPPORTED for an unknown relocation type,
// for an image without relocations that would have to move, or for a PE32 image that would not end below 4 GiB.
EFI_STATUS PeImageLoad(const VOID *File, UINTN FileSize, VOID *Destination, UINTN DestinationSize, UINTN *EntryPoint);

// Moves an image PeImageLoad loaded (Info as PeImageInspect described it) by Delta more: its relocations, checked
// whole first, get Delta added, so that it runs once its pages are seen at their address plus Delta (modulo 2^64).
EFI_STATUS PeImageRelocate(VOID *Image, const PE_IMAGE_INFO *Info, UINT64 Delta);
