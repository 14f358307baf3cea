// Microsecond delays on the ACPI PM timer of the ICH9 or PIIX4 power-management block.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PlatformLib.h>
#include <Library/TimerLib.h>
#include <Platform/ChipsetRegisters.h>

#define HOST_BRIDGE_DEVICE_ID PciCfgAddress(0, 0, 0, HOST_BRIDGE_REG_DEVICE_ID)

// Each block's base programmed when nothing earlier made it decode.
#define PIIX4_PMBA PciCfgAddress(0, PIIX4_PM_DEVICE, PIIX4_PM_FUNCTION, PIIX4_PM_REG_PMBA)
#define PIIX4_PMBA_MASK (~(UINT32)PIIX4_PMBA_ADDRESS_MASK)
#define PIIX4_PMREGMISC PciCfgAddress(0, PIIX4_PM_DEVICE, PIIX4_PM_FUNCTION, PIIX4_PM_REG_PMREGMISC)
#define PIIX4_PM_BASE 0xB000

#define ICH9_PMBASE PciCfgAddress(0, ICH9_LPC_DEVICE, ICH9_LPC_FUNCTION, ICH9_LPC_REG_PMBASE)
#define ICH9_PMBASE_MASK (~(UINT32)ICH9_PMBASE_ADDRESS_MASK)
#define ICH9_ACPI_CNTL PciCfgAddress(0, ICH9_LPC_DEVICE, ICH9_LPC_FUNCTION, ICH9_LPC_REG_ACPI_CNTL)
#define ICH9_PM_BASE 0x600

// The timer register within the power-management block.
#define PM_TIMER_OFFSET 8

#define ACPI_TIMER_COUNT_SIGN 0x800000
#define ACPI_TIMER_MAX_WAIT 0x400000

UINT32 AcpiTimerPort;

RETURN_STATUS AcpiTimerLibConstructor(VOID) {
  UINT16 DeviceId = PciConfigRead16(HOST_BRIDGE_DEVICE_ID);
  UINT32 BaseRegister;
  UINT32 BaseMask;
  UINT32 Base;
  UINT32 EnableRegister;
  UINT8 EnableBit;
  switch (DeviceId) {
    case I440FX_HOST_BRIDGE_DEVICE_ID:
      BaseRegister = PIIX4_PMBA;
      BaseMask = PIIX4_PMBA_MASK;
      Base = PIIX4_PM_BASE;
      EnableRegister = PIIX4_PMREGMISC;
      EnableBit = PIIX4_PMREGMISC_PMIOSE;
      break;
    case Q35_HOST_BRIDGE_DEVICE_ID:
      BaseRegister = ICH9_PMBASE;
      BaseMask = ICH9_PMBASE_MASK;
      Base = ICH9_PM_BASE;
      EnableRegister = ICH9_ACPI_CNTL;
      EnableBit = ICH9_ACPI_CNTL_ACPI_EN;
      break;
    default:
      DEBUG((DEBUG_LEVEL_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", __func__, DeviceId));
      ASSERT(((BOOLEAN)(0==1)));
      // Only a debugger gets here; the chipset stays untouched.
      return EFI_UNSUPPORTED;
  }
  // A block that something earlier already decodes keeps its base: moving it would pull the timer (and the
  // ACPI tables that describe it) out from under whoever set it up.
  if ((PciConfigRead8(EnableRegister) & EnableBit) == 0) {
    PciConfigAndOr32(BaseRegister, BaseMask, Base);
    PciConfigOr8(EnableRegister, EnableBit);
  }
  AcpiTimerPort = (PciConfigRead32(BaseRegister) & ~(UINT32)PM_BASE_IO_SPACE) + PM_TIMER_OFFSET;
  return RETURN_SUCCESS;
}

// Waits until the 24-bit counter has passed Start + Ticks. The difference is taken as a signed 24-bit number,
// so the wrap from 0xFFFFFF to 0 is no special case; it stays meaningful only for waits below 2^23 ticks.
static VOID WaitTicks(UINT32 Ticks) {
  UINT16 Port = (UINT16)AcpiTimerPort;
  UINT32 Target = PortRead32(Port) + Ticks;
  while (((Target - PortRead32(Port)) & ACPI_TIMER_COUNT_SIGN) == 0) {
    PlatformPause();
  }
}

UINTN DelayMicroseconds(UINTN MicroSeconds) {
  UINT32 Ticks = (UINT32)Div64By32(Mul64By32(MicroSeconds, ACPI_TIMER_FREQUENCY), 1000000);
  // Pieces of 2^22 ticks keep every wait well inside the signed range of the comparison.
  UINT32 Count = Ticks >> 22;
  WaitTicks(Ticks & (ACPI_TIMER_MAX_WAIT - 1));
  while (Count > 0) {
    WaitTicks(ACPI_TIMER_MAX_WAIT);
    Count--;
  }
  return MicroSeconds;
}
