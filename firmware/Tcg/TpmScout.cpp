// TpmScout: finds which TPM 2.0 register interface answers at the TPM window, records it and the TPM instance
// in the configuration database, and announces the choice to later PEI modules.
#include <Guid/TpmInstance.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <Ppi/TpmNotice.h>

#define TOKEN_CRB_IDLE_BYPASS 2
#define TOKEN_TPM_DEVICE_GUID 9
#define TOKEN_TPM_INTERFACE_TYPE 12

// Locality 0 of the TPM register window (TCG PC Client Platform TPM Profile).
#define TPM_REGISTER_BASE 0xFED40000
#define TPM_ACCESS_0 (TPM_REGISTER_BASE + 0x00)
#define TPM_ACCESS_REQUEST_USE 0x02
#define TPM_ACCESS_ACTIVE_LOCALITY 0x20
#define TPM_ACCESS_VALID 0x80
#define TPM_ACCESS_NO_DEVICE 0xFF
#define TPM_LOC_CTRL_0 (TPM_REGISTER_BASE + 0x08)
#define TPM_LOC_CTRL_REQUEST_ACCESS 0x00000001
#define TPM_LOC_STS_0 (TPM_REGISTER_BASE + 0x0C)
#define TPM_LOC_STS_GRANTED 0x00000001
#define TPM_INTF_CAPABILITY_0 (TPM_REGISTER_BASE + 0x14)
#define INTF_CAPABILITY_VERSION_SHIFT 28
#define INTF_CAPABILITY_VERSION_MASK 0x7
#define INTF_CAPABILITY_VERSION_PTP_FIFO 3
#define TPM_INTERFACE_ID_0 (TPM_REGISTER_BASE + 0x30)
#define INTERFACE_ID_TYPE_VERSION_MASK 0xFF
#define INTERFACE_ID_TYPE_VERSION_CRB 0x11
#define INTERFACE_ID_TYPE_VERSION_FIFO 0x00
#define INTERFACE_ID_CAP_IDLE_BYPASS 0x00000200
#define INTERFACE_ID_CAP_FIFO 0x00002000
#define INTERFACE_ID_CAP_CRB 0x00004000

#define TPM_INTERFACE_TIS 0
#define TPM_INTERFACE_FIFO 1
#define TPM_INTERFACE_CRB 2
#define TPM_INTERFACE_NONE 3
#define TPM_INTERFACE_UNSET 0xFF

#define TPM_CRB_IDLE_BYPASS_UNSET 0xFF

// About 750 ms in all: long enough for a TPM that is still coming out of reset.
#define TPM_POLL_COUNT 25000
#define TPM_POLL_INTERVAL_US 30

static const EFI_GUID mTpmSelectionNoticePpiGuid = TPM_SELECTION_NOTICE_PPI_GUID;
static const EFI_GUID mTpmSetupFinishedPpiGuid = TPM_SETUP_FINISHED_PPI_GUID;
static const EFI_GUID mDiscreteTpm2DeviceGuid = DISCRETE_TPM2_DEVICE_GUID;

static const EFI_PEI_PPI_DESCRIPTOR mTpmSelectionNoticePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTpmSelectionNoticePpiGuid, nullptr};
static const EFI_PEI_PPI_DESCRIPTOR mTpmSetupFinishedPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTpmSetupFinishedPpiGuid, nullptr};

UINT8 DetectTpmInterface(VOID) {
  if (MmioLoad8(TPM_ACCESS_0) == TPM_ACCESS_NO_DEVICE) {
    return TPM_INTERFACE_NONE;
  }
  // Both registers are read before either is judged, as a probe of the device's whole identity.
  UINT32 InterfaceId = MmioLoad32(TPM_INTERFACE_ID_0);
  UINT32 Capability = MmioLoad32(TPM_INTF_CAPABILITY_0);
  if ((InterfaceId & INTERFACE_ID_TYPE_VERSION_MASK) == INTERFACE_ID_TYPE_VERSION_CRB) {
    return (InterfaceId & INTERFACE_ID_CAP_CRB) != 0 ? TPM_INTERFACE_CRB : TPM_INTERFACE_TIS;
  }
  // A TIS 1.3 device has no identifier register (it reads all ones): everything unrecognised is TIS.
  if ((InterfaceId & INTERFACE_ID_TYPE_VERSION_MASK) != INTERFACE_ID_TYPE_VERSION_FIFO) {
    return TPM_INTERFACE_TIS;
  }
  if ((InterfaceId & INTERFACE_ID_CAP_FIFO) == 0) {
    return TPM_INTERFACE_TIS;
  }
  if (((Capability >> INTF_CAPABILITY_VERSION_SHIFT) & INTF_CAPABILITY_VERSION_MASK) ==
      INTF_CAPABILITY_VERSION_PTP_FIFO) {
    return TPM_INTERFACE_FIFO;
  }
  return TPM_INTERFACE_TIS;
}

