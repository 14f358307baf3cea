// The machine a boot runs on, as the command line gives it: the options `hearth boot` (the host world) and
// `hearth qemu` share. Each command binds them with its own help and checks, and adds its world's own options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hearth::cli {

struct MachineOptions {
  std::string machine = "q35";
  std::string memory = "2G";
  std::string tpm = "crb";
  std::string gop = "std";
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  std::optional<uint16_t> tsegMbytes;  // the Q35's extended TSEG size in MiB; absent: the machine's own, 16
  bool noDebugConsole = false;
  std::string modules;   // comma list; empty: the machine type's own
  std::string stateDir;  // `hearth boot`: empty for the default state; `hearth qemu`: empty for none
  bool noWait = false;   // a state locked by another run fails the run instead of making it wait
};

}  // namespace hearth::cli
