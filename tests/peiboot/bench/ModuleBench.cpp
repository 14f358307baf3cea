// The module bench: scripted PCD_ACCESS_PPI slots and a direct image run under the foundation stand-in.
#include "ModuleBench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace hearth::test {

namespace {
// Runs a single module image against a foundation and a scripted token PPI, and turns recorded
// accesses into readable trace lines. The PPI's functions receive no context argument, so they
// reach their object through this pointer, which the constructor sets. Each call is logged
// together with the console text at that moment before its token is looked up. Setting up the
// bench clears the recorded accesses, so a later trace starts with the module's own.
ScriptedTokens *gTokens = nullptr;
// The PPI descriptor stores the address of this GUID, so it needs static lifetime.
const EFI_GUID kPcdAccessPpiGuid = PCD_ACCESS_PPI_GUID;
}  // namespace

GuidBytes guidOf(const EFI_GUID &guid) { return guidBytes(&guid); }

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

ScriptedTokens::ScriptedTokens() {
  gTokens = this;
  ppi_.ReadUint8 = readUint8;
  ppi_.ReadUint16 = readUint16;
  ppi_.WriteUint8 = writeUint8;
  ppi_.WritePointer = writePointer;
}

ScriptedTokens::~ScriptedTokens() {
  // A newer instance may have taken over the pointer; destroying an older one must not disconnect
  // it.
  if (gTokens == this) gTokens = nullptr;
}

// Requires a living ScriptedTokens, since the pointer is dereferenced unchecked.
ScriptedTokens &ScriptedTokens::current() { return *gTokens; }

std::vector<std::string> ScriptedTokens::writes() const {
  std::vector<std::string> result;
  for (const std::string &entry : log_) {
    if (entry.rfind("Write", 0) == 0) result.push_back(entry);
  }
  return result;
}

void ScriptedTokens::note(std::string call) {
  log_.push_back(std::move(call));
  // Both lists grow together, so an index returned by find() also selects the console text of that
  // call; without a console an empty string keeps them aligned.
  consoleAt_.push_back(console_ ? console_->text() : std::string());
}

size_t ScriptedTokens::find(const std::string &call) const {
  for (size_t i = 0; i < log_.size(); ++i) {
    if (log_[i] == call) return i;
  }
  // A missing call is recorded as a failure and yields index 0, so the caller continues.
  ADD_FAILURE() << call << " was not made";
  return 0;
}

ScriptedTokens::Token &ScriptedTokens::typed(unsigned token, unsigned width, const char *slot) {
  // Stands in for an undefined token so that the caller still gets a reference; its two bytes let
  // readUint16 index both.
  static Token none{0, 0, {0, 0}};
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    ADD_FAILURE() << slot << " of token " << token << ", which this case does not define";
    return none;
  }
  // A wrong width is reported, but the real token is still returned and used. Width 0 marks a
  // pointer token.
  if (it->second.width != width) ADD_FAILURE() << slot << " of token " << token << " of another size";
  return it->second;
}

UINT8 EFIAPI ScriptedTokens::readUint8(UINTN token) {
  ScriptedTokens &self = current();
  self.note("ReadUint8(" + std::to_string(token) + ")");
  return self.typed(static_cast<unsigned>(token), 1, "ReadUint8").bytes[0];
}

UINT16 EFIAPI ScriptedTokens::readUint16(UINTN token) {
  ScriptedTokens &self = current();
  self.note("ReadUint16(" + std::to_string(token) + ")");
  const Token &t = self.typed(static_cast<unsigned>(token), 2, "ReadUint16");
  // The low byte comes first: bytes 0x34, 0x12 read as 0x1234.
  return static_cast<UINT16>(t.bytes[0] | (t.bytes[1] << 8));
}

