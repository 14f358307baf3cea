// The PCI functions as UEFI handles: each function's EFI_PCI_IO_PROTOCOL instance, with the BARs the resource
// assignment placed for it, and the device path that names it.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>

#include "PciResources.h"

typedef enum { PciBarAbsent, PciBarIo, PciBarMemory } PCI_BAR_KIND;

typedef struct {
  UINT8 Kind;  // PCI_BAR_KIND
  BOOLEAN Prefetchable;
  UINT64 Base;
  UINT64 Size;
} PCI_IO_BAR;

typedef struct {
  // First: the protocol pointer a caller hands back is the device's.
  EFI_PCI_IO_PROTOCOL PciIo;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  // The one attribute kept outside the command register: whether the device takes 64-bit DMA addresses.
  BOOLEAN DualAddressCycle;
  UINT64 Supports;
  PCI_IO_BAR Bars[PCI_DEVICE_BARS];
  EFI_HANDLE Handle;
} PCI_IO_DEVICE;

// Fills the protocol's table and the device's BARs from the placed resources.
VOID PciIoInitialize(PCI_IO_DEVICE *Device, const PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 DeviceNumber, UINT8 Function);
// One handle per function on every bus the resource assignment numbered, each with its device path
// PciRoot(0x0)/Pci(...)[/Pci(...)] and its EFI_PCI_IO_PROTOCOL.
EFI_STATUS PciInstallDevices(const PCI_RESOURCE_MAP *Map);
