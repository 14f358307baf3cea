// AhciDxe: a UEFI driver that binds AHCI controllers through their PCI I/O, resets the HBA and makes a child handle
// for each port with an ATA disk: its device path the controller's with Sata(port,0xFFFF,0) appended, and Block I/O
// over READ/WRITE DMA EXT.
#include <Library/BaseMemoryLib.h>
#include <Library/BlockIoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDevicePathLib.h>
#include <Library/UefiMemoryAllocationLib.h>
#include <Protocol/DriverBinding.h>

#include "Ahci.h"

#define PCI_CLASS_CODE_OFFSET 0x09
#define AHCI_NO_PORT_MULTIPLIER 0xFFFF
// IDENTIFY DEVICE words.
#define ATA_ID_COMMAND_SET_2 83
#define ATA_ID_LBA48 (1u << 10)
#define ATA_ID_LBA48_SECTORS 100
#define ATA_ID_SECTOR_SIZES 106
#define ATA_ID_SECTOR_SIZES_VALID_MASK 0xC000
#define ATA_ID_SECTOR_SIZES_VALID 0x4000
#define ATA_ID_MULTIPLE_LOGICAL (1u << 13)
#define ATA_ID_LONG_LOGICAL (1u << 12)
#define ATA_ID_LOGICAL_PER_PHYSICAL_MASK 0x000F
#define ATA_ID_LOGICAL_SECTOR_WORDS 117
#define ATA_SECTOR_SIZE 512
// Controllers this driver runs at once: QEMU gives a machine one, and a few more may be added by hand.
#define AHCI_MAX_CONTROLLERS 8

typedef struct {
  EFI_HANDLE Handle;
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINT64 OriginalAttributes;
  BOOLEAN Wide;
} AHCI_CONTROLLER;

typedef struct {
  // First: the Block I/O pointer a caller hands back is the disk's.
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  AHCI_PORT Port;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINT32 CommandBlocks;  // the most blocks one command moves
} AHCI_DISK;

static EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
static EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
static EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static EFI_GUID mDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
static AHCI_CONTROLLER mControllers[AHCI_MAX_CONTROLLERS];
static EFI_DRIVER_BINDING_PROTOCOL mAhciBinding;

static AHCI_CONTROLLER *FindController(EFI_HANDLE Handle) {
  for (UINT32 Index = 0; Index < AHCI_MAX_CONTROLLERS; Index++) {
    if (mControllers[Index].Handle == Handle) return &mControllers[Index];
  }
  return NULL;
}

static EFI_STATUS EFIAPI AhciBlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  return This == NULL ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

static EFI_STATUS Transfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer,
                           BOOLEAN Write) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  AHCI_DISK *Disk = (AHCI_DISK *)This;
  UINT64 Blocks;
  EFI_STATUS Status = BlockIoCheckRequest(&Disk->Media, MediaId, Lba, BufferSize, Buffer, &Blocks);
  if (EFI_ERROR(Status) || Blocks == 0) return Status;
  UINT8 *At = (UINT8 *)Buffer;
  // One command at a time on the port's one slot: no timer callback may start another in between.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_NOTIFY);
  while (Blocks != 0 && !EFI_ERROR(Status)) {
    UINT32 Count = Blocks < Disk->CommandBlocks ? (UINT32)Blocks : Disk->CommandBlocks;
    UINT32 Bytes = Count * Disk->Media.BlockSize;
    Status =
        AhciCommand(&Disk->Port, Write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT, Lba, (UINT16)Count, At, Bytes, Write);
    Lba += Count;
    At += Bytes;
    Blocks -= Count;
  }
  gBS->RestoreTPL(Tpl);
  return Status;
}

static EFI_STATUS EFIAPI AhciBlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer) {
  return Transfer(This, MediaId, Lba, BufferSize, Buffer, FALSE);
}

static EFI_STATUS EFIAPI AhciBlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        VOID *Buffer) {
  return Transfer(This, MediaId, Lba, BufferSize, Buffer, TRUE);
}

static EFI_STATUS EFIAPI AhciBlockFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  if (This == NULL) return EFI_INVALID_PARAMETER;
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS Status = AhciCommand(&((AHCI_DISK *)This)->Port, ATA_FLUSH_CACHE_EXT, 0, 0, NULL, 0, FALSE);
  gBS->RestoreTPL(Tpl);
  return Status;
}

static EFI_STATUS EFIAPI AhciSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &mPciIoGuid, (VOID **)&PciIo, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  UINT8 ClassCode[3] = {0, 0, 0};
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASS_CODE_OFFSET, 3, ClassCode);
  UINT32 Class = (UINT32)ClassCode[2] << 16 | (UINT32)ClassCode[1] << 8 | ClassCode[0];
  if (!EFI_ERROR(Status) && Class != AHCI_CLASS_CODE) Status = EFI_UNSUPPORTED;
  gBS->CloseProtocol(Controller, &mPciIoGuid, This->DriverBindingHandle, Controller);
  return Status;
}

