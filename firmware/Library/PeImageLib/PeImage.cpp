// The PE32 and PE32+ loader. Header fields are read byte by byte from the file, as a malformed file may put them
// anywhere; every sum of file values is formed in 64 bits so that nothing wraps before it is compared. The two
// formats differ only in the optional header (a 64-bit ImageBase and stack and heap sizes, so the data directories
// start 16 bytes later) and in the relocation type that moves an address.
#include <Library/PeImageLib.h>
#include <Platform/FoundationMemory.h>

#define DOS_MAGIC 0x5A4D  // "MZ"
#define DOS_HEADER_SIZE 64
#define DOS_NEW_HEADER_OFFSET 0x3C
#define PE_SIGNATURE 0x00004550  // "PE\0\0"
#define COFF_HEADER_SIZE 20
#define PE32_OPTIONAL_HEADER_FIXED_SIZE 96
#define PE32_PLUS_OPTIONAL_HEADER_FIXED_SIZE 112
#define DATA_DIRECTORY_SIZE 8
#define MAX_DATA_DIRECTORIES 16
#define SECTION_HEADER_SIZE 40
#define MAX_SECTIONS 96
#define RELOCATION_BLOCK_HEADER_SIZE 8
#define RELOCATION_PAGE_SPAN 0x1000
#define PE_PAGE_SIZE 0x1000

static UINT16 Read16(const UINT8 *At) { return (UINT16)(At[0] | (At[1] << 8)); }

static UINT32 Read32(const UINT8 *At) {
  return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16) | ((UINT32)At[3] << 24);
}

static UINT64 Read64(const UINT8 *At) { return (UINT64)Read32(At) | ((UINT64)Read32(At + 4) << 32); }

static VOID Write32(UINT8 *At, UINT32 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
  At[2] = (UINT8)(Value >> 16);
  At[3] = (UINT8)(Value >> 24);
}

static VOID Write64(UINT8 *At, UINT64 Value) {
  Write32(At, (UINT32)Value);
  Write32(At + 4, (UINT32)(Value >> 32));
}

#define FOUR_GIB 0x100000000ULL

static BOOLEAN IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Where the pieces of the headers are, once their bounds are known to hold.
typedef struct {
  PE_IMAGE_INFO Info;
  UINT32 OptionalHeader;  // file offset
  UINT32 SectionTable;    // file offset
  UINT32 SectionCount;
} PE_LAYOUT;

// A section's extent in memory (from its virtual size, or its raw size when an old linker left that 0) and the
// part of it the file supplies.
static UINT32 SectionMemorySize(const UINT8 *Section) {
  UINT32 VirtualSize = Read32(Section + 8);
  return VirtualSize != 0 ? VirtualSize : Read32(Section + 16);
}

static UINT32 SectionFileSize(const UINT8 *Section) {
  UINT32 RawSize = Read32(Section + 16);
  UINT32 MemorySize = SectionMemorySize(Section);
  return RawSize < MemorySize ? RawSize : MemorySize;
}

