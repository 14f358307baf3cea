// The register table: each device's registers by offset and size, and the devices by where they decode.
#include "RegisterNames.h"

#include <Platform/HearthMemoryMap.h>

#include <initializer_list>

#include "EmulatedMachine.h"

namespace hearth {

namespace {

// One row of a table: the name covers the bytes from offset up to, but not including, offset +
// size.
struct Register {
  // Counted from the start of whatever block the table describes: a function's configuration
  // space, the PM block or one TPM locality.
  uint32_t offset;
  uint32_t size;
  const char *name;
};

// The register that holds `offset`, with the byte offset into it where the access starts elsewhere.
std::string find(std::initializer_list<Register> table, uint32_t offset, const std::string &prefix) {
  // The first row that covers the offset wins, so rows that overlapped would make their order
  // matter.
  for (const Register &r : table) {
    if (offset >= r.offset && offset < r.offset + r.size) {
      std::string name = prefix + r.name;
      // The distance is in decimal. In the header table CLASS_CODE starts at 0x09 with 3 bytes, so
      // 0x0B gives "CLASS_CODE+2", while 0x0C already belongs to CACHE_LINE_SIZE.
      return offset == r.offset ? name : name + "+" + std::to_string(offset - r.offset);
    }
  }
  // Empty means no row matched. Callers test for it to fall back to a more general name, so it
  // must not carry the prefix.
  return {};
}

// The type 0 header every function has.
std::string header(uint8_t offset, const std::string &prefix) {
  // Offsets between the rows, such as 0x28-0x2B and 0x35-0x3B, and those from 0x3E up have no name
  // here. As pci() asks this table last, they come out empty unless the device's own table names
  // them.
  return find({{0x00, 2, "VENDOR_ID"},
               {0x02, 2, "DEVICE_ID"},
               {0x04, 2, "COMMAND"},
               {0x06, 2, "STATUS"},
               {0x08, 1, "REVISION_ID"},
               {0x09, 3, "CLASS_CODE"},
               {0x0C, 1, "CACHE_LINE_SIZE"},
               {0x0D, 1, "LATENCY_TIMER"},
               {0x0E, 1, "HEADER_TYPE"},
               {0x0F, 1, "BIST"},
               {0x10, 4, "BAR0"},
               {0x14, 4, "BAR1"},
               {0x18, 4, "BAR2"},
               {0x1C, 4, "BAR3"},
               {0x20, 4, "BAR4"},
               {0x24, 4, "BAR5"},
               {0x2C, 2, "SUBSYSTEM_VENDOR_ID"},
               {0x2E, 2, "SUBSYSTEM_ID"},
               {0x30, 4, "EXPANSION_ROM"},
               {0x34, 1, "CAPABILITIES"},
               {0x3C, 1, "INTERRUPT_LINE"},
               {0x3D, 1, "INTERRUPT_PIN"}},
              offset, prefix);
}

// Holds just the registers particular to this device; for the common header pci() goes on to
// header() with the same "Q35 " prefix. The PAM registers are a row each so that every byte gets
// its own number instead of an offset from PAM0.
std::string q35HostBridge(uint8_t offset) {
  return find({{q35::kExtTsegMbytes, 2, "EXT_TSEG_MBYTES"},
               {q35::kGgc, 2, "GGC"},
               {q35::kDeven, 4, "DEVEN"},
               {q35::kPciexbar, 8, "PCIEXBAR"},
               {q35::kPam0, 1, "PAM0"},
               {q35::kPam0 + 1, 1, "PAM1"},
               {q35::kPam0 + 2, 1, "PAM2"},
               {q35::kPam0 + 3, 1, "PAM3"},
               {q35::kPam0 + 4, 1, "PAM4"},
               {q35::kPam0 + 5, 1, "PAM5"},
               {q35::kPam0 + 6, 1, "PAM6"},
               {q35::kSmram, 1, "SMRAM"},
               {q35::kEsmramc, 1, "ESMRAMC"},
               {q35::kTom, 2, "TOM"},
               {q35::kTouud, 2, "TOUUD"},
               {q35::kGbsm, 4, "GBSM"},
               {q35::kBgsm, 4, "BGSM"},
               {q35::kTsegmb, 4, "TSEGMB"},
               {q35::kTolud, 2, "TOLUD"}},
              offset, "Q35 ");
}

// The eight PIRQ routing bytes form two groups of four, the second 8 bytes after the first. A byte
// inside a group shows by its offset: the third one of the first group is "PIRQA-D_ROUT+2".
std::string ich9Lpc(uint8_t offset) {
  return find({{q35::kPmbase, 4, "PMBASE"},
               {q35::kAcpiCntl, 1, "ACPI_CNTL"},
               {q35::kGpiobase, 4, "GPIOBASE"},
               {q35::kGc, 1, "GC"},
               {q35::kPirqARoute, 4, "PIRQA-D_ROUT"},
               {q35::kPirqARoute + 8, 4, "PIRQE-H_ROUT"},
               {q35::kRcba, 4, "RCBA"}},
              offset, "ICH9 LPC ");
}

// DRB is one row of eight bytes, so its fourth byte is "I440FX DRB+3", whereas the PAM bytes are
// named one by one.
std::string i440fxHostBridge(uint8_t offset) {
  return find({{i440fx::kPmccfg, 2, "PMCCFG"},
               {i440fx::kPam0, 1, "PAM0"},
               {i440fx::kPam0 + 1, 1, "PAM1"},
               {i440fx::kPam0 + 2, 1, "PAM2"},
               {i440fx::kPam0 + 3, 1, "PAM3"},
               {i440fx::kPam0 + 4, 1, "PAM4"},
               {i440fx::kPam0 + 5, 1, "PAM5"},
               {i440fx::kPam0 + 6, 1, "PAM6"},
               {i440fx::kDrb0, 8, "DRB"},
               {i440fx::kSmram, 1, "SMRAM"}},
              offset, "I440FX ");
}

// PMBA and SMBBA are four bytes wide, so an access to the upper half of either is named with "+2".
std::string piix4Pm(uint8_t offset) {
  return find({{i440fx::kPmba, 4, "PMBA"},
               {i440fx::kPmregmisc, 1, "PMREGMISC"},
               {i440fx::kSmbba, 4, "SMBBA"},
               {i440fx::kSmbhstcfg, 1, "SMBHSTCFG"}},
              offset, "PIIX4 PM ");
}

// The TPM's registers in one locality's 4 KiB, as the interface that answers lays them out.
std::string tpmRegister(TpmModel model, uint32_t offset) {
  // Both CRB models share one layout; whatever else the configuration holds falls through to the
  // FIFO table below.
  if (model == TpmModel::Crb || model == TpmModel::CrbIdleBypass) {
    // The data buffer is a single row of 0xF80 bytes: an access 16 bytes into it reads "TPM CRB
    // DATA_BUFFER+16".
    return find({{TpmCrbDevice::kLocState, 4, "LOC_STATE"},
                 {TpmCrbDevice::kLocCtrl, 4, "LOC_CTRL"},
                 {TpmCrbDevice::kLocSts, 4, "LOC_STS"},
                 {TpmCrbDevice::kIntfId, 8, "INTF_ID"},
                 {TpmCrbDevice::kCtrlExt, 8, "CTRL_EXT"},
                 {TpmCrbDevice::kCtrlReq, 4, "CTRL_REQ"},
                 {TpmCrbDevice::kCtrlSts, 4, "CTRL_STS"},
                 {TpmCrbDevice::kCtrlCancel, 4, "CTRL_CANCEL"},
                 {TpmCrbDevice::kCtrlStart, 4, "CTRL_START"},
                 {TpmCrbDevice::kCtrlIntEnable, 4, "CTRL_INT_ENABLE"},
                 {TpmCrbDevice::kCtrlIntSts, 4, "CTRL_INT_STS"},
                 {TpmCrbDevice::kCtrlCmdSize, 4, "CTRL_CMD_SIZE"},
                 {TpmCrbDevice::kCtrlCmdLaddr, 4, "CTRL_CMD_LADDR"},
                 {TpmCrbDevice::kCtrlCmdHaddr, 4, "CTRL_CMD_HADDR"},
                 {TpmCrbDevice::kCtrlRspSize, 4, "CTRL_RSP_SIZE"},
                 {TpmCrbDevice::kCtrlRspAddr, 8, "CTRL_RSP_ADDR"},
                 {TpmCrbDevice::kDataBuffer, 0xF80, "DATA_BUFFER"}},
                offset, "TPM CRB ");
  }
  // The FIFO (TIS) layout; a window with no device behind it is read at these offsets by the interface probe.
  return find({{TpmFifoDevice::kAccess, 1, "ACCESS"},
               {TpmFifoDevice::kIntEnable, 4, "INT_ENABLE"},
               {TpmFifoDevice::kIntVector, 1, "INT_VECTOR"},
               {TpmFifoDevice::kIntStatus, 4, "INT_STATUS"},
               {TpmFifoDevice::kIntfCapability, 4, "INTF_CAPABILITY"},
               {TpmFifoDevice::kSts, 4, "STS"},
               {TpmFifoDevice::kDataFifo, 4, "DATA_FIFO"},
               {TpmFifoDevice::kInterfaceId, 4, "INTERFACE_ID"},
               {TpmFifoDevice::kDidVid, 4, "DID_VID"},
               {TpmFifoDevice::kRid, 1, "RID"}},
              offset, "TPM ");
}

// For ranges named as a whole, without a table. The offset is decimal like the one find() adds, so
// 0x1000 bytes into the VPD gives "flash VPD+4096".
std::string withOffset(const char *name, uint64_t offset) {
  return offset == 0 ? std::string(name) : std::string(name) + "+" + std::to_string(offset);
}

}  // namespace

// Picks the device's own table and its prefix by board type and location. A name left empty there
// is looked up in the common header under the same prefix.
std::string RegisterNames::pci(const PciLocation &at) const {
  if (at.bus != 0) return {};
  std::string name;
  std::string prefix;
  // Any type other than Q35 is treated as the I440FX board. The same slot can mean different
  // devices on the two, so each chipset branch depends on this.
  bool q35 = board_.config().type == MachineType::Q35;
  if (at.device == 0 && at.function == 0) {
    name = q35 ? q35HostBridge(at.offset) : i440fxHostBridge(at.offset);
    prefix = q35 ? "Q35 " : "I440FX ";
  } else if (q35 && at.device == 31 && at.function == 0) {
    name = ich9Lpc(at.offset);
    prefix = "ICH9 LPC ";
  } else if (!q35 && at.device == 1 && at.function == 0) {
    // No table for this function: the name stays empty and just its common header registers are
    // named.
    prefix = "PIIX3 ";
  } else if (!q35 && at.device == 1 && at.function == 3) {
    name = piix4Pm(at.offset);
    prefix = "PIIX4 PM ";
  } else if (board_.config().stdVgaMemoryBytes != 0 && at.device == stdVgaSlot(board_.config().type) &&
             at.function == 0) {
    prefix = "VGA ";
  } else {
    // Returning here keeps an unknown function from reaching the header fallback, which would name
    // its registers without saying whose they are.
    return {};
  }
  // Offset 0x00 of device 0 on Q35 is in no chipset row, so it becomes "Q35 VENDOR_ID".
  return name.empty() ? header(at.offset, prefix) : name;
}

std::string RegisterNames::port(uint16_t port) const {
  PmIoBlock &block = board_.pmBlock();
  // The PM block is tried first and at the base it decodes now, so it takes precedence over the
  // fixed ports below if they overlap. Without a decoded base the block is skipped.
  if (std::optional<uint16_t> base = block.decodedBase(); base && port >= *base && port < *base + block.size()) {
    std::string name = find({{0x00, 2, "PM1_STS"},
                             {0x02, 2, "PM1_EN"},
                             {0x04, 2, "PM1_CNT"},
                             {PmIoBlock::kTimerOffset, 4, "PM_TMR"},
                             {0x20, 8, "GPE0"},
                             {0x30, 4, "SMI_EN"},
                             {0x34, 4, "SMI_STS"}},
                            port - *base, "ACPI ");
    // A port inside the block but between rows still tells where it lies: offset 0x28, just past
    // GPE0, gives "ACPI PM block+40".
    return name.empty() ? "ACPI PM block+" + std::to_string(port - *base) : name;
  }
  if (port >= Uart16550::kBasePort && port <= Uart16550::kBasePort + Uart16550::kScr) {
    // Indexed by the port's distance from the base, so the order must follow the register offsets
    // and reach as far as kScr. A slash separates the read and write meanings of one port.
    static const char *const kUart[] = {"RBR/THR", "IER", "IIR/FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
    return std::string("COM1 ") + kUart[port - Uart16550::kBasePort];
  }
  // These match the exact port: the port after one of them gets no name from it.
  switch (port) {
    case Cmos::kIndexPort:
      return "CMOS index";
    case Cmos::kDataPort:
      return "CMOS data";
    case Cmos::kUpperIndexPort:
      return "CMOS upper index";
    case Cmos::kUpperDataPort:
      return "CMOS upper data";
    case 0x402:
      return "debug console";
    case memory_map::kReportPort:
      return "report channel";
    case memory_map::kFoundationLogPort:
      return "foundation log";
    case memory_map::kDebugExitPort:
      return "debug exit";
    case FwCfgDevice::kSelectorPort:
      return "fw_cfg selector";
    case FwCfgDevice::kDataPort:
      return "fw_cfg data";
    case PciHost::kAddressPort:
      return "PCI CONFIG_ADDRESS";
    // This port lies inside the four bytes that start at CONFIG_ADDRESS, which is why that
    // register is matched at its first port alone.
    case 0xCF9:
      return "reset control";
    case bochs_vga::kIndexPort:
      return "VGA DISPI index";
    case bochs_vga::kDataPort:
      return "VGA DISPI data";
    case bochs_vga::kAttributePort:
      return "VGA attribute";
    case bochs_vga::kInputStatus1Port:
      return "VGA input status 1";
  }
  // Software reaches single bytes of the selected dword through these four ports, so the third one
  // is "PCI CONFIG_DATA+2".
  if (port >= PciHost::kDataPort && port <= PciHost::kDataPort + 3)
    return withOffset("PCI CONFIG_DATA", port - PciHost::kDataPort);
  return {};
}

std::string RegisterNames::mmio(uint64_t address) const {
  // kLast is inclusive, unlike the ends of the flash ranges below.
  if (address >= TpmWindow::kBase && address <= TpmWindow::kLast) {
    uint64_t offset = address - TpmWindow::kBase;
    // The remainder selects the register and the quotient the locality: with 4 KiB localities,
    // offset 0x2018 is register 0x18 of locality 2.
    std::string name = tpmRegister(board_.config().tpm, static_cast<uint32_t>(offset % TpmWindow::kLocalitySize));
    std::string locality = " (locality " + std::to_string(offset / TpmWindow::kLocalitySize) + ")";
    return (name.empty() ? "TPM window" : name) + locality;
  }
  using namespace memory_map;
  // The named parts of the flash must be tested before the flash as a whole, which would otherwise
  // claim their addresses. SEC runs to the end of the flash.
  if (address >= kSecBase && address < kFlashBase + kFlashSize) return withOffset("flash SEC", address - kSecBase);
  if (address >= kBootVolumeBase && address < kBootVolumeBase + kBootVolumeSize) {
    return withOffset("flash boot volume", address - kBootVolumeBase);
  }
  if (address >= kVpdBase && address < kVpdBase + kVpdSize) return withOffset("flash VPD", address - kVpdBase);
  // What is left of the flash outside the parts above.
  if (address >= kFlashBase && address < kFlashBase + kFlashSize) return withOffset("flash", address - kFlashBase);
  if (address >= kVariableStoreBase && address < kVariableStoreBase + kVariableStoreSize) {
    return withOffset("flash VARS.fd", address - kVariableStoreBase);
  }
  // The window is as long as the configured VGA memory, so with none configured no address
  // matches.
  if (address >= kStdVgaFramebufferBase && address < kStdVgaFramebufferBase + board_.config().stdVgaMemoryBytes &&
      board_.config().stdVgaMemoryBytes != 0) {
    return withOffset("VGA framebuffer", address - kStdVgaFramebufferBase);
  }
  return {};
}

// Leaf numbers do not depend on the board's state, so this and msr() are static and match exact
// values.
std::string RegisterNames::cpuid(uint32_t leaf) {
  switch (leaf) {
    case 0x00000000:
      return "CPUID highest leaf and vendor";
    case 0x00000001:
      return "CPUID version and features";
    case 0x80000000:
      return "CPUID highest extended leaf";
    case 0x8000001F:
      return "CPUID memory encryption";
  }
  return {};
}

std::string RegisterNames::msr(uint32_t index) {
  switch (index) {
    case 0x0000001B:
      return "IA32_APIC_BASE";
    case 0xC0000080:
      return "IA32_EFER";
    case 0xC0010131:
      return "SEV_STATUS";
  }
  return {};
}

}  // namespace hearth
