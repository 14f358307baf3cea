// PCI resources for the buses below the host bridge: every BAR sized, bridges numbered and given windows, all of it
// placed in the apertures the host bridge forwards (those QEMU's ACPI tables describe), then programmed with
// decoding and bus mastering on.
#pragma once

#include <Base.h>

// Type 0 and type 1 header registers.
#define PCI_VENDOR_ID 0x00
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x0001
#define PCI_COMMAND_MEMORY 0x0002
#define PCI_COMMAND_BUS_MASTER 0x0004
#define PCI_CLASS_REVISION 0x08
#define PCI_HEADER_TYPE 0x0E
#define PCI_HEADER_TYPE_MASK 0x7F
#define PCI_HEADER_MULTI_FUNCTION 0x80
#define PCI_HEADER_DEVICE 0x00
#define PCI_HEADER_BRIDGE 0x01
#define PCI_BAR0 0x10
#define PCI_DEVICE_BARS 6
#define PCI_BRIDGE_BARS 2
#define PCI_BAR_IO 0x01
#define PCI_BAR_MEMORY_TYPE_MASK 0x06
#define PCI_BAR_MEMORY_64 0x04
#define PCI_BAR_PREFETCHABLE 0x08
#define PCI_BAR_IO_ADDRESS_MASK 0xFFFFFFFCu
#define PCI_BAR_MEMORY_ADDRESS_MASK 0xFFFFFFF0u
#define PCI_BRIDGE_BUS_NUMBERS 0x18  // primary, secondary, subordinate, latency
#define PCI_BRIDGE_IO_BASE 0x1C      // base and limit bytes: address bits 12-15, 64 KiB decoders
#define PCI_BRIDGE_MEMORY_BASE 0x20  // base and limit words: address bits 20-31
#define PCI_BRIDGE_PREFETCHABLE_BASE 0x24
#define PCI_BRIDGE_PREFETCHABLE_64 0x0001
#define PCI_BRIDGE_PREFETCHABLE_BASE_UPPER 0x28
#define PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER 0x2C
#define PCI_BRIDGE_IO_UPPER 0x30  // base and limit words: address bits 16-31
#define PCI_BRIDGE_CONTROL 0x3E
#define PCI_BRIDGE_IO_GRANULARITY 0x1000
#define PCI_BRIDGE_MEMORY_GRANULARITY 0x100000
#define PCI_NO_DEVICE 0xFFFF

typedef enum { PciResourceIo, PciResourceMemory, PciResourcePrefetchable, PciResourceKinds } PCI_RESOURCE_KIND;

#define PCI_NO_PARENT 0xFFFF
// A window stands in its bridge's BAR register's place, named by kind.
#define PCI_REGISTER_WINDOW 0xFF

typedef struct {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Register;  // the BAR, or PCI_REGISTER_WINDOW
  UINT8 Kind;      // PCI_RESOURCE_KIND
  BOOLEAN Is64;    // a 64-bit BAR or a 64-bit prefetchable window: it may lie above 4 GiB
  BOOLEAN Placed;
  UINT16 Parent;  // the bridge window it lies in, PCI_NO_PARENT on bus 0
  UINT64 Size;
  UINT64 Alignment;
  UINT64 Base;
} PCI_RESOURCE;

// The BARs and windows of QEMU's buses: a few dozen functions at most.
#define PCI_MAX_RESOURCES 256

typedef struct {
  PCI_RESOURCE Resources[PCI_MAX_RESOURCES];
  UINT32 Count;
  BOOLEAN Overflow;  // more BARs than the table holds: the rest stay unassigned
  UINT32 Buses;      // bus numbers handed out, bus 0 included
  UINT32 Unplaced;   // resources that did not fit their aperture or window
} PCI_RESOURCE_MAP;

// Where the host bridge forwards cycles to PCI: each aperture is [Base, Limit).
typedef struct {
  UINT64 IoBase;
  UINT64 IoLimit;
  UINT64 Mmio32Base;
  UINT64 Mmio32Limit;
  UINT64 Mmio64Base;
  UINT64 Mmio64Limit;
} PCI_APERTURES;

// Sizes every BAR below bus 0 and numbers the bridges (decoding off while a BAR holds the sizing pattern).
VOID PciCollectResources(PCI_RESOURCE_MAP *Map);
// Places what was collected; a 64-bit BAR on bus 0 goes above 4 GiB only when the 32-bit aperture cannot hold all.
VOID PciPlaceResources(PCI_RESOURCE_MAP *Map, const PCI_APERTURES *Apertures);
// Writes the BARs and windows, then turns on the decoding whose resources were all placed, and bus mastering.
VOID PciProgramResources(const PCI_RESOURCE_MAP *Map);