static EFI_STATUS CheckSections(const UINT8 *File, UINTN FileSize, const PE_LAYOUT *Layout) {
  const PE_IMAGE_INFO *Info = &Layout->Info;
  // Below a page no section can have protections of its own, and linkers pack small sections there by their own
  // alignment (systemd-boot's .sbat and .osrel follow .sdmagic 0x40 bytes apart with a 512-byte alignment): only
  // page-sized alignments bind each section's address.
  UINT32 Alignment = Info->SectionAlignment >= PE_PAGE_SIZE ? Info->SectionAlignment : 1;
  UINT64 End = Info->SizeOfHeaders;
  BOOLEAN EntryInCode = FALSE;
  for (UINT32 Index = 0; Index < Layout->SectionCount; Index++) {
    const UINT8 *Section = File + Layout->SectionTable + Index * SECTION_HEADER_SIZE;
    UINT64 Address = Read32(Section + 12);
    UINT64 MemorySize = SectionMemorySize(Section);
    UINT64 FileBytes = SectionFileSize(Section);
    UINT64 RawOffset = Read32(Section + 20);
    UINT32 Flags = Read32(Section + 36);
    // In address order, clear of the headers and of each other, aligned, inside the image.
    if (Address < End || Address % Alignment != 0 || Address + MemorySize > Info->SizeOfImage) {
      return EFI_LOAD_ERROR;
    }
    if (FileBytes != 0 && RawOffset + FileBytes > FileSize) {
      return EFI_LOAD_ERROR;
    }
    if ((Flags & (PE_IMAGE_SCN_CNT_CODE | PE_IMAGE_SCN_MEM_EXECUTE)) != 0 && Info->EntryPoint >= Address &&
        Info->EntryPoint < Address + MemorySize) {
      EntryInCode = TRUE;
    }
    End = Address + MemorySize;
  }
  return EntryInCode ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

static EFI_STATUS ReadLayout(const VOID *FileBuffer, UINTN FileSize, PE_LAYOUT *Layout) {
  const UINT8 *File = (const UINT8 *)FileBuffer;
  if (File == nullptr || Layout == nullptr || FileSize < DOS_HEADER_SIZE || Read16(File) != DOS_MAGIC) {
    return EFI_LOAD_ERROR;
  }
  UINT64 NewHeader = Read32(File + DOS_NEW_HEADER_OFFSET);
  if (NewHeader < DOS_HEADER_SIZE || NewHeader + 4 + COFF_HEADER_SIZE > FileSize ||
      Read32(File + NewHeader) != PE_SIGNATURE) {
    return EFI_LOAD_ERROR;
  }
  const UINT8 *Coff = File + NewHeader + 4;
  UINT16 Machine = Read16(Coff);
  UINT32 SectionCount = Read16(Coff + 2);
  UINT64 OptionalSize = Read16(Coff + 16);
  UINT16 Characteristics = Read16(Coff + 18);
  UINT64 Optional = NewHeader + 4 + COFF_HEADER_SIZE;
  if (Machine != PE_IMAGE_MACHINE_IA32 && Machine != PE_IMAGE_MACHINE_X64) {
    return EFI_UNSUPPORTED;
  }
  if (OptionalSize < 2 || Optional + OptionalSize > FileSize) {
    return EFI_LOAD_ERROR;
  }
  // Each machine has one format: an IA32 image with 64-bit fields (or the reverse) is no image anything runs.
  BOOLEAN Plus = Machine == PE_IMAGE_MACHINE_X64;
  UINT16 Magic = Plus ? PE_IMAGE_PE32_PLUS_MAGIC : PE_IMAGE_PE32_MAGIC;
  if (Read16(File + Optional) != Magic || (Characteristics & PE_IMAGE_EXECUTABLE) == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 FixedSize = Plus ? PE32_PLUS_OPTIONAL_HEADER_FIXED_SIZE : PE32_OPTIONAL_HEADER_FIXED_SIZE;
  if (OptionalSize < FixedSize) {
    return EFI_LOAD_ERROR;
  }
  const UINT8 *Header = File + Optional;
  // NumberOfRvaAndSizes is the fixed part's last field; the directories follow it.
  UINT32 Directories = Read32(Header + FixedSize - 4);
  if (Directories > MAX_DATA_DIRECTORIES || FixedSize + (UINT64)Directories * DATA_DIRECTORY_SIZE > OptionalSize) {
    return EFI_LOAD_ERROR;
  }
  PE_IMAGE_INFO *Info = &Layout->Info;
  Info->Machine = Machine;
  Info->EntryPoint = Read32(Header + 16);
  Info->ImageBase = Plus ? Read64(Header + 24) : Read32(Header + 28);
  Info->SectionAlignment = Read32(Header + 32);
  UINT32 FileAlignment = Read32(Header + 36);
  Info->SizeOfImage = Read32(Header + 56);
  Info->SizeOfHeaders = Read32(Header + 60);
  Info->Subsystem = Read16(Header + 68);
  Info->Characteristics = Characteristics;
  Info->RelocationRva = 0;
  Info->RelocationSize = 0;
  if (Directories > PE_IMAGE_DIRECTORY_RELOCATION) {
    Info->RelocationRva = Read32(Header + FixedSize + PE_IMAGE_DIRECTORY_RELOCATION * DATA_DIRECTORY_SIZE);
    Info->RelocationSize = Read32(Header + FixedSize + PE_IMAGE_DIRECTORY_RELOCATION * DATA_DIRECTORY_SIZE + 4);
  }
  UINT64 SectionTable = Optional + OptionalSize;
  UINT64 HeadersEnd = SectionTable + (UINT64)SectionCount * SECTION_HEADER_SIZE;
  // A section alignment below a page must be the file's: such an image is laid out in memory as in the file.
  BOOLEAN AlignmentsAgree = Info->SectionAlignment >= PE_PAGE_SIZE ? Info->SectionAlignment >= FileAlignment
                                                                   : Info->SectionAlignment == FileAlignment;
  if (!IsPowerOfTwo(Info->SectionAlignment) || !IsPowerOfTwo(FileAlignment) || !AlignmentsAgree || SectionCount == 0 ||
      SectionCount > MAX_SECTIONS || HeadersEnd > Info->SizeOfHeaders || Info->SizeOfHeaders > FileSize ||
      Info->SizeOfHeaders > Info->SizeOfImage || Info->EntryPoint == 0 || Info->EntryPoint >= Info->SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  if (Info->RelocationSize != 0 && (UINT64)Info->RelocationRva + Info->RelocationSize > Info->SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  Layout->OptionalHeader = (UINT32)Optional;
  Layout->SectionTable = (UINT32)SectionTable;
  Layout->SectionCount = SectionCount;
  return CheckSections(File, FileSize, Layout);
}

EFI_STATUS PeImageInspect(const VOID *File, UINTN FileSize, PE_IMAGE_INFO *Info) {
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PE_LAYOUT Layout;
  EFI_STATUS Status = ReadLayout(File, FileSize, &Layout);
  if (Status == EFI_SUCCESS) {
    *Info = Layout.Info;
  }
  return Status;
}

// Walks the relocation blocks of the loaded image, checking each block and entry; with Apply set it also adds
// Delta to each target: the 32-bit word of a HIGHLOW entry in a PE32 image, the 64-bit word of a DIR64 entry in a
// PE32+ image. The checks run again while applying, so a relocation that rewrites the table under the walk is
// caught as well.
static EFI_STATUS WalkRelocations(UINT8 *Image, const PE_IMAGE_INFO *Info, UINT64 Delta, BOOLEAN Apply) {
  BOOLEAN Plus = Info->Machine == PE_IMAGE_MACHINE_X64;
  UINT32 Moving = Plus ? PE_IMAGE_REL_BASED_DIR64 : PE_IMAGE_REL_BASED_HIGHLOW;
  UINT64 Width = Plus ? 8 : 4;
  UINT64 Offset = 0;
  while (Offset < Info->RelocationSize) {
    if (Offset + RELOCATION_BLOCK_HEADER_SIZE > Info->RelocationSize) {
      return EFI_LOAD_ERROR;
    }
    const UINT8 *Block = Image + Info->RelocationRva + Offset;
    UINT64 Page = Read32(Block);
    UINT64 BlockSize = Read32(Block + 4);
    if (BlockSize < RELOCATION_BLOCK_HEADER_SIZE || BlockSize % 2 != 0 || Offset + BlockSize > Info->RelocationSize) {
      return EFI_LOAD_ERROR;
    }
    for (UINT64 Entry = RELOCATION_BLOCK_HEADER_SIZE; Entry < BlockSize; Entry += 2) {
      UINT16 Value = Read16(Block + Entry);
      UINT32 Type = Value >> 12;
      UINT64 Target = Page + (Value & (RELOCATION_PAGE_SPAN - 1));
      if (Type == PE_IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != Moving) {
        return EFI_UNSUPPORTED;
      }
      if (Target + Width > Info->SizeOfImage) {
        return EFI_LOAD_ERROR;
      }
      if (Apply && Plus) {
        Write64(Image + Target, Read64(Image + Target) + Delta);
      } else if (Apply) {
        Write32(Image + Target, Read32(Image + Target) + (UINT32)Delta);
      }
    }
    Offset += BlockSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeImageLoad(const VOID *FileBuffer, UINTN FileSize, VOID *Destination, UINTN DestinationSize,
                       UINTN *EntryPoint) {
  if (Destination == nullptr || EntryPoint == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PE_LAYOUT Layout;
  EFI_STATUS Status = ReadLayout(FileBuffer, FileSize, &Layout);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  const PE_IMAGE_INFO *Info = &Layout.Info;
  if (((UINTN)Destination & (Info->SectionAlignment - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestinationSize < Info->SizeOfImage) {
    return EFI_BUFFER_TOO_SMALL;
  }
  BOOLEAN Plus = Info->Machine == PE_IMAGE_MACHINE_X64;
  // A PE32 image's addresses are 32 bits wide: all of it must lie below 4 GiB.
  if (!Plus && (UINT64)(UINTN)Destination + Info->SizeOfImage > FOUR_GIB) {
    return EFI_UNSUPPORTED;
  }
  // Modulo 2^64: an image linked above its destination (as X64 images are, at 0x140000000) moves down.
  UINT64 Delta = (UINT64)(UINTN)Destination - Info->ImageBase;
  if (Delta != 0 && (Info->Characteristics & PE_IMAGE_RELOCS_STRIPPED) != 0) {
    return EFI_UNSUPPORTED;
  }

  const UINT8 *File = (const UINT8 *)FileBuffer;
  UINT8 *Image = (UINT8 *)Destination;
  // Whole machine words at a time (FoundationMemory.h): byte loops over a kernel's megabytes cost a tenth of a
  // second under an emulator. The file and the image never overlap.
  FoundationFill(Image, Info->SizeOfImage, 0);
  FoundationCopy(Image, File, Info->SizeOfHeaders);
  for (UINT32 Section = 0; Section < Layout.SectionCount; Section++) {
    const UINT8 *Header = File + Layout.SectionTable + Section * SECTION_HEADER_SIZE;
    UINT32 Address = Read32(Header + 12);
    UINT32 RawOffset = Read32(Header + 20);
    UINT32 Bytes = SectionFileSize(Header);
    // A section with no bytes in the file may name any offset, which was never checked: nothing to point at.
    if (Bytes != 0) {
      FoundationCopy(Image + Address, File + RawOffset, Bytes);
    }
  }

  Status = WalkRelocations(Image, Info, Delta, FALSE);
  if (Status == EFI_SUCCESS && Delta != 0) {
    Status = WalkRelocations(Image, Info, Delta, TRUE);
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // The loaded headers say where the image now is, for whoever reads them in memory (a debugger).
  if (Plus) {
    Write64(Image + Layout.OptionalHeader + 24, (UINT64)(UINTN)Destination);
  } else {
    Write32(Image + Layout.OptionalHeader + 28, (UINT32)(UINTN)Destination);
  }
  *EntryPoint = (UINTN)Destination + Info->EntryPoint;
  return EFI_SUCCESS;
}

EFI_STATUS PeImageRelocate(VOID *Image, const PE_IMAGE_INFO *Info, UINT64 Delta) {
  if (Image == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = WalkRelocations((UINT8 *)Image, Info, Delta, FALSE);
  if (Status == EFI_SUCCESS && Delta != 0) {
    Status = WalkRelocations((UINT8 *)Image, Info, Delta, TRUE);
  }
  return Status;
}
