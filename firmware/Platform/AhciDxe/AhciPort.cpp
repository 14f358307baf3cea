// The HBA and its ports: reset, port start and stop in the order AHCI requires (FIS receive before the command
// engine, and the reverse when stopping), and one polled command in slot 0.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Ahci.h"

#define AHCI_PAGE_SIZE 0x1000
#define AHCI_POLL_US 10
// AHCI gives the HBA reset and a port's engines 1 s and 500 ms; a link comes up within 10 ms of a reset.
#define AHCI_RESET_POLLS 100000u
#define AHCI_ENGINE_POLLS 50000u
#define AHCI_LINK_POLLS 1000u
// A command gets 30 s: QEMU answers from a local image in microseconds.
#define AHCI_COMMAND_POLLS 3000000u

static UINT32 HbaRead(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Offset) {
  UINT32 Value = 0;
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, AHCI_ABAR, Offset, 1, &Value);
  return Value;
}

static VOID HbaWrite(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Offset, UINT32 Value) {
  PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, AHCI_ABAR, Offset, 1, &Value);
}

static UINT32 PortRegister(const AHCI_PORT *Port, UINT32 Register) {
  return AHCI_PORT_BASE + Port->Port * AHCI_PORT_SIZE + Register;
}

static UINT32 PortRead(const AHCI_PORT *Port, UINT32 Register) {
  return HbaRead(Port->PciIo, PortRegister(Port, Register));
}

static VOID PortWrite(const AHCI_PORT *Port, UINT32 Register, UINT32 Value) {
  HbaWrite(Port->PciIo, PortRegister(Port, Register), Value);
}

// Polls the register until (value & Mask) == Value, at most Polls times.
static BOOLEAN WaitFor(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Offset, UINT32 Mask, UINT32 Value, UINT32 Polls) {
  for (UINT32 Poll = 0; Poll <= Polls; Poll++) {
    if ((HbaRead(PciIo, Offset) & Mask) == Value) return TRUE;
    gBS->Stall(AHCI_POLL_US);
  }
  return FALSE;
}

EFI_STATUS AhciResetHba(EFI_PCI_IO_PROTOCOL *PciIo) {
  HbaWrite(PciIo, AHCI_GHC, AHCI_GHC_AE);
  HbaWrite(PciIo, AHCI_GHC, AHCI_GHC_AE | AHCI_GHC_HR);
  if (!WaitFor(PciIo, AHCI_GHC, AHCI_GHC_HR, 0, AHCI_RESET_POLLS)) return EFI_DEVICE_ERROR;
  // The reset clears AE on an HBA that is not AHCI-only; interrupts stay off, as every wait here polls.
  HbaWrite(PciIo, AHCI_GHC, AHCI_GHC_AE);
  return EFI_SUCCESS;
}

VOID AhciStopPort(AHCI_PORT *Port) {
  EFI_PCI_IO_PROTOCOL *PciIo = Port->PciIo;
  UINT32 Command = PortRead(Port, AHCI_PXCMD);
  PortWrite(Port, AHCI_PXCMD, Command & ~AHCI_PXCMD_ST);
  WaitFor(PciIo, PortRegister(Port, AHCI_PXCMD), AHCI_PXCMD_CR, 0, AHCI_ENGINE_POLLS);
  // The FIS area may go only once the HBA has stopped writing into it.
  PortWrite(Port, AHCI_PXCMD, PortRead(Port, AHCI_PXCMD) & ~AHCI_PXCMD_FRE);
  WaitFor(PciIo, PortRegister(Port, AHCI_PXCMD), AHCI_PXCMD_FR, 0, AHCI_ENGINE_POLLS);
  if (Port->Memory != NULL) {
    PciIo->Unmap(PciIo, Port->Mapping);
    PciIo->FreeBuffer(PciIo, 1, Port->Memory);
    Port->Memory = NULL;
  }
}

