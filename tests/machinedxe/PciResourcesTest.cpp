// HearthPlatformDxe's PCI resource assignment as an image on the DXE stand-in, over the emulated bus with devices
// and bridges of the test's own: every BAR sized and placed aligned, apart and inside its aperture or its bridge's
// window, decoding on only where every resource of the kind was placed, and the display where its driver expects;
// then every function a handle with its device path and PCI I/O.
#include <gtest/gtest.h>

#include <Protocol/DevicePath.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/PciIo.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "dxe/DxeFoundation.h"
#include "machine/EmulatedMachine.h"
#include <Platform/HearthMemoryMap.h>
#include "machine/PciEndpoint.h"
#include "machine/VariableStore.h"

namespace hearth::test {
namespace {

using Kind = PciBar::Kind;
constexpr uint16_t kCommandIo = 0x1, kCommandMemory = 0x2, kCommandBusMaster = 0x4;
constexpr uint64_t kMmio32Base = 0xE0000000, kMmio32Limit = 0xFEC00000;
constexpr uint64_t kIoBase = 0xC000, kIoLimit = 0x10000;
constexpr uint64_t k4G = 0x100000000ull;

struct Platform {
  explicit Platform(MachineType type = MachineType::Q35, uint64_t videoMemory = 16ULL << 20)
      : board(config(type, videoMemory)), foundation((board.makeCurrent(), board.machine()), store) {}
  static MachineConfig config(MachineType type, uint64_t videoMemory) {
    MachineConfig c;
    c.type = type;
    c.stdVgaMemoryBytes = videoMemory;
    return c;
  }
  PciEndpoint &endpoint(uint8_t device, std::vector<PciBar> bars, uint8_t function = 0) {
    endpoints.push_back(std::make_unique<PciEndpoint>(device, function, 0xFF0000, std::move(bars)));
    return *endpoints.back();
  }
  EFI_STATUS start(const char *name) { return foundation.startImage(foundation.loadImage(name)); }

  EmulatedMachine board;
  FlashVariableStore store;
  DxeFoundation foundation;
  std::vector<std::unique_ptr<PciEndpoint>> endpoints;
};

struct Placed {
  uint64_t base, size;
  bool io;
};

// Every placed BAR is aligned to its size, and no two of one space overlap.
void expectApart(std::vector<Placed> placed) {
  std::sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) { return a.base < b.base; });
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].base % placed[i].size, 0u) << std::hex << placed[i].base;
    for (size_t j = i + 1; j < placed.size(); ++j) {
      if (placed[i].io != placed[j].io) continue;
      EXPECT_LE(placed[i].base + placed[i].size, placed[j].base) << std::hex << placed[j].base;
    }
  }
}

// The machine's own devices on both chipsets: the display's framebuffer where its driver would have put it, its
// register window after it, decoding and bus mastering on; the driver then keeps both.
TEST(PciResources, TheMachinesDisplayLandsWhereItsDriverExpectsIt) {
  for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
    for (uint64_t videoMemory : {16ULL << 20, 4ULL << 20}) {
      SCOPED_TRACE(type == MachineType::Q35 ? "q35" : "pc");
      Platform p(type, videoMemory);
      uint16_t hostCommand = p.board.hostBridge().peek16(0x04);
      ASSERT_EQ(p.start("HearthPlatformDxe"), EFI_SUCCESS);
      BochsVga *vga = p.board.stdVga();
      EXPECT_EQ(vga->framebufferDecode(), memory_map::kStdVgaFramebufferBase);
      EXPECT_EQ(vga->mmioDecode(), memory_map::kStdVgaFramebufferBase + videoMemory);
      EXPECT_EQ(vga->peek16(0x04) & 0x7, kCommandMemory | kCommandBusMaster);
      EXPECT_EQ(p.board.hostBridge().peek16(0x04), hostCommand) << "the host bridge is left alone";
      ASSERT_EQ(p.start("BochsDisplayDxe"), EFI_SUCCESS);
      EXPECT_EQ(vga->framebufferDecode(), memory_map::kStdVgaFramebufferBase);
    }
  }
}

