// TPM2_Startup(TPM_SU_CLEAR) through the interface TpmScout recorded: a TPM that firmware never starts answers the
// OS's first command with TPM_RC_INITIALIZE. Nothing here measures, so no self test is asked for: the OS runs its
// own before it uses the TPM.
#include <Library/BaseMemoryLib.h>
#include <Library/FoundationLogLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PcdAccess.h>

#include "MachineDxe.h"

#define TOKEN_TPM_INTERFACE_TYPE 12
#define TPM_INTERFACE_TIS 0
#define TPM_INTERFACE_FIFO 1
#define TPM_INTERFACE_CRB 2

// Locality 0 of the TPM register window (TCG PC Client Platform TPM Profile).
#define TPM_BASE 0xFED40000
#define TPM_WINDOW_SIZE 0x1000
// FIFO (TIS) registers.
#define TPM_ACCESS (TPM_BASE + 0x00)
#define TPM_ACCESS_REQUEST_USE 0x02
#define TPM_ACCESS_ACTIVE_LOCALITY 0x20
#define TPM_ACCESS_VALID 0x80
// In a CRB's TPM_LOC_STATE, at the same offset, the same bit says the same (tpmRegValidSts).
#define TPM_STS (TPM_BASE + 0x18)
#define TPM_STS_EXPECT 0x08
#define TPM_STS_DATA_AVAIL 0x10
#define TPM_STS_GO 0x20
#define TPM_STS_COMMAND_READY 0x40
#define TPM_STS_VALID 0x80
#define TPM_STS_BURST_SHIFT 8
#define TPM_STS_BURST_MASK 0xFFFF
#define TPM_DATA_FIFO (TPM_BASE + 0x24)
// CRB registers.
#define TPM_LOC_CTRL (TPM_BASE + 0x08)
#define TPM_LOC_CTRL_REQUEST_ACCESS 0x1
#define TPM_LOC_STS (TPM_BASE + 0x0C)
#define TPM_LOC_STS_GRANTED 0x1
#define CRB_CTRL_REQ (TPM_BASE + 0x40)
#define CRB_CTRL_REQ_CMD_READY 0x1
#define CRB_CTRL_REQ_GO_IDLE 0x2
#define CRB_CTRL_STS (TPM_BASE + 0x44)
#define CRB_CTRL_STS_ERROR 0x1
#define CRB_CTRL_STS_IDLE 0x2
#define CRB_CTRL_START (TPM_BASE + 0x4C)
#define CRB_CTRL_CMD_SIZE (TPM_BASE + 0x58)
#define CRB_CTRL_CMD_LADDR (TPM_BASE + 0x5C)
#define CRB_CTRL_CMD_HADDR (TPM_BASE + 0x60)
#define CRB_CTRL_RSP_SIZE (TPM_BASE + 0x64)
#define CRB_CTRL_RSP_ADDR (TPM_BASE + 0x68)

// About 750 ms for each wait, as long as TpmScout waits for the TPM to come out of reset.
#define TPM_POLLS 25000
#define TPM_POLL_US 30

#define TPM_HEADER_SIZE 10
#define TPM_RC_SUCCESS 0x000
#define TPM_RC_INITIALIZE 0x100

static const EFI_GUID mPcdAccessProtocolGuid = PCD_ACCESS_PROTOCOL_GUID;

// TPM_ST_NO_SESSIONS, 12 bytes, TPM_CC_Startup, TPM_SU_CLEAR; every field big-endian.
static const UINT8 mStartupClear[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

// Polls Address until (value & Mask) == Want, a bounded number of times.
static BOOLEAN Wait32(UINTN Address, UINT32 Mask, UINT32 Want) {
  for (UINT32 Poll = 0; Poll < TPM_POLLS; Poll++) {
    if ((MmioLoad32(Address) & Mask) == Want) return TRUE;
    gBS->Stall(TPM_POLL_US);
  }
  return FALSE;
}

static BOOLEAN Wait8(UINTN Address, UINT8 Mask, UINT8 Want) {
  for (UINT32 Poll = 0; Poll < TPM_POLLS; Poll++) {
    if ((MmioLoad8(Address) & Mask) == Want) return TRUE;
    gBS->Stall(TPM_POLL_US);
  }
  return FALSE;
}

static UINT32 BigEndian32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] << 24 | (UINT32)Bytes[1] << 16 | (UINT32)Bytes[2] << 8 | Bytes[3];
}

