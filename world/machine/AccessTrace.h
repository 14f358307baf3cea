// The machine's record of accesses as a person reads it: each access with the module that made it, the PCI
// configuration cycles decoded to bus, device, function and register, and the register's name; kept as the boot
// runs, through a filter, so a boot of many thousands of polls keeps only what was asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Machine.h"
#include "RegisterNames.h"

namespace hearth {

enum class TraceKind { Port, Mmio, Pci, Cpuid, Msr, Flag };

const char *traceKindName(TraceKind kind);
// "port", "mmio", "pci", "cpuid", "msr" or "flag"; throws std::invalid_argument for anything else.
TraceKind traceKindFromName(const std::string &name);

struct TraceRecord {
  std::string module;  // the image whose code made the access; "foundation" for the host's own
  TraceKind kind = TraceKind::Port;
  bool write = false;
  unsigned width = 0;    // bytes
  uint64_t address = 0;  // port, physical address, CPUID leaf, MSR index; for PCI the register offset
  std::optional<PciLocation> pci;
  uint64_t value = 0;  // for a string transfer, its item count is in count and its bytes in data
  bool string = false;
  uint64_t count = 0;
  std::vector<uint8_t> data;
  std::string name;  // the register's name, "" when the machine does not know it
  uint64_t picoseconds = 0;
};

struct TraceFilter {
  std::set<std::string> modules;                       // empty: every module
  std::set<TraceKind> kinds;                           // empty: every kind
  std::optional<std::pair<uint64_t, uint64_t>> range;  // first and last address, inclusive
  // The most records kept (0: all); a TPM that never grants its locality is polled for a million accesses.
  uint64_t limit = kDefaultLimit;
  static constexpr uint64_t kDefaultLimit = 200'000;
  bool accepts(const TraceRecord &record) const;
};

class AccessTrace {
 public:
  AccessTrace(EmulatedMachine &board, TraceFilter filter, uint64_t startPicoseconds = 0)
      : names_(board), filter_(std::move(filter)), start_(startPicoseconds) {}

  // Feed every access in order (the machine's observer); PAUSE is not an access and is left out.
  void observe(const Access &access);
  const std::vector<TraceRecord> &records() const { return records_; }
  // Records that passed the filter past its limit, counted but not kept.
  uint64_t dropped() const { return dropped_; }

 private:
  RegisterNames names_;
  TraceFilter filter_;
  uint64_t start_;
  uint32_t configAddress_ = 0;  // CONFIG_ADDRESS as the last write left it
  std::vector<TraceRecord> records_;
  uint64_t dropped_ = 0;
};

}  // namespace hearth
