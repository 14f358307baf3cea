// Decoding the access stream: kinds, the PCI configuration latch, names, the filter.
#include "AccessTrace.h"

#include <stdexcept>

#include "PciBus.h"

namespace hearth {

namespace {
// Turns each raw machine access into one labelled record and keeps it if the filter lets it
// through. The one piece of state carried between accesses is the last CONFIG_ADDRESS value, which
// gives a later data-port access its PCI meaning, so accesses must arrive in the order they were
// made. Decoding comes first, then the filter, then the limit.
constexpr uint32_t kConfigEnable = 0x80000000;
// Indexed by the numeric value of TraceKind, so the order here must match the enum;
// traceKindFromName walks the same six entries.
const char *const kKindNames[] = {"port", "mmio", "pci", "cpuid", "msr", "flag"};
}  // namespace

const char *traceKindName(TraceKind kind) { return kKindNames[static_cast<int>(kind)]; }

TraceKind traceKindFromName(const std::string &name) {
  for (int i = 0; i < 6; ++i) {
    if (name == kKindNames[i]) return static_cast<TraceKind>(i);
  }
  throw std::invalid_argument("unknown access kind '" + name + "' (port, mmio, pci, cpuid, msr, flag)");
}

bool TraceFilter::accepts(const TraceRecord &record) const {
  if (!modules.empty() && !modules.count(record.module)) return false;
  if (!kinds.empty() && !kinds.count(record.kind)) return false;
  // For a PCI record the address is already the register offset, so a range is compared with that
  // and not with the I/O port.
  return !range || (record.address >= range->first && record.address <= range->second);
}

void AccessTrace::observe(const Access &access) {
  if (access.kind == AccessKind::Pause) return;
  TraceRecord record;
  record.module = access.module.empty() ? "foundation" : access.module;
  record.width = access.width;
  record.address = access.address;
  record.value = access.value;
  record.string = access.string;
  record.count = access.count;
  record.picoseconds = start_ + access.picoseconds;
  switch (access.kind) {
    case AccessKind::PortRead:
    case AccessKind::PortWrite: {
      record.kind = TraceKind::Port;
      record.write = access.kind == AccessKind::PortWrite;
      uint16_t port = static_cast<uint16_t>(access.address);
      // The latch is updated before any filtering, so configuration cycles still decode when the
      // address writes themselves are filtered out.
      if (port == PciHost::kAddressPort && record.write && !access.string)
        configAddress_ = static_cast<uint32_t>(access.value);
      bool data = port >= PciHost::kDataPort && port <= PciHost::kDataPort + 3;
      // With 0x8000F8DC latched, an access at kDataPort + 1 decodes to bus 0, device 0x1F,
      // function 0, offset 0xDD. With the enable bit clear it stays a plain port access.
      if (data && !access.string && (configAddress_ & kConfigEnable) != 0) {
        PciLocation at{static_cast<uint8_t>(configAddress_ >> 16), static_cast<uint8_t>((configAddress_ >> 11) & 0x1F),
                       static_cast<uint8_t>((configAddress_ >> 8) & 0x7),
                       static_cast<uint8_t>((configAddress_ & 0xFC) + (port - PciHost::kDataPort))};
        record.kind = TraceKind::Pci;
        record.pci = at;
        record.address = at.offset;
        record.name = names_.pci(at);
      } else {
        record.name = names_.port(port);
      }
      break;
    }
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
      record.kind = TraceKind::Mmio;
      record.write = access.kind == AccessKind::MmioWrite;
      record.name = names_.mmio(access.address);
      break;
    case AccessKind::Cpuid:
      record.kind = TraceKind::Cpuid;
      record.name = RegisterNames::cpuid(static_cast<uint32_t>(access.address));
      break;
    case AccessKind::MsrRead:
    case AccessKind::MsrWrite:
      record.kind = TraceKind::Msr;
      record.write = access.kind == AccessKind::MsrWrite;
      record.name = RegisterNames::msr(static_cast<uint32_t>(access.address));
      break;
    case AccessKind::FlagsRead:
    case AccessKind::InterruptsOff:
    case AccessKind::InterruptsOn:
      record.kind = TraceKind::Flag;
      record.write = access.kind != AccessKind::FlagsRead;
      record.name = "interrupt flag";
      break;
    case AccessKind::Pause:
      return;
  }
  if (access.string) record.data = access.data;
  if (!filter_.accepts(record)) return;
  // Tested after the filter, so rejected records count neither towards the limit nor as dropped.
  if (filter_.limit != 0 && records_.size() >= filter_.limit) {
    ++dropped_;
    return;
  }
  records_.push_back(std::move(record));
}

}  // namespace hearth
