// One PEI module under test: the emulated machine, the PEI foundation stand-in, and a scripted configuration
// database serving PCD_ACCESS_PPI in place of TokenVault, so each case sets exactly the tokens it needs.
#pragma once

#include <Ppi/PcdAccess.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader/ModuleImage.h"
#include "machine/EmulatedMachine.h"
#include "pei/PeiFoundation.h"

namespace hearth::test {

// The typed slots that SmramGate and TpmScout call, over a table of tokens with fixed sizes. A read of the
// wrong width or of an unknown token fails the test, as TokenVault's size assertion would stop the module.
class ScriptedTokens {
 public:
  ScriptedTokens();
  ~ScriptedTokens();
  ScriptedTokens(const ScriptedTokens &) = delete;
  ScriptedTokens &operator=(const ScriptedTokens &) = delete;

  void define8(unsigned token, uint8_t value) { tokens_[token] = {1, 1, {value}}; }
  void define16(unsigned token, uint16_t value) {
    tokens_[token] = {2, 2, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}};
  }
  void definePointer(unsigned token, size_t capacity, std::vector<uint8_t> value) {
    tokens_[token] = {0, capacity, std::move(value)};
  }
  uint8_t value8(unsigned token) const { return tokens_.at(token).bytes.at(0); }
  const std::vector<uint8_t> &bytes(unsigned token) const { return tokens_.at(token).bytes; }
  void setWritePointerStatus(EFI_STATUS status) { writePointerStatus_ = status; }

  // Every call in order: "ReadUint8(12)", "WriteUint8(12,3)", "WritePointer(9,16)", "ReadUint16(11)".
  const std::vector<std::string> &log() const { return log_; }
  std::vector<std::string> writes() const;
  // The debug console text as it stood when the nth logged call was made: orders calls against messages.
  void watchConsole(const DebugConsole *console) { console_ = console; }
  const std::string &consoleAt(size_t call) const { return consoleAt_.at(call); }
  size_t find(const std::string &call) const;

  const PCD_ACCESS_PPI *ppi() const { return &ppi_; }

 private:
  struct Token {
    unsigned width;  // 1, 2, or 0 for a pointer token
    size_t capacity;
    std::vector<uint8_t> bytes;
  };
  static ScriptedTokens &current();
  static UINT8 EFIAPI readUint8(UINTN token);
  static UINT16 EFIAPI readUint16(UINTN token);
  static EFI_STATUS EFIAPI writeUint8(UINTN token, UINT8 value);
  static EFI_STATUS EFIAPI writePointer(UINTN token, UINTN *size, VOID *buffer);
  Token &typed(unsigned token, unsigned width, const char *slot);
  void note(std::string call);

  std::map<unsigned, Token> tokens_;
  std::vector<std::string> log_;
  std::vector<std::string> consoleAt_;
  const DebugConsole *console_ = nullptr;
  EFI_STATUS writePointerStatus_ = EFI_SUCCESS;
  PCD_ACCESS_PPI ppi_{};
};

class ModuleBench {
 public:
  explicit ModuleBench(const MachineConfig &config, bool installTokens = true);
  ~ModuleBench();

  EmulatedMachine &board() { return board_; }
  Machine &machine() { return board_.machine(); }
  PeiFoundation &pei() { return *pei_; }
  ScriptedTokens &tokens() { return tokens_; }
  std::string console() const { return board_.consoleText(); }

  // Loads a fresh image of the module and calls its entry point under the Stop policy.
  ModuleRun run(const std::string &module, HaltPolicy policy = HaltPolicy::Stop);

  template <typename Ppi>
  Ppi *locate(const GuidBytes &guid) {
    return static_cast<Ppi *>(pei_->locatePpi(guid));
  }
  std::vector<GuidBytes> installedGuids() const;

 private:
  EmulatedMachine board_;
  std::unique_ptr<PeiFoundation> pei_;
  ScriptedTokens tokens_;
  EFI_PEI_PPI_DESCRIPTOR tokensDescriptor_{};
  std::vector<std::unique_ptr<ModuleImage>> images_;
};

// The device-register accesses of a record, one line each, in order: "cfg R8 00.0:9E = 38" for a configuration
// cycle (device.function:register), "io W8 70 = 34", "mmio R32 FED40030 = 3900". The debug console, the
// interrupt flag and the saving and restoring of CONFIG_ADDRESS are left out (PciWindowAudit checks those).
std::vector<std::string> registerTrace(const std::vector<Access> &accesses);
// Only the configuration writes of a trace.
std::vector<std::string> configWrites(const std::vector<std::string> &trace);

GuidBytes guidOf(const EFI_GUID &guid);
std::string hex(uint64_t value);

}  // namespace hearth::test
