// PCI resource assignment: collection (BAR sizing and bus numbering, depth first), placement (largest alignment
// first, so that power-of-two BARs pack without gaps) and programming.
#include "PciResources.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PciLib.h>

#define PCI_MAX_BUS 0xFF

static UINT32 Config(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return PciCfgAddress(Bus, Device, Function, Register);
}

static PCI_RESOURCE *AddResource(PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register,
                                 UINT8 Kind, UINT16 Parent) {
  if (Map->Count == PCI_MAX_RESOURCES) {
    Map->Overflow = TRUE;
    return NULL;
  }
  PCI_RESOURCE *Resource = &Map->Resources[Map->Count++];
  MemZero(Resource, sizeof(*Resource));
  Resource->Bus = Bus;
  Resource->Device = Device;
  Resource->Function = Function;
  Resource->Register = Register;
  Resource->Kind = Kind;
  Resource->Parent = Parent;
  return Resource;
}

// All ones into the BAR and back: the bits that stay zero below the lowest writable one give the size. Returns
// how many BAR registers the BAR takes.
static UINT8 SizeBar(PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 BarsEnd,
                     const UINT16 *Parents) {
  UINT32 Address = Config(Bus, Device, Function, Register);
  UINT32 Original = PciConfigRead32(Address);
  PciConfigWrite32(Address, 0xFFFFFFFF);
  UINT32 Probe = PciConfigRead32(Address);
  PciConfigWrite32(Address, Original);
  if (Probe == 0) return 1;
  if ((Probe & PCI_BAR_IO) != 0) {
    UINT32 Mask = Probe & PCI_BAR_IO_ADDRESS_MASK;
    // A decoder of 16 address bits reads zeros above them; QEMU's take writes there.
    if ((Mask & 0xFFFF0000u) == 0) Mask |= 0xFFFF0000u;
    UINT32 Size = ~Mask + 1;
    if (Size == 0 || (Size & (Size - 1)) != 0) return 1;
    PCI_RESOURCE *Resource = AddResource(Map, Bus, Device, Function, Register, PciResourceIo, Parents[PciResourceIo]);
    if (Resource != NULL) Resource->Size = Resource->Alignment = Size;
    return 1;
  }
  // The last BAR has no upper half to pair with: the register after it is another one's.
  BOOLEAN Is64 = (Probe & PCI_BAR_MEMORY_TYPE_MASK) == PCI_BAR_MEMORY_64 && Register + 4 < BarsEnd;
  UINT64 Mask = Probe & PCI_BAR_MEMORY_ADDRESS_MASK;
  if (Is64) {
    UINT32 Upper = Config(Bus, Device, Function, (UINT8)(Register + 4));
    UINT32 UpperOriginal = PciConfigRead32(Upper);
    PciConfigWrite32(Upper, 0xFFFFFFFF);
    Mask |= (UINT64)PciConfigRead32(Upper) << 32;
    PciConfigWrite32(Upper, UpperOriginal);
  } else {
    if (Mask == 0) return 1;
    Mask |= 0xFFFFFFFF00000000ull;
  }
  UINT8 Taken = Is64 ? 2 : 1;
  UINT64 Size = ~Mask + 1;
  if (Size == 0 || (Size & (Size - 1)) != 0) return Taken;
  UINT8 Kind = (Probe & PCI_BAR_PREFETCHABLE) != 0 ? PciResourcePrefetchable : PciResourceMemory;
  PCI_RESOURCE *Resource = AddResource(Map, Bus, Device, Function, Register, Kind, Parents[Kind]);
  if (Resource != NULL) {
    Resource->Size = Resource->Alignment = Size;
    Resource->Is64 = Is64;
  }
  return Taken;
}

// The children of a window (or of bus 0) that pass Want64 (-1: all, 0: only those that must stay below 4 GiB,
// 1: only 64-bit ones) and the kind mask, in placement order: largest alignment first, then as found.
static UINT32 Children(const PCI_RESOURCE_MAP *Map, UINT16 Parent, UINT32 KindMask, INT32 Want64, UINT16 *List) {
  UINT32 Count = 0;
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    const PCI_RESOURCE *Resource = &Map->Resources[Index];
    if (Resource->Parent != Parent || Resource->Size == 0 || (KindMask & (1u << Resource->Kind)) == 0) continue;
    if (Want64 >= 0 && (Resource->Is64 ? 1 : 0) != Want64) continue;
    UINT32 At = Count++;
    while (At > 0 && Map->Resources[List[At - 1]].Alignment < Resource->Alignment) {
      List[At] = List[At - 1];
      At--;
    }
    List[At] = (UINT16)Index;
  }
  return Count;
}

