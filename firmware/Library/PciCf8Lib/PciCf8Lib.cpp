// PCI configuration mechanism #1: CONFIG_ADDRESS at 0xCF8, CONFIG_DATA at 0xCFC-0xCFF, bus 0 registers 0x00-0xFF.
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>

#define PCI_CONFIG_ADDRESS_ENABLE 0x80000000

// Bus, device and function move from bits 20-27/15-19/12-14 to 16-23/11-15/8-10; bits 8-11 of the
// register offset fall away, so offsets above 0xFF are out of reach.
static UINT32 ConfigAddressValue(UINT32 Address) {
  return PCI_CONFIG_ADDRESS_ENABLE | ((Address >> 4) & 0x00FFFF00) | (Address & 0xFC);
}

// Every access is one indivisible sequence: interrupts off, the old CONFIG_ADDRESS saved and put back,
// so an access made from a handler leaves the interrupted sequence's address in place.
typedef struct {
  BOOLEAN InterruptState;
  UINT32 SavedAddress;
} PCI_CONFIG_WINDOW;

static VOID OpenWindow(PCI_CONFIG_WINDOW *Window, UINT32 Address) {
  Window->InterruptState = DisableInterruptsSavingState();
  Window->SavedAddress = PortRead32(PCI_CONFIG_ADDRESS_PORT);
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, ConfigAddressValue(Address));
}

static VOID CloseWindow(const PCI_CONFIG_WINDOW *Window) {
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, Window->SavedAddress);
  RestoreInterruptState(Window->InterruptState);
}

static UINT16 DataPort8(UINT32 Address) { return (UINT16)(PCI_CONFIG_DATA_PORT + (Address & 3)); }

static UINT16 DataPort16(UINT32 Address) { return (UINT16)(PCI_CONFIG_DATA_PORT + (Address & 2)); }

UINT8 PciConfigRead8(UINT32 Address) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  UINT8 Value = PortRead8(DataPort8(Address));
  CloseWindow(&Window);
  return Value;
}

UINT16 PciConfigRead16(UINT32 Address) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  UINT16 Value = PortRead16(DataPort16(Address));
  CloseWindow(&Window);
  return Value;
}

UINT32 PciConfigRead32(UINT32 Address) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  UINT32 Value = PortRead32(PCI_CONFIG_DATA_PORT);
  CloseWindow(&Window);
  return Value;
}

UINT8 PciConfigWrite8(UINT32 Address, UINT8 Value) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  PortWrite8(DataPort8(Address), Value);
  CloseWindow(&Window);
  return Value;
}

UINT16 PciConfigWrite16(UINT32 Address, UINT16 Value) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  PortWrite16(DataPort16(Address), Value);
  CloseWindow(&Window);
  return Value;
}

UINT32 PciConfigWrite32(UINT32 Address, UINT32 Value) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  PortWrite32(PCI_CONFIG_DATA_PORT, Value);
  CloseWindow(&Window);
  return Value;
}

// Read-modify-write stays inside one window: CONFIG_ADDRESS is not written between the read and the write.
UINT8 PciConfigAndOr8(UINT32 Address, UINT8 AndData, UINT8 OrData) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  UINT16 Port = DataPort8(Address);
  UINT8 Value = (UINT8)((PortRead8(Port) & AndData) | OrData);
  PortWrite8(Port, Value);
  CloseWindow(&Window);
  return Value;
}

UINT8 PciConfigOr8(UINT32 Address, UINT8 OrData) { return PciConfigAndOr8(Address, 0xFF, OrData); }

UINT8 PciConfigAnd8(UINT32 Address, UINT8 AndData) { return PciConfigAndOr8(Address, AndData, 0); }

UINT32 PciConfigAndOr32(UINT32 Address, UINT32 AndData, UINT32 OrData) {
  PCI_CONFIG_WINDOW Window;
  OpenWindow(&Window, Address);
  UINT32 Value = (PortRead32(PCI_CONFIG_DATA_PORT) & AndData) | OrData;
  PortWrite32(PCI_CONFIG_DATA_PORT, Value);
  CloseWindow(&Window);
  return Value;
}