// The byte count the TPM takes or gives now, waiting while it is 0.
static UINT32 BurstCount(VOID) {
  for (UINT32 Poll = 0; Poll < TPM_POLLS; Poll++) {
    UINT32 Burst = (MmioLoad32(TPM_STS) >> TPM_STS_BURST_SHIFT) & TPM_STS_BURST_MASK;
    if (Burst != 0) return Burst;
    gBS->Stall(TPM_POLL_US);
  }
  return 0;
}

static const CHAR8 *FifoCommand(const UINT8 *Command, UINT32 Size, UINT8 *Response, UINT32 *ResponseSize) {
  MmioStore8(TPM_ACCESS, TPM_ACCESS_REQUEST_USE);
  if (!Wait8(TPM_ACCESS, TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY,
             TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY)) {
    return "locality 0 not granted";
  }
  MmioStore32(TPM_STS, TPM_STS_COMMAND_READY);
  if (!Wait32(TPM_STS, TPM_STS_COMMAND_READY, TPM_STS_COMMAND_READY)) return "never ready for a command";
  for (UINT32 Sent = 0; Sent < Size;) {
    UINT32 Burst = BurstCount();
    if (Burst == 0) return "took no more command bytes";
    for (; Burst > 0 && Sent < Size; Burst--) MmioStore8(TPM_DATA_FIFO, Command[Sent++]);
  }
  if (!Wait32(TPM_STS, TPM_STS_VALID, TPM_STS_VALID) || (MmioLoad32(TPM_STS) & TPM_STS_EXPECT) != 0) {
    return "expected more command bytes";
  }
  MmioStore32(TPM_STS, TPM_STS_GO);
  if (!Wait32(TPM_STS, TPM_STS_VALID | TPM_STS_DATA_AVAIL, TPM_STS_VALID | TPM_STS_DATA_AVAIL)) return "no response";
  UINT32 Want = TPM_HEADER_SIZE, Got = 0;
  while (Got < Want) {
    UINT32 Burst = BurstCount();
    if (Burst == 0) return "response cut short";
    for (; Burst > 0 && Got < Want; Burst--) {
      Response[Got++] = MmioLoad8(TPM_DATA_FIFO);
      if (Got == TPM_HEADER_SIZE) {
        Want = BigEndian32(Response + 2);
        if (Want < TPM_HEADER_SIZE || Want > *ResponseSize) return "response of a size it cannot have";
      }
    }
  }
  *ResponseSize = Got;
  // Back to idle: the next command, the OS's, starts from commandReady again.
  MmioStore32(TPM_STS, TPM_STS_COMMAND_READY);
  return NULL;
}

// The command and response buffers lie in the locality's register window, as every CRB on this platform has them.
static BOOLEAN InWindow(UINT64 Address, UINT32 Size) {
  return Address >= TPM_BASE && Size <= TPM_WINDOW_SIZE && Address - TPM_BASE <= TPM_WINDOW_SIZE - Size;
}

