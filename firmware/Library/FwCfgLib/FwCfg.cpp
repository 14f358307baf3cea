// fw_cfg through its traditional I/O interface: the signature, the big-endian file directory, and item reads;
// item writes through its DMA interface.
//
// SEC walks the directory too, running from flash: so nothing here asserts (the assertions' console cache is a
// writable global) and the selector goes straight through PlatformLib; item reads are IoLib's block reads, which
// unroll where the memory encryption forbids string I/O.
#include <Library/FwCfgLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>

#pragma pack(push, 1)
typedef struct {
  UINT32 SizeBigEndian;
  UINT16 SelectBigEndian;
  UINT16 Reserved;
  CHAR8 Name[FW_CFG_FILE_NAME_SIZE];
} FW_CFG_DIRECTORY_ENTRY;
#pragma pack(pop)
static_assert(sizeof(FW_CFG_DIRECTORY_ENTRY) == 64, "a directory entry is 64 bytes");

// Selectors are 14 bits and files start at 0x20, so no directory holds more; a count beyond it is not a directory.
#define FW_CFG_MAX_FILES (0x4000 - 0x20)

static UINT32 FromBigEndian32(UINT32 Value) {
  return ((Value & 0xFF) << 24) | ((Value & 0xFF00) << 8) | ((Value >> 8) & 0xFF00) | (Value >> 24);
}

static UINT16 FromBigEndian16(UINT16 Value) { return (UINT16)((Value << 8) | (Value >> 8)); }

VOID FwCfgSelect(UINT16 Selector) { PlatformIoWrite16(FW_CFG_SELECTOR_PORT, Selector); }

VOID FwCfgRead(VOID *Buffer, UINTN Size) { PortReadFifo8(FW_CFG_DATA_PORT, Size, Buffer); }

BOOLEAN FwCfgPresent(VOID) {
  UINT8 Signature[4];
  FwCfgSelect(FW_CFG_SIGNATURE);
  FwCfgRead(Signature, sizeof(Signature));
  return Signature[0] == 'Q' && Signature[1] == 'E' && Signature[2] == 'M' && Signature[3] == 'U';
}

// Equal up to and with the terminator, within the directory's name field.
static BOOLEAN SameName(const CHAR8 *EntryName, const CHAR8 *Name) {
  for (UINTN Index = 0; Index < FW_CFG_FILE_NAME_SIZE; Index++) {
    if (EntryName[Index] != Name[Index]) {
      return FALSE;
    }
    if (Name[Index] == '\0') {
      return TRUE;
    }
  }
  return TRUE;
}

BOOLEAN FwCfgFindFile(const CHAR8 *Name, FW_CFG_FILE *File) {
  UINT32 Count;
  FwCfgSelect(FW_CFG_FILE_DIR);
  FwCfgRead(&Count, sizeof(Count));
  Count = FromBigEndian32(Count);
  if (Count > FW_CFG_MAX_FILES) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    FW_CFG_DIRECTORY_ENTRY Entry;
    FwCfgRead(&Entry, sizeof(Entry));
    // A name that fills its field has no terminator of its own; QEMU never writes one, but the bound costs nothing.
    Entry.Name[FW_CFG_FILE_NAME_SIZE - 1] = '\0';
    if (SameName(Entry.Name, Name)) {
      File->Size = FromBigEndian32(Entry.SizeBigEndian);
      File->Select = FromBigEndian16(Entry.SelectBigEndian);
      return TRUE;
    }
  }
  return FALSE;
}

// "1", alone or with a line end or NUL behind it; anything else, or no file, is off.
#define FW_CFG_FLAG_MAX_BYTES 2

BOOLEAN FwCfgFlagSet(const CHAR8 *Name) {
  FW_CFG_FILE File;
  if (!FwCfgPresent() || !FwCfgFindFile(Name, &File)) return FALSE;
  if (File.Size == 0 || File.Size > FW_CFG_FLAG_MAX_BYTES) return FALSE;
  CHAR8 Text[FW_CFG_FLAG_MAX_BYTES] = {0, 0};
  FwCfgSelect(File.Select);
  FwCfgRead(Text, File.Size);
  return Text[0] == '1' && (File.Size == 1 || Text[1] == '\n' || Text[1] == '\0');
}