// Assorted BARs: 16- and 32-bit I/O decoders, 32- and 64-bit memory, prefetchable or not, on single BARs and on a
// device with several; all in the apertures, aligned, apart, and with decoding on.
TEST(PciResources, SizesAndPlacesEveryKindOfBar) {
  Platform p;
  PciEndpoint &many = p.endpoint(3, {{Kind::Io, 0x100, false, true},
                                     {Kind::Memory32, 0x1000},
                                     {Kind::Memory64, 0x100000, true},
                                     {Kind::Io, 0x20},
                                     {Kind::Memory32, 0x4000000, true}});
  PciEndpoint &io = p.endpoint(4, {{Kind::Io, 0x4}});
  PciEndpoint &wide = p.endpoint(5, {{Kind::Memory64, 0x200000}});
  for (PciEndpoint *e : {&many, &io, &wide}) p.board.pci().attach(e);
  ASSERT_EQ(p.start("HearthPlatformDxe"), EFI_SUCCESS);

  struct Expected {
    PciEndpoint *endpoint;
    unsigned index;
    uint64_t size;
    bool io;
  };
  const Expected bars[] = {{&many, 0, 0x100, true},    {&many, 1, 0x1000, false},    {&many, 2, 0x100000, false},
                           {&many, 3, 0x20, true},     {&many, 4, 0x4000000, false}, {&io, 0, 0x4, true},
                           {&wide, 0, 0x200000, false}};
  std::vector<Placed> placed = {{p.board.stdVga()->framebufferDecode(), 16ULL << 20, false},
                                {p.board.stdVga()->mmioDecode(), 0x1000, false}};
  for (const Expected &bar : bars) {
    uint64_t base = bar.endpoint->barAddress(bar.index);
    SCOPED_TRACE(std::to_string(bar.endpoint->device()) + " BAR " + std::to_string(bar.index));
    if (bar.io) {
      EXPECT_GE(base, kIoBase);
      EXPECT_LE(base + bar.size, kIoLimit);
    } else {
      EXPECT_GE(base, kMmio32Base);
      EXPECT_LE(base + bar.size, kMmio32Limit);
    }
    placed.push_back({base, bar.size, bar.io});
  }
  expectApart(placed);
  EXPECT_EQ(many.barAddress(4), kMmio32Base) << "the largest alignment goes first";
  EXPECT_EQ(many.command() & 0x7, kCommandIo | kCommandMemory | kCommandBusMaster);
  EXPECT_EQ(io.command() & 0x7, kCommandIo | kCommandBusMaster);
  EXPECT_EQ(wide.command() & 0x7, kCommandMemory | kCommandBusMaster);
}

// When the 32-bit aperture cannot hold everything, 64-bit BARs go above RAM (here 4 GiB); a 32-bit BAR that fits
// nowhere stays unassigned with its memory decoding off, and the rest is placed all the same.
TEST(PciResources, SixtyFourBitBarsMoveAbove4GiBAndWhatFitsNowhereStaysOff) {
  Platform p;
  PciEndpoint &big64 = p.endpoint(3, {{Kind::Memory64, 0x20000000, true}});
  PciEndpoint &big32 = p.endpoint(4, {{Kind::Memory32, 0x10000000}});
  PciEndpoint &huge = p.endpoint(5, {{Kind::Memory32, 0x40000000}, {Kind::Io, 0x10}});
  for (PciEndpoint *e : {&big64, &big32, &huge}) p.board.pci().attach(e);
  ASSERT_EQ(p.start("HearthPlatformDxe"), EFI_SUCCESS);
  EXPECT_EQ(big64.barAddress(0), k4G);
  EXPECT_GE(big32.barAddress(0), kMmio32Base);
  EXPECT_LE(big32.barAddress(0) + 0x10000000, kMmio32Limit);
  EXPECT_EQ(huge.barAddress(0), 0u);
  EXPECT_EQ(huge.command() & 0x7, kCommandIo | kCommandBusMaster) << "its I/O was placed, its memory not";
  EXPECT_NE(p.board.stdVga()->framebufferDecode(), 0u);
}