// Size and geometry from IDENTIFY DEVICE; only LBA48 disks, as the driver reads with the EXT commands.
static EFI_STATUS DescribeMedia(AHCI_DISK *Disk) {
  EFI_STATUS Status =
      AhciCommand(&Disk->Port, ATA_IDENTIFY_DEVICE, 0, 0, Disk->Port.Memory->Identify, ATA_IDENTIFY_BYTES, FALSE);
  if (EFI_ERROR(Status)) return Status;
  UINT16 Words[ATA_IDENTIFY_BYTES / 2];
  MemCopy(Words, Disk->Port.Memory->Identify, sizeof(Words));
  if ((Words[ATA_ID_COMMAND_SET_2] & ATA_ID_LBA48) == 0) return EFI_UNSUPPORTED;
  UINT64 Sectors = 0;
  for (UINT32 Index = 0; Index < 4; Index++) Sectors |= (UINT64)Words[ATA_ID_LBA48_SECTORS + Index] << (16 * Index);
  UINT32 BlockSize = ATA_SECTOR_SIZE;
  UINT32 PerPhysical = 1;
  UINT16 Sizes = Words[ATA_ID_SECTOR_SIZES];
  if ((Sizes & ATA_ID_SECTOR_SIZES_VALID_MASK) == ATA_ID_SECTOR_SIZES_VALID) {
    if ((Sizes & ATA_ID_LONG_LOGICAL) != 0) {
      BlockSize =
          2 * ((UINT32)Words[ATA_ID_LOGICAL_SECTOR_WORDS] | (UINT32)Words[ATA_ID_LOGICAL_SECTOR_WORDS + 1] << 16);
    }
    if ((Sizes & ATA_ID_MULTIPLE_LOGICAL) != 0) PerPhysical = 1u << (Sizes & ATA_ID_LOGICAL_PER_PHYSICAL_MASK);
  }
  if (Sectors == 0 || BlockSize < ATA_SECTOR_SIZE || BlockSize > AHCI_PRDS * AHCI_PRD_MAX_BYTES) return EFI_UNSUPPORTED;
  UINT32 Fit = AHCI_PRDS * AHCI_PRD_MAX_BYTES / BlockSize;
  Disk->CommandBlocks = Fit < ATA_MAX_SECTORS_EXT ? Fit : ATA_MAX_SECTORS_EXT;
  EFI_BLOCK_IO_MEDIA *Media = &Disk->Media;
  Media->MediaPresent = TRUE;
  Media->BlockSize = BlockSize;
  // A PRD's data address must be even.
  Media->IoAlign = 2;
  Media->LastBlock = Sectors - 1;
  Media->LogicalBlocksPerPhysicalBlock = PerPhysical;
  return EFI_SUCCESS;
}

