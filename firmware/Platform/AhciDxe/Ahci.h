// AHCI 1.x as the disk driver uses it: the HBA's generic and port registers in ABAR (BAR 5), the command list,
// received-FIS area and command table each port owns in boot-services memory, and the ATA commands it sends.
#pragma once

#include <Protocol/BlockIo.h>
#include <Protocol/PciIo.h>

#define AHCI_ABAR 5
// Mass storage, SATA, AHCI 1.0 programming interface.
#define AHCI_CLASS_CODE 0x010601

#define AHCI_CAP 0x00
#define AHCI_CAP_NP_MASK 0x1F  // ports - 1
#define AHCI_CAP_S64A (1u << 31)
#define AHCI_GHC 0x04
#define AHCI_GHC_HR (1u << 0)
#define AHCI_GHC_IE (1u << 1)
#define AHCI_GHC_AE (1u << 31)
#define AHCI_PI 0x0C
#define AHCI_PORT_BASE 0x100
#define AHCI_PORT_SIZE 0x80
#define AHCI_MAX_PORTS 32

// Port registers, from AHCI_PORT_BASE + port * AHCI_PORT_SIZE.
#define AHCI_PXCLB 0x00
#define AHCI_PXCLBU 0x04
#define AHCI_PXFB 0x08
#define AHCI_PXFBU 0x0C
#define AHCI_PXIS 0x10
#define AHCI_PXIS_TFES (1u << 30)
#define AHCI_PXIE 0x14
#define AHCI_PXCMD 0x18
#define AHCI_PXCMD_ST (1u << 0)
#define AHCI_PXCMD_SUD (1u << 1)
#define AHCI_PXCMD_POD (1u << 2)
#define AHCI_PXCMD_FRE (1u << 4)
#define AHCI_PXCMD_FR (1u << 14)
#define AHCI_PXCMD_CR (1u << 15)
#define AHCI_PXTFD 0x20
#define AHCI_PXTFD_ERR (1u << 0)
#define AHCI_PXTFD_DRQ (1u << 3)
#define AHCI_PXTFD_BSY (1u << 7)
#define AHCI_PXSIG 0x24
#define AHCI_SIGNATURE_ATA 0x00000101
#define AHCI_PXSSTS 0x28
#define AHCI_PXSSTS_DET_MASK 0x0F
#define AHCI_PXSSTS_DET_PRESENT 0x03  // a device, and the link up
#define AHCI_PXSERR 0x30
#define AHCI_PXCI 0x38

#define ATA_IDENTIFY_DEVICE 0xEC
#define ATA_READ_DMA_EXT 0x25
#define ATA_WRITE_DMA_EXT 0x35
#define ATA_FLUSH_CACHE_EXT 0xEA
#define ATA_DEVICE_LBA 0x40
#define ATA_IDENTIFY_BYTES 512
// A 16-bit sector count, 0 meaning 65536; the driver asks for at most 65535.
#define ATA_MAX_SECTORS_EXT 0xFFFF

#define FIS_TYPE_REGISTER_H2D 0x27
#define FIS_H2D_COMMAND 0x80

#pragma pack(push, 1)
typedef struct {
  UINT32 Flags;  // CFL (bits 0-4, FIS DWORDs), W (bit 6), PRDTL (bits 16-31)
  UINT32 PrdByteCount;
  UINT32 TableBase;
  UINT32 TableBaseUpper;
  UINT32 Reserved[4];
} AHCI_COMMAND_HEADER;
static_assert(sizeof(AHCI_COMMAND_HEADER) == 32, "a command header is 32 bytes");
#define AHCI_COMMAND_FIS_DWORDS 5
#define AHCI_COMMAND_WRITE (1u << 6)
#define AHCI_COMMAND_PRDTL_SHIFT 16

typedef struct {
  UINT32 DataBase;
  UINT32 DataBaseUpper;
  UINT32 Reserved;
  UINT32 ByteCount;  // bytes - 1, bits 0-21: at most 4 MiB, and even
} AHCI_PRD;
static_assert(sizeof(AHCI_PRD) == 16, "a PRD entry is 16 bytes");
#define AHCI_PRD_MAX_BYTES 0x400000u

// 65535 sectors of 512 bytes need 8 entries of 4 MiB.
#define AHCI_PRDS 8
typedef struct {
  UINT8 CommandFis[64];
  UINT8 AtapiCommand[16];
  UINT8 Reserved[48];
  AHCI_PRD Prd[AHCI_PRDS];
} AHCI_COMMAND_TABLE;
static_assert(OFFSET_OF(AHCI_COMMAND_TABLE, Prd) == 0x80, "the PRD table follows the command table's header");

// One page per port: the command list (1 KiB aligned, slot 0 used), the received FISes (256-byte aligned), the
// command table (128-byte aligned) and the IDENTIFY data.
typedef struct {
  AHCI_COMMAND_HEADER CommandList[32];
  UINT8 ReceivedFis[256];
  AHCI_COMMAND_TABLE Table;
  UINT8 Identify[ATA_IDENTIFY_BYTES];
} AHCI_PORT_MEMORY;
static_assert(OFFSET_OF(AHCI_PORT_MEMORY, ReceivedFis) == 0x400, "received FIS area");
static_assert(OFFSET_OF(AHCI_PORT_MEMORY, Table) % 128 == 0, "command table alignment");
static_assert(sizeof(AHCI_PORT_MEMORY) <= 0x1000, "a port's memory fits a page");
#pragma pack(pop)

typedef struct {
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINT8 Port;
  BOOLEAN Wide;  // the HBA takes 64-bit addresses
  AHCI_PORT_MEMORY *Memory;
  VOID *Mapping;
  EFI_PHYSICAL_ADDRESS DeviceAddress;
} AHCI_PORT;

// Resets the HBA and turns AHCI mode on, interrupts off.
EFI_STATUS AhciResetHba(EFI_PCI_IO_PROTOCOL *PciIo);
// Gives the port its memory and starts it; EFI_NOT_FOUND when no ATA disk answers there.
EFI_STATUS AhciStartPort(AHCI_PORT *Port);
VOID AhciStopPort(AHCI_PORT *Port);
// One ATA command in slot 0 with Bytes of Data (host to device when ToDevice), polled to completion.
EFI_STATUS AhciCommand(AHCI_PORT *Port, UINT8 Command, UINT64 Lba, UINT16 Sectors, VOID *Data, UINT32 Bytes,
                       BOOLEAN ToDevice);
