// QEMU's fw_cfg device on x86 through its traditional I/O interface: a 16-bit selector port and an 8-bit data port
// that steps through the selected item. The registers are QEMU's; the device itself is not described here.
#pragma once

#include "../Base.h"

#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_SIGNATURE 0x0000
#define FW_CFG_ID 0x0001
#define FW_CFG_ID_DMA 0x00000002
#define FW_CFG_FILE_DIR 0x0019
// What QEMU's -kernel, -initrd and -append hand over: each size a little-endian UINT32, each data item the bytes.
// A bzImage comes split: its setup sectors (the real-mode part, with the PE header in front) apart from the rest.
#define FW_CFG_KERNEL_SIZE 0x0008
#define FW_CFG_INITRD_SIZE 0x000B
#define FW_CFG_KERNEL_DATA 0x0011
#define FW_CFG_INITRD_DATA 0x0012
#define FW_CFG_CMDLINE_SIZE 0x0014
#define FW_CFG_CMDLINE_DATA 0x0015
#define FW_CFG_SETUP_SIZE 0x0017
#define FW_CFG_SETUP_DATA 0x0018
#define FW_CFG_FILE_NAME_SIZE 56
// The DMA interface: the big-endian address of an FW_CFG_DMA_ACCESS, high half then low half; the low half starts it.
#define FW_CFG_DMA_ADDRESS_HIGH_PORT 0x514
#define FW_CFG_DMA_ADDRESS_LOW_PORT 0x518
#define FW_CFG_DMA_CONTROL_ERROR 0x01
#define FW_CFG_DMA_CONTROL_READ 0x02
#define FW_CFG_DMA_CONTROL_SKIP 0x04
#define FW_CFG_DMA_CONTROL_SELECT 0x08
#define FW_CFG_DMA_CONTROL_WRITE 0x10

// One DMA command as the device reads it from guest memory, every field big-endian.
typedef struct {
  UINT32 Control;  // the selector in bits 16-31 with SELECT
  UINT32 Length;
  UINT64 Address;
} FW_CFG_DMA_ACCESS;
static_assert(sizeof(FW_CFG_DMA_ACCESS) == 16, "a DMA access is 16 bytes");

typedef struct {
  UINT32 Size;
  UINT16 Select;
} FW_CFG_FILE;

// The signature item reads "QEMU"; anything else (a floating bus reads all ones) means no device.
BOOLEAN FwCfgPresent(VOID);
// Looks the name up in the file directory; selects nothing afterwards.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, FW_CFG_FILE *File);
VOID FwCfgSelect(UINT16 Selector);
// Reads on from the current position of the selected item.
VOID FwCfgRead(VOID *Buffer, UINTN Size);
// A setting that switches something on: TRUE when the file holds "1" (a line end or NUL may follow).
BOOLEAN FwCfgFlagSet(const CHAR8 *Name);
// The device takes DMA commands: the ID item says so. Items can only be written through DMA.
BOOLEAN FwCfgDmaPresent(VOID);
// Writes Size bytes into the item at Offset through the DMA interface. EFI_UNSUPPORTED without DMA,
// EFI_DEVICE_ERROR when the device refuses (a file that is not writable, a write past its end).
EFI_STATUS FwCfgDmaWrite(UINT16 Selector, UINT32 Offset, const VOID *Buffer, UINT32 Size);
// Reads Size bytes of the item from Offset on: through the DMA interface when the device has it (megabytes in one
// command), else through the data port. EFI_DEVICE_ERROR when the device reports an error.
EFI_STATUS FwCfgReadItem(UINT16 Selector, UINT32 Offset, VOID *Buffer, UINT32 Size);
// The same through the DMA interface only; EFI_UNSUPPORTED without it.
EFI_STATUS FwCfgDmaRead(UINT16 Selector, UINT32 Offset, VOID *Buffer, UINT32 Size);
// A fixed item that holds a little-endian UINT32 (the sizes above); 0 without the device.
UINT32 FwCfgReadUint32(UINT16 Selector);