// Bridges on bus 0 get bus numbers depth first and windows that hold what is behind them, in the apertures; a
// bridge with nothing behind it gets a bus and closed windows.
TEST(PciResources, BridgesGetBusNumbersAndWindowsAroundTheirDevices) {
  Platform p;
  PciBridge outer(6, 0), inner(1, 0), empty(7, 0);
  PciEndpoint behind(0, 0, 0xFF0000, {{Kind::Memory32, 0x100000}, {Kind::Io, 0x20}, {Kind::Memory64, 0x200000, true}});
  PciEndpoint deeper(0, 0, 0xFF0000, {{Kind::Memory32, 0x1000}});
  outer.attach(&behind);
  outer.attach(&inner);
  inner.attach(&deeper);
  p.board.pci().attach(&outer);
  p.board.pci().attach(&empty);
  ASSERT_EQ(p.start("HearthPlatformDxe"), EFI_SUCCESS);

  EXPECT_EQ(outer.secondaryBus(), 1);
  EXPECT_EQ(outer.subordinateBus(), 2);
  EXPECT_EQ(inner.secondaryBus(), 2);
  EXPECT_EQ(inner.subordinateBus(), 2);
  EXPECT_EQ(empty.secondaryBus(), 3);
  EXPECT_EQ(empty.subordinateBus(), 3);

  auto inside = [](uint64_t base, uint64_t size, uint64_t windowBase, uint64_t windowLimit) {
    return base != 0 && base >= windowBase && base + size - 1 <= windowLimit;
  };
  EXPECT_TRUE(inside(behind.barAddress(0), 0x100000, outer.memoryBase(), outer.memoryLimit()));
  EXPECT_TRUE(inside(behind.barAddress(1), 0x20, outer.ioBase(), outer.ioLimit()));
  EXPECT_TRUE(inside(behind.barAddress(2), 0x200000, outer.prefetchableBase(), outer.prefetchableLimit()));
  EXPECT_TRUE(inside(deeper.barAddress(0), 0x1000, inner.memoryBase(), inner.memoryLimit()));
  EXPECT_TRUE(inside(inner.memoryBase(), inner.memoryLimit() - inner.memoryBase() + 1, outer.memoryBase(),
                     outer.memoryLimit()));
  EXPECT_TRUE(inside(outer.memoryBase(), outer.memoryLimit() - outer.memoryBase() + 1, kMmio32Base, kMmio32Limit - 1));
  EXPECT_TRUE(inside(outer.ioBase(), outer.ioLimit() - outer.ioBase() + 1, kIoBase, kIoLimit - 1));
  EXPECT_GT(inner.ioBase(), inner.ioLimit()) << "nothing behind it decodes I/O";
  EXPECT_GT(inner.prefetchableBase(), inner.prefetchableLimit());
  EXPECT_GT(empty.memoryBase(), empty.memoryLimit());
  EXPECT_EQ(outer.command() & 0x7, kCommandIo | kCommandMemory | kCommandBusMaster);
  EXPECT_EQ(inner.command() & 0x7, kCommandMemory | kCommandBusMaster);
  EXPECT_EQ(empty.command() & 0x7, 0);
  EXPECT_EQ(behind.command() & 0x7, kCommandIo | kCommandMemory | kCommandBusMaster);
  EXPECT_EQ(deeper.command() & 0x7, kCommandMemory | kCommandBusMaster);
  expectApart({{behind.barAddress(0), 0x100000, false},
               {behind.barAddress(2), 0x200000, false},
               {deeper.barAddress(0), 0x1000, false},
               {p.board.stdVga()->framebufferDecode(), 16ULL << 20, false}});
}

// The function's device path as bytes: PciRoot(0x0), then a PCI node (function, device) per bridge and the function.
std::vector<uint8_t> pciPath(const std::vector<std::pair<uint8_t, uint8_t>> &nodes) {
  std::vector<uint8_t> path = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  for (auto [device, function] : nodes) path.insert(path.end(), {0x01, 0x01, 6, 0, function, device});
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  return path;
}