// The bytes the children take when packed from an address aligned to the first one's alignment.
static UINT64 PackedSize(const PCI_RESOURCE_MAP *Map, const UINT16 *List, UINT32 Count) {
  UINT64 End = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const PCI_RESOURCE *Resource = &Map->Resources[List[Index]];
    End = ALIGN_VALUE(End, Resource->Alignment) + Resource->Size;
  }
  return End;
}

// A bridge's window covers its children, in the bridge's own granularity.
static VOID SizeWindow(PCI_RESOURCE_MAP *Map, UINT16 Window) {
  UINT16 List[PCI_MAX_RESOURCES];
  PCI_RESOURCE *Resource = &Map->Resources[Window];
  UINT32 Count = Children(Map, Window, ~0u, -1, List);
  if (Count == 0) return;
  UINT64 Granularity = Resource->Kind == PciResourceIo ? PCI_BRIDGE_IO_GRANULARITY : PCI_BRIDGE_MEMORY_GRANULARITY;
  UINT64 Alignment = Map->Resources[List[0]].Alignment;
  Resource->Alignment = Alignment > Granularity ? Alignment : Granularity;
  Resource->Size = ALIGN_VALUE(PackedSize(Map, List, Count), Granularity);
  // Above 4 GiB only when every BAR behind it can follow.
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (!Map->Resources[List[Index]].Is64) Resource->Is64 = FALSE;
  }
}

static VOID ScanBus(PCI_RESOURCE_MAP *Map, UINT8 Bus, const UINT16 *Parents);

// The bridge gets the next bus number and, while its own bus is scanned, every number above it, so that
// configuration cycles reach bridges behind it; then the subordinate number closes the range behind it.
static VOID ScanBridge(PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 Device, UINT8 Function, const UINT16 *Parents) {
  UINT16 Windows[PciResourceKinds];
  UINT16 Prefetchable = PciConfigRead16(Config(Bus, Device, Function, PCI_BRIDGE_PREFETCHABLE_BASE));
  for (UINT8 Kind = 0; Kind < PciResourceKinds; Kind++) {
    PCI_RESOURCE *Window = AddResource(Map, Bus, Device, Function, PCI_REGISTER_WINDOW, Kind, Parents[Kind]);
    if (Window == NULL) return;
    Window->Is64 = Kind == PciResourcePrefetchable && (Prefetchable & 0xF) == PCI_BRIDGE_PREFETCHABLE_64;
    Windows[Kind] = (UINT16)(Map->Count - 1);
  }
  if (Map->Buses > PCI_MAX_BUS) return;
  UINT8 Secondary = (UINT8)Map->Buses++;
  UINT32 Numbers = Config(Bus, Device, Function, PCI_BRIDGE_BUS_NUMBERS);
  UINT32 Latency = PciConfigRead32(Numbers) & 0xFF000000u;
  PciConfigWrite32(Numbers, Latency | (UINT32)PCI_MAX_BUS << 16 | (UINT32)Secondary << 8 | Bus);
  ScanBus(Map, Secondary, Windows);
  UINT8 Subordinate = (UINT8)(Map->Buses - 1);
  PciConfigWrite32(Numbers, Latency | (UINT32)Subordinate << 16 | (UINT32)Secondary << 8 | Bus);
  for (UINT8 Kind = 0; Kind < PciResourceKinds; Kind++) SizeWindow(Map, Windows[Kind]);
}