static const CHAR8 *CrbCommand(const UINT8 *Command, UINT32 Size, UINT8 *Response, UINT32 *ResponseSize) {
  MmioStore32(TPM_LOC_CTRL, TPM_LOC_CTRL_REQUEST_ACCESS);
  if (!Wait32(TPM_LOC_STS, TPM_LOC_STS_GRANTED, TPM_LOC_STS_GRANTED)) return "locality 0 not granted";
  MmioStore32(CRB_CTRL_REQ, CRB_CTRL_REQ_CMD_READY);
  if (!Wait32(CRB_CTRL_REQ, CRB_CTRL_REQ_CMD_READY, 0) || !Wait32(CRB_CTRL_STS, CRB_CTRL_STS_IDLE, 0)) {
    return "never ready for a command";
  }
  UINT64 CommandAddress = (UINT64)MmioLoad32(CRB_CTRL_CMD_HADDR) << 32 | MmioLoad32(CRB_CTRL_CMD_LADDR);
  UINT64 ResponseAddress = (UINT64)MmioLoad32(CRB_CTRL_RSP_ADDR + 4) << 32 | MmioLoad32(CRB_CTRL_RSP_ADDR);
  UINT32 CommandRoom = MmioLoad32(CRB_CTRL_CMD_SIZE), ResponseRoom = MmioLoad32(CRB_CTRL_RSP_SIZE);
  if (CommandRoom < Size || ResponseRoom < TPM_HEADER_SIZE || !InWindow(CommandAddress, CommandRoom) ||
      !InWindow(ResponseAddress, ResponseRoom)) {
    return "buffers outside its register window";
  }
  for (UINT32 Index = 0; Index < Size; Index++) MmioStore8((UINTN)CommandAddress + Index, Command[Index]);
  MmioStore32(CRB_CTRL_START, 1);
  if (!Wait32(CRB_CTRL_START, 1, 0)) return "no response";
  if ((MmioLoad32(CRB_CTRL_STS) & CRB_CTRL_STS_ERROR) != 0) return "reports a fatal error";
  for (UINT32 Index = 0; Index < TPM_HEADER_SIZE; Index++) Response[Index] = MmioLoad8((UINTN)ResponseAddress + Index);
  UINT32 Got = BigEndian32(Response + 2);
  if (Got < TPM_HEADER_SIZE || Got > *ResponseSize || Got > ResponseRoom) return "response of a size it cannot have";
  for (UINT32 Index = TPM_HEADER_SIZE; Index < Got; Index++) {
    Response[Index] = MmioLoad8((UINTN)ResponseAddress + Index);
  }
  *ResponseSize = Got;
  MmioStore32(CRB_CTRL_REQ, CRB_CTRL_REQ_GO_IDLE);
  return NULL;
}

VOID PlatformStartTpm(VOID) {
  // The token names an interface even where no TPM answered (an empty window reads all zeros on QEMU): a TPM's
  // locality register says its contents are valid; without that there is nothing to start or wait for.
  UINT8 Access = MmioLoad8(TPM_ACCESS);
  if (Access == 0xFF || (Access & TPM_ACCESS_VALID) == 0) return;
  PCD_ACCESS_PROTOCOL *Pcd = NULL;
  if (EFI_ERROR(gBS->LocateProtocol((EFI_GUID *)&mPcdAccessProtocolGuid, NULL, (VOID **)&Pcd)) || Pcd == NULL) return;
  UINT8 Interface = Pcd->ReadUint8(TOKEN_TPM_INTERFACE_TYPE);
  if (Interface != TPM_INTERFACE_TIS && Interface != TPM_INTERFACE_FIFO && Interface != TPM_INTERFACE_CRB) return;
  UINT8 Response[64];
  UINT32 ResponseSize = sizeof(Response);
  const CHAR8 *Name = Interface == TPM_INTERFACE_CRB ? "CRB" : "FIFO";
  const CHAR8 *Failure = Interface == TPM_INTERFACE_CRB
                             ? CrbCommand(mStartupClear, sizeof(mStartupClear), Response, &ResponseSize)
                             : FifoCommand(mStartupClear, sizeof(mStartupClear), Response, &ResponseSize);
  if (Failure != NULL) {
    FoundationLog("HearthPlatformDxe: TPM2_Startup through %a failed: the TPM %a\n", Name, Failure);
    return;
  }
  UINT32 Code = BigEndian32(Response + 6);
  if (Code == TPM_RC_SUCCESS) {
    FoundationLog("HearthPlatformDxe: TPM started through %a (TPM2_Startup, clear)\n", Name);
  } else if (Code == TPM_RC_INITIALIZE) {
    FoundationLog("HearthPlatformDxe: TPM through %a was started already\n", Name);
  } else {
    FoundationLog("HearthPlatformDxe: TPM2_Startup through %a answered 0x%x\n", Name, Code);
  }
}