// Asks for locality 0 and waits, a bounded number of polls, for the grant.
static BOOLEAN RequestLocalityZero(UINT8 InterfaceType) {
  if (InterfaceType == TPM_INTERFACE_TIS || InterfaceType == TPM_INTERFACE_FIFO) {
    if (MmioLoad8(TPM_ACCESS_0) == TPM_ACCESS_NO_DEVICE) {
      return FALSE;
    }
    MmioStore8(TPM_ACCESS_0, TPM_ACCESS_REQUEST_USE);
    for (UINTN Poll = 0; Poll < TPM_POLL_COUNT; Poll++) {
      if ((MmioLoad8(TPM_ACCESS_0) & (TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY)) ==
          (TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY)) {
        return TRUE;
      }
      DelayMicroseconds(TPM_POLL_INTERVAL_US);
    }
    return FALSE;
  }
  if (InterfaceType == TPM_INTERFACE_CRB) {
    if (MmioLoad8(TPM_ACCESS_0) == TPM_ACCESS_NO_DEVICE) {
      return FALSE;
    }
    MmioStore32(TPM_LOC_CTRL_0, TPM_LOC_CTRL_REQUEST_ACCESS);
    for (UINTN Poll = 0; Poll < TPM_POLL_COUNT; Poll++) {
      if ((MmioLoad32(TPM_LOC_STS_0) & TPM_LOC_STS_GRANTED) != 0) {
        return TRUE;
      }
      DelayMicroseconds(TPM_POLL_INTERVAL_US);
    }
    return FALSE;
  }
  return FALSE;
}

extern "C" EFI_STATUS EFIAPI TpmScoutEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  EFI_STATUS Status;

  // The delays below need the timer's port.
  AcpiTimerLibConstructor();

  // Earlier modules may have decided already; only undecided tokens are filled.
  if (PcdReadUint8(TOKEN_TPM_INTERFACE_TYPE) == TPM_INTERFACE_UNSET) {
    PcdWriteUint8(TOKEN_TPM_INTERFACE_TYPE, DetectTpmInterface());
  }
  if (PcdReadUint8(TOKEN_TPM_INTERFACE_TYPE) == TPM_INTERFACE_CRB &&
      PcdReadUint8(TOKEN_CRB_IDLE_BYPASS) == TPM_CRB_IDLE_BYPASS_UNSET) {
    PcdWriteUint8(TOKEN_CRB_IDLE_BYPASS, (MmioLoad32(TPM_INTERFACE_ID_0) & INTERFACE_ID_CAP_IDLE_BYPASS) != 0 ? 1 : 0);
  }

  DEBUG((DEBUG_LEVEL_INFO, "%a\n", "TpmScoutEntryPoint"));

  if (RequestLocalityZero(PcdReadUint8(TOKEN_TPM_INTERFACE_TYPE))) {
    DEBUG((DEBUG_LEVEL_INFO, "%a: TPM2 detected\n", "TpmScoutEntryPoint"));
    EFI_GUID DeviceGuid = mDiscreteTpm2DeviceGuid;
    UINTN Size = sizeof(DeviceGuid);
    Status = PcdWritePointer(TOKEN_TPM_DEVICE_GUID, &Size, &DeviceGuid);
    ASSERT_EFI_ERROR(Status);
  } else {
    DEBUG((DEBUG_LEVEL_INFO, "%a: no TPM2 detected\n", "TpmScoutEntryPoint"));
    Status = PeiInstallPpi(&mTpmSetupFinishedPpiDescriptor);
    ASSERT_EFI_ERROR(Status);
  }

  Status = PeiInstallPpi(&mTpmSelectionNoticePpiDescriptor);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