static VOID ScanFunction(PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Header,
                         const UINT16 *Parents) {
  UINT8 Type = Header & PCI_HEADER_TYPE_MASK;
  if (Type != PCI_HEADER_DEVICE && Type != PCI_HEADER_BRIDGE) return;
  // The host bridge's own registers are the chipset's, not resources for this bus.
  if (Bus == 0 && PciConfigRead16(Config(Bus, Device, Function, PCI_CLASS_REVISION + 2)) == 0x0600) return;
  UINT32 Command = Config(Bus, Device, Function, PCI_COMMAND);
  UINT16 Decode = PciConfigRead16(Command);
  // Decoding stays off while a BAR holds the sizing pattern, so no window lands where it would.
  if ((Decode & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) != 0) {
    PciConfigWrite16(Command, (UINT16)(Decode & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
  }
  UINT8 Bars = Type == PCI_HEADER_BRIDGE ? PCI_BRIDGE_BARS : PCI_DEVICE_BARS;
  for (UINT8 Bar = 0; Bar < Bars;) {
    Bar = (UINT8)(Bar + SizeBar(Map, Bus, Device, Function, (UINT8)(PCI_BAR0 + 4 * Bar), (UINT8)(PCI_BAR0 + 4 * Bars),
                                Parents));
  }
  if ((Decode & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) != 0) PciConfigWrite16(Command, Decode);
  if (Type == PCI_HEADER_BRIDGE) ScanBridge(Map, Bus, Device, Function, Parents);
}

static VOID ScanBus(PCI_RESOURCE_MAP *Map, UINT8 Bus, const UINT16 *Parents) {
  for (UINT8 Device = 0; Device < 32; Device++) {
    for (UINT8 Function = 0; Function < 8; Function++) {
      if (PciConfigRead16(Config(Bus, Device, Function, PCI_VENDOR_ID)) == PCI_NO_DEVICE) {
        // Without function 0 the device is absent, whatever the other numbers answer.
        if (Function == 0) break;
        continue;
      }
      UINT8 Header = PciConfigRead8(Config(Bus, Device, Function, PCI_HEADER_TYPE));
      ScanFunction(Map, Bus, Device, Function, Header, Parents);
      if (Function == 0 && (Header & PCI_HEADER_MULTI_FUNCTION) == 0) break;
    }
  }
}

VOID PciCollectResources(PCI_RESOURCE_MAP *Map) {
  MemZero(Map, sizeof(*Map));
  Map->Buses = 1;
  const UINT16 Parents[PciResourceKinds] = {PCI_NO_PARENT, PCI_NO_PARENT, PCI_NO_PARENT};
  ScanBus(Map, 0, Parents);
}

// Packs the children from Base up; a window that fits has its own children placed inside it.
static VOID Place(PCI_RESOURCE_MAP *Map, UINT16 Parent, UINT32 KindMask, INT32 Want64, UINT64 Base, UINT64 Limit) {
  UINT16 List[PCI_MAX_RESOURCES];
  UINT32 Count = Children(Map, Parent, KindMask, Want64, List);
  UINT64 Next = Base;
  for (UINT32 Index = 0; Index < Count; Index++) {
    PCI_RESOURCE *Resource = &Map->Resources[List[Index]];
    UINT64 Start = ALIGN_VALUE(Next, Resource->Alignment);
    if (Start < Next || Start > Limit || Resource->Size > Limit - Start) continue;
    Resource->Base = Start;
    Resource->Placed = TRUE;
    Next = Start + Resource->Size;
    if (Resource->Register == PCI_REGISTER_WINDOW) {
      Place(Map, List[Index], ~0u, -1, Resource->Base, Resource->Base + Resource->Size);
    }
  }
}

VOID PciPlaceResources(PCI_RESOURCE_MAP *Map, const PCI_APERTURES *Apertures) {
  const UINT32 Io = 1u << PciResourceIo;
  const UINT32 Memory = 1u << PciResourceMemory | 1u << PciResourcePrefetchable;
  Place(Map, PCI_NO_PARENT, Io, -1, Apertures->IoBase, Apertures->IoLimit);
  UINT16 List[PCI_MAX_RESOURCES];
  UINT32 Count = Children(Map, PCI_NO_PARENT, Memory, -1, List);
  if (PackedSize(Map, List, Count) <= Apertures->Mmio32Limit - Apertures->Mmio32Base) {
    Place(Map, PCI_NO_PARENT, Memory, -1, Apertures->Mmio32Base, Apertures->Mmio32Limit);
  } else {
    Place(Map, PCI_NO_PARENT, Memory, 0, Apertures->Mmio32Base, Apertures->Mmio32Limit);
    Place(Map, PCI_NO_PARENT, Memory, 1, Apertures->Mmio64Base, Apertures->Mmio64Limit);
  }
  Map->Unplaced = 0;
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    if (Map->Resources[Index].Size != 0 && !Map->Resources[Index].Placed) Map->Unplaced++;
  }
}

// A closed window has its base above its limit.
static VOID ProgramWindow(const PCI_RESOURCE *Window) {
  BOOLEAN Open = Window->Placed && Window->Size != 0;
  UINT64 Base = Open ? Window->Base : ~(UINT64)0;
  UINT64 Limit = Open ? Window->Base + Window->Size - 1 : 0;
  UINT8 Bus = Window->Bus, Device = Window->Device, Function = Window->Function;
  switch (Window->Kind) {
    case PciResourceIo:
      PciConfigWrite8(Config(Bus, Device, Function, PCI_BRIDGE_IO_BASE), (UINT8)((Base >> 8) & 0xF0));
      PciConfigWrite8(Config(Bus, Device, Function, PCI_BRIDGE_IO_BASE + 1), (UINT8)((Limit >> 8) & 0xF0));
      PciConfigWrite32(Config(Bus, Device, Function, PCI_BRIDGE_IO_UPPER),
                       Open ? (UINT32)((Limit >> 16) << 16 | ((Base >> 16) & 0xFFFF)) : 0);
      break;
    case PciResourceMemory:
      PciConfigWrite16(Config(Bus, Device, Function, PCI_BRIDGE_MEMORY_BASE), (UINT16)((Base >> 16) & 0xFFF0));
      PciConfigWrite16(Config(Bus, Device, Function, PCI_BRIDGE_MEMORY_BASE + 2), (UINT16)((Limit >> 16) & 0xFFF0));
      break;
    default:
      PciConfigWrite16(Config(Bus, Device, Function, PCI_BRIDGE_PREFETCHABLE_BASE), (UINT16)((Base >> 16) & 0xFFF0));
      PciConfigWrite16(Config(Bus, Device, Function, PCI_BRIDGE_PREFETCHABLE_BASE + 2),
                       (UINT16)((Limit >> 16) & 0xFFF0));
      PciConfigWrite32(Config(Bus, Device, Function, PCI_BRIDGE_PREFETCHABLE_BASE_UPPER),
                       Open ? (UINT32)(Base >> 32) : 0);
      PciConfigWrite32(Config(Bus, Device, Function, PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER),
                       Open ? (UINT32)(Limit >> 32) : 0);
      break;
  }
}

static BOOLEAN SameFunction(const PCI_RESOURCE *A, const PCI_RESOURCE *B) {
  return A->Bus == B->Bus && A->Device == B->Device && A->Function == B->Function;
}

VOID PciProgramResources(const PCI_RESOURCE_MAP *Map) {
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    const PCI_RESOURCE *Resource = &Map->Resources[Index];
    if (Resource->Register == PCI_REGISTER_WINDOW) {
      ProgramWindow(Resource);
      continue;
    }
    if (!Resource->Placed) continue;
    UINT32 Bar = Config(Resource->Bus, Resource->Device, Resource->Function, Resource->Register);
    PciConfigWrite32(Bar, (UINT32)Resource->Base);
    if (Resource->Is64) PciConfigWrite32(Bar + 4, (UINT32)(Resource->Base >> 32));
  }
  // A function's BARs and windows lie together in the map; a kind with one resource left out stays off, as its
  // BAR would decode at zero.
  for (UINT32 First = 0; First < Map->Count;) {
    BOOLEAN Wanted[2] = {FALSE, FALSE};
    BOOLEAN Missing[2] = {FALSE, FALSE};
    UINT32 End = First;
    for (; End < Map->Count && SameFunction(&Map->Resources[First], &Map->Resources[End]); End++) {
      const PCI_RESOURCE *Resource = &Map->Resources[End];
      if (Resource->Size == 0) continue;
      UINT8 Space = Resource->Kind == PciResourceIo ? 0 : 1;
      Wanted[Space] = TRUE;
      if (!Resource->Placed) Missing[Space] = TRUE;
    }
    const PCI_RESOURCE *Owner = &Map->Resources[First];
    UINT16 Enable =
        (UINT16)((Wanted[0] && !Missing[0] ? PCI_COMMAND_IO : 0) | (Wanted[1] && !Missing[1] ? PCI_COMMAND_MEMORY : 0));
    if (Enable != 0) {
      UINT32 Command = Config(Owner->Bus, Owner->Device, Owner->Function, PCI_COMMAND);
      PciConfigWrite16(Command, (UINT16)(PciConfigRead16(Command) | Enable | PCI_COMMAND_BUS_MASTER));
    }
    First = End;
  }
}
