// BlockIoProbe: connects every controller, then for each Block I/O it finds prints the device path and media and
// reads (and on the disk's last block writes) through it, including the refusals UEFI names. The disks it is
// meant for hold "HEARTH LBA " and the block's number in 16 upper-case hex digits at the start of each 512-byte
// sector; the last block is written as "HEARTH NEW " and its number.
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>
#include <Protocol/SimpleTextOut.h>

#define PROBE_LINE 200
#define PROBE_TAG "HEARTH LBA "
#define PROBE_TAG_BYTES 27  // the tag and 16 hex digits
#define PROBE_SECTOR 512
// Longer than one request of either driver (1 MiB on virtio, 32 MiB on AHCI), so that a read is split.
#define PROBE_LONG_READ (33u << 20)

static EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
static EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;

static VOID Say(const CHAR8 *Format, ...) {
  CHAR8 Text[PROBE_LINE];
  VA_LIST Marker;
  VA_START(Marker, Format);
  PrintFormatCore(Text, sizeof(Text), 0, Format, Marker);
  VA_END(Marker);
  CHAR16 Line[PROBE_LINE + 8];
  PrintUcs2(Line, sizeof(Line), "BlockIoProbe: %a\r\n", Text);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

// The nodes a disk's path holds here, in UEFI's text form; any other node shows as its type and subtype.
static VOID PathText(const EFI_DEVICE_PATH_PROTOCOL *Path, CHAR8 *Text, UINTN Size) {
  UINTN Used = 0;
  Text[0] = 0;
  for (UINT32 Nodes = 0; Nodes < 16; Nodes++) {
    UINT16 Length = (UINT16)(Path->Length[0] | Path->Length[1] << 8);
    if (Path->Type == END_DEVICE_PATH_TYPE || Length < sizeof(*Path) || Used + 40 > Size) return;
    const CHAR8 *Slash = Used == 0 ? "" : "/";
    if (Path->Type == ACPI_DEVICE_PATH && Path->SubType == ACPI_DP) {
      const ACPI_HID_DEVICE_PATH *Acpi = (const ACPI_HID_DEVICE_PATH *)Path;
      Used += Acpi->HID == PCI_ROOT_ACPI_HID ? PrintAscii(Text + Used, Size - Used, "%aPciRoot(0x%x)", Slash, Acpi->UID)
                                             : PrintAscii(Text + Used, Size - Used, "%aAcpi(0x%x)", Slash, Acpi->HID);
    } else if (Path->Type == HARDWARE_DEVICE_PATH && Path->SubType == HW_PCI_DP) {
      const PCI_DEVICE_PATH *Pci = (const PCI_DEVICE_PATH *)Path;
      Used += PrintAscii(Text + Used, Size - Used, "%aPci(0x%x,0x%x)", Slash, Pci->Device, Pci->Function);
    } else if (Path->Type == MESSAGING_DEVICE_PATH && Path->SubType == MSG_SATA_DP) {
      const SATA_DEVICE_PATH *Sata = (const SATA_DEVICE_PATH *)Path;
      Used += PrintAscii(Text + Used, Size - Used, "%aSata(0x%x,0x%x,0x%x)", Slash, Sata->HBAPortNumber,
                         Sata->PortMultiplierPortNumber, Sata->Lun);
    } else {
      Used += PrintAscii(Text + Used, Size - Used, "%aNode(%u,%u)", Slash, Path->Type, Path->SubType);
    }
    Path = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Path + Length);
  }
}

static VOID SectorTag(const UINT8 *Sector, CHAR8 *Tag) {
  for (UINT32 Index = 0; Index < PROBE_TAG_BYTES; Index++) {
    Tag[Index] = Sector[Index] >= 0x20 && Sector[Index] < 0x7F ? (CHAR8)Sector[Index] : '.';
  }
  Tag[PROBE_TAG_BYTES] = 0;
}

static BOOLEAN SectorIs(const UINT8 *Sector, UINT64 Number) {
  CHAR8 Expected[PROBE_TAG_BYTES + 1];
  PrintAscii(Expected, sizeof(Expected), "%a%016lx", PROBE_TAG, Number);
  return MemCompare(Sector, Expected, PROBE_TAG_BYTES) == 0;
}

static VOID ReadBlock(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba, UINT8 *Buffer) {
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, BlockIo->Media->BlockSize, Buffer);
  CHAR8 Tag[PROBE_TAG_BYTES + 1];
  SectorTag(Buffer, Tag);
  Say("read 0x%lx: %r \"%a\"", Lba, Status, Status == EFI_SUCCESS ? Tag : "");
}