// The controller's path with the port's node before its end node, in pool memory.
static EFI_DEVICE_PATH_PROTOCOL *DiskPath(const EFI_DEVICE_PATH_PROTOCOL *ParentPath, const SATA_DEVICE_PATH *Node) {
  UINTN Parent = mDevicePathLibDevicePathUtilities->GetDevicePathSize(ParentPath);
  if (Parent < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return NULL;
  UINT8 *Path = (UINT8 *)PoolAlloc(Parent + sizeof(*Node));
  if (Path == NULL) return NULL;
  UINTN Head = Parent - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  MemCopy(Path, ParentPath, Head);
  MemCopy(Path + Head, Node, sizeof(*Node));
  MemCopy(Path + Head + sizeof(*Node), (const UINT8 *)ParentPath + Head, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

static VOID FreeDisk(AHCI_DISK *Disk) {
  AhciStopPort(&Disk->Port);
  if (Disk->DevicePath != NULL) PoolFree(Disk->DevicePath);
  PoolFree(Disk);
}

static EFI_STATUS StartDisk(AHCI_CONTROLLER *Controller, EFI_DEVICE_PATH_PROTOCOL *ParentPath, UINT8 Port) {
  AHCI_DISK *Disk = (AHCI_DISK *)PoolAllocZero(sizeof(AHCI_DISK));
  if (Disk == NULL) return EFI_OUT_OF_RESOURCES;
  Disk->Port.PciIo = Controller->PciIo;
  Disk->Port.Port = Port;
  Disk->Port.Wide = Controller->Wide;
  EFI_STATUS Status = AhciStartPort(&Disk->Port);
  if (EFI_ERROR(Status)) {
    PoolFree(Disk);
    return Status;
  }
  Status = DescribeMedia(Disk);
  SATA_DEVICE_PATH Node;
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_SATA_DP;
  Node.Header.Length[0] = sizeof(SATA_DEVICE_PATH);
  Node.Header.Length[1] = 0;
  Node.HBAPortNumber = Port;
  Node.PortMultiplierPortNumber = AHCI_NO_PORT_MULTIPLIER;
  Node.Lun = 0;
  if (!EFI_ERROR(Status)) {
    Disk->DevicePath = DiskPath(ParentPath, &Node);
    if (Disk->DevicePath == NULL) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Disk->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    Disk->BlockIo.Media = &Disk->Media;
    Disk->BlockIo.Reset = AhciBlockReset;
    Disk->BlockIo.ReadBlocks = AhciBlockRead;
    Disk->BlockIo.WriteBlocks = AhciBlockWrite;
    Disk->BlockIo.FlushBlocks = AhciBlockFlush;
    Status = gBS->InstallMultipleProtocolInterfaces(&Disk->Handle, &mDevicePathGuid, Disk->DevicePath, &mBlockIoGuid,
                                                    &Disk->BlockIo, NULL);
  }
  if (EFI_ERROR(Status)) {
    FreeDisk(Disk);
    return Status;
  }
  // The child holds the controller's PCI I/O, so that the controller cannot stop under it.
  EFI_PCI_IO_PROTOCOL *PciIo;
  gBS->OpenProtocol(Controller->Handle, &mPciIoGuid, (VOID **)&PciIo, mAhciBinding.DriverBindingHandle, Disk->Handle,
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI AhciStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  AHCI_CONTROLLER *Controller = FindController(NULL);
  if (Controller == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &mPciIoGuid, (VOID **)&PciIo, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *ParentPath;
  Status = gBS->OpenProtocol(ControllerHandle, &mDevicePathGuid, (VOID **)&ParentPath, This->DriverBindingHandle,
                             ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  UINT64 Original = 0;
  if (!EFI_ERROR(Status)) Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Original);
  UINT32 Capabilities = 0;
  if (!EFI_ERROR(Status)) {
    Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                               EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, NULL);
  }
  if (!EFI_ERROR(Status)) Status = PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, AHCI_ABAR, AHCI_CAP, 1, &Capabilities);
  BOOLEAN Wide = (Capabilities & AHCI_CAP_S64A) != 0;
  if (!EFI_ERROR(Status) && Wide) {
    Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, NULL);
  }
  if (!EFI_ERROR(Status)) Status = AhciResetHba(PciIo);
  if (EFI_ERROR(Status)) {
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Original, NULL);
    gBS->CloseProtocol(ControllerHandle, &mPciIoGuid, This->DriverBindingHandle, ControllerHandle);
    return Status;
  }
  Controller->Handle = ControllerHandle;
  Controller->PciIo = PciIo;
  Controller->OriginalAttributes = Original;
  Controller->Wide = Wide;
  // An end node asks for the controller alone, without its disks.
  if (RemainingDevicePath != NULL && RemainingDevicePath->Type == END_DEVICE_PATH_TYPE) return EFI_SUCCESS;
  UINT32 Implemented = 0;
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, AHCI_ABAR, AHCI_PI, 1, &Implemented);
  UINT32 Ports = (Capabilities & AHCI_CAP_NP_MASK) + 1;
  for (UINT8 Port = 0; Port < AHCI_MAX_PORTS && Port < Ports; Port++) {
    // A port without a disk, or whose disk fails to answer, is left out; the others go on.
    if ((Implemented & (1u << Port)) != 0) StartDisk(Controller, ParentPath, Port);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS StopDisk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_STATUS Status = gBS->OpenProtocol(Child, &mBlockIoGuid, (VOID **)&BlockIo, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  AHCI_DISK *Disk = (AHCI_DISK *)BlockIo;
  gBS->CloseProtocol(ControllerHandle, &mPciIoGuid, This->DriverBindingHandle, Child);
  Status = gBS->UninstallMultipleProtocolInterfaces(Child, &mDevicePathGuid, Disk->DevicePath, &mBlockIoGuid,
                                                    &Disk->BlockIo, NULL);
  if (EFI_ERROR(Status)) {
    // Someone still uses the disk: it stays, holding the controller again.
    EFI_PCI_IO_PROTOCOL *PciIo;
    gBS->OpenProtocol(ControllerHandle, &mPciIoGuid, (VOID **)&PciIo, This->DriverBindingHandle, Child,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  FreeDisk(Disk);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI AhciStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      if (EFI_ERROR(StopDisk(This, ControllerHandle, ChildHandleBuffer[Index]))) Result = EFI_DEVICE_ERROR;
    }
    return Result;
  }
  AHCI_CONTROLLER *Controller = FindController(ControllerHandle);
  if (Controller == NULL) return EFI_DEVICE_ERROR;
  Controller->PciIo->Attributes(Controller->PciIo, EfiPciIoAttributeOperationSet, Controller->OriginalAttributes, NULL);
  gBS->CloseProtocol(ControllerHandle, &mPciIoGuid, This->DriverBindingHandle, ControllerHandle);
  MemZero(Controller, sizeof(*Controller));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI AhciEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  EFI_STATUS Status = UefiDevicePathLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  mAhciBinding.Supported = AhciSupported;
  mAhciBinding.Start = AhciStart;
  mAhciBinding.Stop = AhciStop;
  mAhciBinding.Version = 0x10;
  mAhciBinding.ImageHandle = ImageHandle;
  mAhciBinding.DriverBindingHandle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &mDriverBindingGuid, &mAhciBinding, NULL);
}