EFI_STATUS EFIAPI ScriptedTokens::writeUint8(UINTN token, UINT8 value) {
  ScriptedTokens &self = current();
  self.note("WriteUint8(" + std::to_string(token) + "," + std::to_string(value) + ")");
  self.typed(static_cast<unsigned>(token), 1, "WriteUint8").bytes[0] = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScriptedTokens::writePointer(UINTN token, UINTN *size, VOID *buffer) {
  ScriptedTokens &self = current();
  // Logs the size the caller passed, before it can be replaced by the capacity below.
  self.note("WritePointer(" + std::to_string(token) + "," + std::to_string(*size) + ")");
  Token &t = self.typed(static_cast<unsigned>(token), 0, "WritePointer");
  // A scripted failure returns before the store, so the token keeps its old bytes.
  if (self.writePointerStatus_ != EFI_SUCCESS) return self.writePointerStatus_;
  // With a capacity of 16 and a size of 20, the caller gets 16 back in *size along with the error,
  // and nothing is copied.
  if (*size > t.capacity) {
    *size = t.capacity;
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  t.bytes.assign(bytes, bytes + *size);
  return EFI_SUCCESS;
}

ModuleBench::ModuleBench(const MachineConfig &config, bool installTokens) : board_(config) {
  board_.makeCurrent();
  tokens_.watchConsole(board_.console());
  pei_ = std::make_unique<PeiFoundation>(board_.machine(), 1 << 20, config.bootMode);
  if (installTokens) {
    // The descriptor is a member because the PPI database keeps a pointer to it, which must
    // outlive this constructor.
    tokensDescriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPcdAccessPpiGuid,
                         const_cast<PCD_ACCESS_PPI *>(tokens_.ppi())};
    const EFI_PEI_SERVICES **services = pei_->services();
    EXPECT_EQ((*services)->InstallPpi(services, &tokensDescriptor_), EFI_SUCCESS);
  }
  // Only what the module under test does is of interest.
  board_.machine().clearAccesses();
}

ModuleBench::~ModuleBench() = default;

ModuleRun ModuleBench::run(const std::string &module, HaltPolicy policy) {
  // The image is kept in images_ after the run, because PPIs the module installed point into its
  // code.
  images_.push_back(ModuleImage::load(modulePath(module)));
  auto entry = images_.back()->entry<EFI_PEIM_ENTRY_POINT2>();
  ModuleRun result;
  result.name = module;
  HaltPolicy previous = machine().haltPolicy();
  machine().setHaltPolicy(policy);
  // Earlier runs may have left halts on the machine; this count is the index of the first one
  // belonging to this run.
  size_t haltsBefore = machine().halts().size();
  try {
    result.status = entry(nullptr, pei_->services());
    // A halt reaches the result in two ways: when the entry point returns, it is taken from the
    // machine's list, and when the policy throws, from the exception, in which case no status is
    // assigned.
    if (machine().halts().size() > haltsBefore) result.halt = machine().halts()[haltsBefore];
  } catch (const ModuleHalted &halted) {
    result.halt = halted.report;
  }
  machine().setHaltPolicy(previous);
  return result;
}

std::vector<std::string> registerTrace(const std::vector<Access> &accesses) {
  std::vector<std::string> trace;
  // Remembers the last address written to 0xCF8, which tells what a later access to the data ports
  // refers to.
  uint32_t configAddress = 0;
  char line[64];
  for (const Access &a : accesses) {
    bool read = a.kind == AccessKind::PortRead || a.kind == AccessKind::MmioRead;
    bool port = a.kind == AccessKind::PortRead || a.kind == AccessKind::PortWrite;
    bool mmio = a.kind == AccessKind::MmioRead || a.kind == AccessKind::MmioWrite;
    if (!port && !mmio) continue;
    unsigned bits = a.width * 8;
    unsigned long long value = a.value;
    if (port && a.address == 0x402) continue;
    if (port && a.address == 0xCF8 && a.width == 4) {
      if (!read) configAddress = static_cast<uint32_t>(a.value);
      continue;
    }
    // Bit 31 enables configuration cycles; with it clear, the access is listed as ordinary port
    // I/O. For example, after 0x8000009C a byte 0x3F written to 0xCFE gives register 0x9C + 2 and
    // the line \"cfg W8 00.0:9E = 3F\". The bus number is left out.
    if (port && a.address >= 0xCFC && a.address <= 0xCFF && (configAddress & 0x80000000) != 0) {
      unsigned reg = (configAddress & 0xFC) + static_cast<unsigned>(a.address - 0xCFC);
      std::snprintf(line, sizeof line, "cfg %c%u %02X.%X:%02X = %llX", read ? 'R' : 'W', bits,
                    (configAddress >> 11) & 0x1F, (configAddress >> 8) & 7, reg, value);
    } else {
      std::snprintf(line, sizeof line, "%s %c%u %llX = %llX", port ? "io" : "mmio", read ? 'R' : 'W', bits,
                    static_cast<unsigned long long>(a.address), value);
    }
    trace.push_back(line);
  }
  return trace;
}

std::vector<std::string> configWrites(const std::vector<std::string> &trace) {
  std::vector<std::string> writes;
  for (const std::string &line : trace) {
    // The prefix stops before the width, so 8-, 16- and 32-bit writes all match.
    if (line.rfind("cfg W", 0) == 0) writes.push_back(line);
  }
  return writes;
}

std::vector<GuidBytes> ModuleBench::installedGuids() const {
  std::vector<GuidBytes> result;
  for (const auto &entry : pei_->installedPpis()) result.push_back(entry.first);
  return result;
}

}  // namespace hearth::test