static EFI_STATUS AllocatePortMemory(AHCI_PORT *Port) {
  EFI_PCI_IO_PROTOCOL *PciIo = Port->PciIo;
  VOID *Host = NULL;
  EFI_STATUS Status = PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, 1, &Host,
                                            Port->Wide ? EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE : 0);
  if (EFI_ERROR(Status)) return Status;
  MemZero(Host, AHCI_PAGE_SIZE);
  UINTN Bytes = AHCI_PAGE_SIZE;
  Status =
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, &Port->DeviceAddress, &Port->Mapping);
  if (!EFI_ERROR(Status) && Bytes != AHCI_PAGE_SIZE) {
    PciIo->Unmap(PciIo, Port->Mapping);
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    PciIo->FreeBuffer(PciIo, 1, Host);
    return Status;
  }
  Port->Memory = (AHCI_PORT_MEMORY *)Host;
  return EFI_SUCCESS;
}

EFI_STATUS AhciStartPort(AHCI_PORT *Port) {
  EFI_PCI_IO_PROTOCOL *PciIo = Port->PciIo;
  // Idle first: the engines must be off before the list and FIS addresses change.
  AhciStopPort(Port);
  if ((PortRead(Port, AHCI_PXCMD) & (AHCI_PXCMD_CR | AHCI_PXCMD_FR)) != 0) return EFI_DEVICE_ERROR;
  EFI_STATUS Status = AllocatePortMemory(Port);
  if (EFI_ERROR(Status)) return Status;
  UINT64 List = Port->DeviceAddress;
  UINT64 Fis = Port->DeviceAddress + OFFSET_OF(AHCI_PORT_MEMORY, ReceivedFis);
  PortWrite(Port, AHCI_PXCLB, (UINT32)List);
  PortWrite(Port, AHCI_PXCLBU, (UINT32)(List >> 32));
  PortWrite(Port, AHCI_PXFB, (UINT32)Fis);
  PortWrite(Port, AHCI_PXFBU, (UINT32)(Fis >> 32));
  PortWrite(Port, AHCI_PXIE, 0);
  PortWrite(Port, AHCI_PXSERR, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXIS, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXCMD, PortRead(Port, AHCI_PXCMD) | AHCI_PXCMD_FRE | AHCI_PXCMD_SUD | AHCI_PXCMD_POD);
  BOOLEAN Linked =
      WaitFor(PciIo, PortRegister(Port, AHCI_PXSSTS), AHCI_PXSSTS_DET_MASK, AHCI_PXSSTS_DET_PRESENT, AHCI_LINK_POLLS);
  // The device's first D2H FIS clears BSY and carries the signature.
  BOOLEAN Ready =
      Linked && WaitFor(PciIo, PortRegister(Port, AHCI_PXTFD), AHCI_PXTFD_BSY | AHCI_PXTFD_DRQ, 0, AHCI_RESET_POLLS);
  if (!Ready || PortRead(Port, AHCI_PXSIG) != AHCI_SIGNATURE_ATA) {
    AhciStopPort(Port);
    return EFI_NOT_FOUND;
  }
  PortWrite(Port, AHCI_PXSERR, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXCMD, PortRead(Port, AHCI_PXCMD) | AHCI_PXCMD_ST);
  return EFI_SUCCESS;
}

static VOID BuildFis(UINT8 *Fis, UINT8 Command, UINT64 Lba, UINT16 Sectors) {
  MemZero(Fis, 64);
  Fis[0] = FIS_TYPE_REGISTER_H2D;
  Fis[1] = FIS_H2D_COMMAND;
  Fis[2] = Command;
  Fis[4] = (UINT8)Lba;
  Fis[5] = (UINT8)(Lba >> 8);
  Fis[6] = (UINT8)(Lba >> 16);
  Fis[7] = ATA_DEVICE_LBA;
  Fis[8] = (UINT8)(Lba >> 24);
  Fis[9] = (UINT8)(Lba >> 32);
  Fis[10] = (UINT8)(Lba >> 40);
  Fis[12] = (UINT8)Sectors;
  Fis[13] = (UINT8)(Sectors >> 8);
}

