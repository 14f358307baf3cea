// `hearth qemu`: boots the PEI modules on QEMU under Hearth.fd (our reset vector, SEC and PEI core), shows the
// modules' console and a summary of what the run tells: each stage from the foundation's log, a halt from the
// console, the report channel as it came.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "Protocol.h"

namespace hearth::cli {

struct QemuOptions {
  std::string machine = "q35";
  std::string memory = "2G";
  std::string tpm = "crb";
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  bool noDebugConsole = false;
  std::string modules;  // comma list; empty: the machine type's own
  double timeoutSeconds = 30;
  bool timeoutGiven = false;
  bool gdb = false;
  uint16_t gdbPort = 1234;
  std::string variables;  // a VARS.fd image for flash unit 1; empty: none
  std::string state;      // a state directory whose VARS.fd is flash unit 1; empty: none
};

void addQemuOptions(CLI::App &app, QemuOptions &options);

// The whole run as a JSON document: what `--json` prints and what the summary is formatted from.
Json runQemuBoot(const QemuOptions &options);

std::string formatQemuSummary(const Json &report);

int runQemuCommand(const QemuOptions &options, bool json);

// The build tree's firmware output (images, SecCore), from $HEARTH_FIRMWARE_BUILD or the tree it was built in.
std::filesystem::path firmwareBuildDir();

}  // namespace hearth::cli