// Each function behind the bridges is a handle: its path through them, its location, its configuration space, its
// BARs by index with their bounds, the command register as attributes, and DMA as the identity.
TEST(PciResources, EveryFunctionIsAHandleWithItsPathAndPciIo) {
  Platform p;
  PciBridge outer(6, 0);
  PciEndpoint behind(0, 0, 0xFF0000, {{Kind::Memory32, 0x100000}, {Kind::Io, 0x20}});
  outer.attach(&behind);
  p.board.pci().attach(&outer);
  ASSERT_EQ(p.start("HearthPlatformDxe"), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = p.foundation.bootServices();
  EFI_GUID pciIoGuid = EFI_PCI_IO_PROTOCOL_GUID, pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &pciIoGuid, nullptr, &count, &handles), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  std::vector<std::vector<uint8_t>> paths;
  for (UINTN i = 0; i < count; ++i) {
    void *path = nullptr, *interface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(handles[i], &pathGuid, &path), EFI_SUCCESS);
    ASSERT_EQ(bs->HandleProtocol(handles[i], &pciIoGuid, &interface), EFI_SUCCESS);
    auto *bytes = static_cast<const uint8_t *>(path);
    size_t length = 12;
    while (bytes[length] != 0x7F) length += bytes[length + 2];
    paths.emplace_back(bytes, bytes + length + 4);
    if (paths.back() == pciPath({{6, 0}, {0, 0}})) pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
  }
  bs->FreePool(handles);
  EXPECT_NE(std::find(paths.begin(), paths.end(), pciPath({{6, 0}})), paths.end()) << "the bridge has its own";
  EXPECT_EQ(std::count(paths.begin(), paths.end(), pciPath({{0, 0}})), 1) << "the host bridge, once";
  ASSERT_NE(pciIo, nullptr) << "the function behind the bridge";

  UINTN segment = 9, bus = 9, device = 9, function = 9;
  ASSERT_EQ(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINTN>({segment, bus, device, function}), std::vector<UINTN>({0, 1, 0, 0}));
  uint16_t ids[2] = {};
  ASSERT_EQ(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0, 2, ids), EFI_SUCCESS);
  EXPECT_EQ(ids[0], behind.peek16(0x00));
  EXPECT_EQ(ids[1], behind.peek16(0x02));
  uint32_t value = 0;
  struct Access {
    const char *what;
    EFI_STATUS status;
  };
  const Access accesses[] = {
      {"config dword past 256 bytes", pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0xFC, 2, &value)},
      {"config dword off its alignment", pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0x02, 1, &value)},
      {"no such width", pciIo->Pci.Read(pciIo, EfiPciIoWidthMaximum, 0, 1, &value)},
      {"I/O on the memory BAR", pciIo->Io.Read(pciIo, EfiPciIoWidthUint32, 0, 0, 1, &value)},
      {"memory on the I/O BAR", pciIo->Mem.Read(pciIo, EfiPciIoWidthUint32, 1, 0, 1, &value)},
      {"I/O past its BAR", pciIo->Io.Read(pciIo, EfiPciIoWidthUint32, 1, 0x1C, 2, &value)},
      {"a BAR that is not there", pciIo->Io.Read(pciIo, EfiPciIoWidthUint8, 2, 0, 1, &value)},
      {"64-bit port I/O", pciIo->Io.Read(pciIo, EfiPciIoWidthUint64, 1, 0, 1, &value)},
  };
  const EFI_STATUS expected[] = {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                 EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED,       EFI_INVALID_PARAMETER};
  for (size_t i = 0; i < std::size(accesses); ++i) EXPECT_EQ(accesses[i].status, expected[i]) << accesses[i].what;
  uint32_t fifo[8] = {};
  EXPECT_EQ(pciIo->Io.Read(pciIo, EfiPciIoWidthFifoUint32, 1, 0x1C, 8, fifo), EFI_SUCCESS)
      << "a FIFO reads one port, however many times";

  UINT64 supported = 0, current = 0;
  ASSERT_EQ(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSupported, 0, &supported), EFI_SUCCESS);
  EXPECT_EQ(supported & 0x0700,
            UINT64(EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER));
  ASSERT_EQ(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(behind.command() & 0x7, kCommandIo | kCommandBusMaster);
  ASSERT_EQ(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
  EXPECT_EQ(current, UINT64(EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER));
  EXPECT_EQ(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr),
            EFI_UNSUPPORTED);
  ASSERT_EQ(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSet,
                              EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(behind.command() & 0x7, kCommandMemory | kCommandBusMaster);

  // No IOMMU: the device address is the host's, and a 32-bit device cannot reach above 4 GiB.
  EFI_PHYSICAL_ADDRESS deviceAddress = 0;
  void *mapping = nullptr;
  UINTN bytes = 0x1000;
  ASSERT_EQ(pciIo->Map(pciIo, EfiPciIoOperationBusMasterRead, reinterpret_cast<void *>(0x100000), &bytes,
                       &deviceAddress, &mapping),
            EFI_SUCCESS);
  EXPECT_EQ(deviceAddress, 0x100000u);
  EXPECT_EQ(pciIo->Unmap(pciIo, mapping), EFI_SUCCESS);
  EXPECT_EQ(pciIo->Map(pciIo, EfiPciIoOperationBusMasterRead, reinterpret_cast<void *>(k4G), &bytes, &deviceAddress,
                       &mapping),
            EFI_UNSUPPORTED);
  ASSERT_EQ(
      pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(pciIo->Map(pciIo, EfiPciIoOperationBusMasterRead, reinterpret_cast<void *>(k4G), &bytes, &deviceAddress,
                       &mapping),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace hearth::test