BOOLEAN FwCfgDmaPresent(VOID) {
  if (!FwCfgPresent()) return FALSE;
  UINT32 Features = 0;
  FwCfgSelect(FW_CFG_ID);
  FwCfgRead(&Features, sizeof(Features));
  return (Features & FW_CFG_ID_DMA) != 0;
}

static UINT64 ToBigEndian64(UINT64 Value) {
  return (UINT64)FromBigEndian32((UINT32)Value) << 32 | FromBigEndian32((UINT32)(Value >> 32));
}

// QEMU carries a command out before the port write that starts it returns; the bound covers a device that
// completes later, as the interface allows.
#define FW_CFG_DMA_POLLS 1000000

static EFI_STATUS RunDma(UINT32 Control, UINT32 Length, UINT64 Address) {
  volatile FW_CFG_DMA_ACCESS Access;
  Access.Control = FromBigEndian32(Control);
  Access.Length = FromBigEndian32(Length);
  Access.Address = ToBigEndian64(Address);
  UINT64 Where = (UINT64)(UINTN)&Access;
  // The device reads the command from memory: every store lands before the port write that starts it.
  __asm__ __volatile__("" ::: "memory");
  PortWrite32(FW_CFG_DMA_ADDRESS_HIGH_PORT, FromBigEndian32((UINT32)(Where >> 32)));
  PortWrite32(FW_CFG_DMA_ADDRESS_LOW_PORT, FromBigEndian32((UINT32)Where));
  for (UINT32 Poll = 0; Poll < FW_CFG_DMA_POLLS; Poll++) {
    UINT32 State = FromBigEndian32(Access.Control);
    if ((State & FW_CFG_DMA_CONTROL_ERROR) != 0) return EFI_DEVICE_ERROR;
    if (State == 0) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

EFI_STATUS FwCfgDmaWrite(UINT16 Selector, UINT32 Offset, const VOID *Buffer, UINT32 Size) {
  if (!FwCfgDmaPresent()) return EFI_UNSUPPORTED;
  UINT32 Select = (UINT32)Selector << 16 | FW_CFG_DMA_CONTROL_SELECT;
  EFI_STATUS Status = RunDma(Select | FW_CFG_DMA_CONTROL_SKIP, Offset, 0);
  if (EFI_ERROR(Status)) return Status;
  return RunDma(FW_CFG_DMA_CONTROL_WRITE, Size, (UINT64)(UINTN)Buffer);
}

EFI_STATUS FwCfgDmaRead(UINT16 Selector, UINT32 Offset, VOID *Buffer, UINT32 Size) {
  if (!FwCfgDmaPresent()) return EFI_UNSUPPORTED;
  UINT32 Select = (UINT32)Selector << 16 | FW_CFG_DMA_CONTROL_SELECT;
  EFI_STATUS Status = RunDma(Select | FW_CFG_DMA_CONTROL_SKIP, Offset, 0);
  if (EFI_ERROR(Status)) return Status;
  return RunDma(FW_CFG_DMA_CONTROL_READ, Size, (UINT64)(UINTN)Buffer);
}

EFI_STATUS FwCfgReadItem(UINT16 Selector, UINT32 Offset, VOID *Buffer, UINT32 Size) {
  EFI_STATUS Status = FwCfgDmaRead(Selector, Offset, Buffer, Size);
  if (Status != EFI_UNSUPPORTED) return Status;
  if (!FwCfgPresent()) return EFI_UNSUPPORTED;
  FwCfgSelect(Selector);
  // The data port only steps forward: the bytes before Offset are read and dropped.
  UINT8 Skipped[64];
  for (UINT32 Left = Offset; Left > 0;) {
    UINT32 Step = Left < sizeof(Skipped) ? Left : (UINT32)sizeof(Skipped);
    FwCfgRead(Skipped, Step);
    Left -= Step;
  }
  FwCfgRead(Buffer, Size);
  return EFI_SUCCESS;
}

UINT32 FwCfgReadUint32(UINT16 Selector) {
  if (!FwCfgPresent()) return 0;
  UINT8 Bytes[4];
  FwCfgSelect(Selector);
  FwCfgRead(Bytes, sizeof(Bytes));
  return (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
}