// After a failed command the port restarts, which clears its error state for the next one.
static EFI_STATUS Recover(AHCI_PORT *Port) {
  UINT32 Command = PortRead(Port, AHCI_PXCMD);
  PortWrite(Port, AHCI_PXCMD, Command & ~AHCI_PXCMD_ST);
  WaitFor(Port->PciIo, PortRegister(Port, AHCI_PXCMD), AHCI_PXCMD_CR, 0, AHCI_ENGINE_POLLS);
  PortWrite(Port, AHCI_PXSERR, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXIS, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXCMD, PortRead(Port, AHCI_PXCMD) | AHCI_PXCMD_ST);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS AhciCommand(AHCI_PORT *Port, UINT8 Command, UINT64 Lba, UINT16 Sectors, VOID *Data, UINT32 Bytes,
                       BOOLEAN ToDevice) {
  EFI_PCI_IO_PROTOCOL *PciIo = Port->PciIo;
  UINT32 Prds = (Bytes + AHCI_PRD_MAX_BYTES - 1) / AHCI_PRD_MAX_BYTES;
  if (Prds > AHCI_PRDS || (Bytes & 1) != 0) return EFI_INVALID_PARAMETER;
  VOID *DataMapping = NULL;
  EFI_PHYSICAL_ADDRESS DataAddress = 0;
  if (Bytes != 0) {
    UINTN Mapped = Bytes;
    EFI_STATUS Status = PciIo->Map(PciIo, ToDevice ? EfiPciIoOperationBusMasterRead : EfiPciIoOperationBusMasterWrite,
                                   Data, &Mapped, &DataAddress, &DataMapping);
    if (EFI_ERROR(Status)) return Status;
    if (Mapped != Bytes) {
      PciIo->Unmap(PciIo, DataMapping);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  AHCI_PORT_MEMORY *Memory = Port->Memory;
  AHCI_COMMAND_TABLE *Table = &Memory->Table;
  BuildFis(Table->CommandFis, Command, Lba, Sectors);
  for (UINT32 Index = 0; Index < Prds; Index++) {
    UINT64 At = DataAddress + (UINT64)Index * AHCI_PRD_MAX_BYTES;
    UINT32 Left = Bytes - Index * AHCI_PRD_MAX_BYTES;
    Table->Prd[Index].DataBase = (UINT32)At;
    Table->Prd[Index].DataBaseUpper = (UINT32)(At >> 32);
    Table->Prd[Index].Reserved = 0;
    Table->Prd[Index].ByteCount = (Left < AHCI_PRD_MAX_BYTES ? Left : AHCI_PRD_MAX_BYTES) - 1;
  }
  AHCI_COMMAND_HEADER *Header = &Memory->CommandList[0];
  UINT64 TableAddress = Port->DeviceAddress + OFFSET_OF(AHCI_PORT_MEMORY, Table);
  Header->Flags = AHCI_COMMAND_FIS_DWORDS | (ToDevice ? AHCI_COMMAND_WRITE : 0) | Prds << AHCI_COMMAND_PRDTL_SHIFT;
  Header->PrdByteCount = 0;
  Header->TableBase = (UINT32)TableAddress;
  Header->TableBaseUpper = (UINT32)(TableAddress >> 32);
  // The command is in memory before the HBA is told of it.
  __asm__ __volatile__("" ::: "memory");
  PortWrite(Port, AHCI_PXIS, 0xFFFFFFFF);
  PortWrite(Port, AHCI_PXCI, 1);
  BOOLEAN Failed = FALSE, Done = FALSE;
  for (UINT32 Poll = 0; Poll <= AHCI_COMMAND_POLLS && !Done && !Failed; Poll++) {
    Failed = (PortRead(Port, AHCI_PXIS) & AHCI_PXIS_TFES) != 0;
    Done = (PortRead(Port, AHCI_PXCI) & 1) == 0;
    if (!Done && !Failed) gBS->Stall(AHCI_POLL_US);
  }
  __asm__ __volatile__("" ::: "memory");
  if (DataMapping != NULL) PciIo->Unmap(PciIo, DataMapping);
  if (!Done || Failed || (PortRead(Port, AHCI_PXTFD) & AHCI_PXTFD_ERR) != 0) return Recover(Port);
  return EFI_SUCCESS;
}