// One read longer than a request, every sector of it checked.
static VOID LongRead(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  UINT64 Bytes = (Media->LastBlock + 1) * Media->BlockSize;
  UINTN Length = Bytes < PROBE_LONG_READ ? (UINTN)Bytes : PROBE_LONG_READ;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, (Length + 0xFFF) / 0x1000, &Address))) return;
  UINT8 *Buffer = (UINT8 *)(UINTN)Address;
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Length, Buffer);
  UINT64 Good = 0;
  while (Status == EFI_SUCCESS && Good < Length / PROBE_SECTOR && SectorIs(Buffer + Good * PROBE_SECTOR, Good)) Good++;
  Say("long read 0x%lx: %r, 0x%lx sectors as written", (UINT64)Length, Status, Good);
  gBS->FreePages(Address, (Length + 0xFFF) / 0x1000);
}

// What UEFI makes a driver refuse, before it reaches the device: blocks past the end, a partial block, a stale
// MediaId.
static VOID Refusals(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT8 *Buffer) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  Say("refused: %r, %r, %r",
      BlockIo->ReadBlocks(BlockIo, Media->MediaId, Media->LastBlock, 2 * Media->BlockSize, Buffer),
      BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Media->BlockSize / 2, Buffer),
      BlockIo->ReadBlocks(BlockIo, Media->MediaId + 1, 0, Media->BlockSize, Buffer));
}

// The last block gets a tag of its own, read back here and by the test from the image.
static VOID WriteLast(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT8 *Buffer) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  MemZero(Buffer, Media->BlockSize);
  PrintAscii((CHAR8 *)Buffer, Media->BlockSize, "HEARTH NEW %016lx", Media->LastBlock);
  EFI_STATUS Status = BlockIo->WriteBlocks(BlockIo, Media->MediaId, Media->LastBlock, Media->BlockSize, Buffer);
  EFI_STATUS Flushed = BlockIo->FlushBlocks(BlockIo);
  MemZero(Buffer, Media->BlockSize);
  Say("write 0x%lx: %r, flush: %r", Media->LastBlock, Status, Flushed);
  ReadBlock(BlockIo, Media->LastBlock, Buffer);
}

static VOID Probe(EFI_HANDLE Handle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DEVICE_PATH_PROTOCOL *Path;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &mBlockIoGuid, (VOID **)&BlockIo))) return;
  CHAR8 Text[PROBE_LINE];
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &mDevicePathGuid, (VOID **)&Path))) {
    PrintAscii(Text, sizeof(Text), "(no device path)");
  } else {
    PathText(Path, Text, sizeof(Text));
  }
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // COM1's lines are 80 columns: the path has a line of its own.
  Say("disk %a", Text);
  Say("revision 0x%lx block %u last 0x%lx media %u read-only %u", BlockIo->Revision, Media->BlockSize, Media->LastBlock,
      Media->MediaId, Media->ReadOnly);
  static UINT8 Buffer[2 * 4096] __attribute__((aligned(4096)));
  if (Media->BlockSize > sizeof(Buffer) / 2) return;
  ReadBlock(BlockIo, 0, Buffer);
  ReadBlock(BlockIo, Media->LastBlock / 2 + 1, Buffer);
  Refusals(BlockIo, Buffer);
  LongRead(BlockIo);
  WriteLast(BlockIo, Buffer);
}

static UINTN BlockIoHandles(EFI_HANDLE **Handles) {
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mBlockIoGuid, NULL, &Count, Handles))) return 0;
  return Count;
}

extern "C" EFI_STATUS EFIAPI BlockIoProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  EFI_HANDLE *Handles = NULL;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
    gBS->FreePool(Handles);
  }
  Count = BlockIoHandles(&Handles);
  Say("%u Block I/O handles", (UINT32)Count);
  for (UINTN Index = 0; Index < Count; Index++) Probe(Handles[Index]);
  if (Count != 0) gBS->FreePool(Handles);
  // Stop undoes Start: disconnecting the PCI functions leaves no disk, and connecting them again brings each back.
  EFI_HANDLE *Functions = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mPciIoGuid, NULL, &Count, &Functions))) {
    for (UINTN Index = 0; Index < Count; Index++) gBS->DisconnectController(Functions[Index], NULL, NULL);
    UINTN Left = BlockIoHandles(&Handles);
    if (Left != 0) gBS->FreePool(Handles);
    for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Functions[Index], NULL, NULL, TRUE);
    UINTN Again = BlockIoHandles(&Handles);
    if (Again != 0) gBS->FreePool(Handles);
    Say("after disconnect %u Block I/O handles, after connect %u", (UINT32)Left, (UINT32)Again);
    gBS->FreePool(Functions);
  }
  return EFI_SUCCESS;
}
