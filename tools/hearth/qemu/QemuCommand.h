// `hearth qemu`: boots Hearth.fd on QEMU (our reset vector, SEC, PEI core and what follows), shows the modules'
// console and a summary of what the run tells: each stage from the foundation's log, a halt from the console, the
// report channel as it came; with --screendump, the screen once the firmware holds. `hearth qemu setup` joins the
// firmware's setup form on COM1 to the terminal, or feeds it a script of keys.
#pragma once

#include <Platform/HearthSettings.h>

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QemuRun.h"
#include "flash/FlashImage.h"
#include "hearth/boot/BootRequest.h"
#include "hearth/cli/MachineOptions.h"
#include "state/StateDirectory.h"

namespace hearth::cli {

// The machine (gop: std or std:16M, 16 MiB of video memory, std:4M, or none for no display; the state's VARS.fd is
// flash unit 1), and what only a QEMU run takes.
struct QemuOptions : MachineOptions {
  double timeoutSeconds = 30;
  bool timeoutGiven = false;
  bool gdb = false;
  uint16_t gdbPort = 1234;
  std::string variables;        // a VARS.fd image for flash unit 1; empty: none
  std::string screendump;       // where the screen goes once the firmware holds (.png or .ppm); empty: no screendump
  uint64_t variableWrites = 0;  // times the firmware writes its counter variable after the drivers (a store check)
  bool logTime = false;         // the firmware logs the date GetTime reads after the drivers
  uint64_t dxeFault = 0;        // the exception the DXE core raises after the drivers; 0: none
  unsigned smp = 1;             // QEMU's -smp: the processors
  bool reboot = false;          // a reset boots the firmware again (QEMU without -no-reboot)
  std::string kernel;           // QEMU's -kernel, -initrd and -append; empty: not given
  std::string initrd;
  std::string append;
  std::vector<std::string> disks;  // FILE[,bus=virtio|sata], each a raw disk image; virtio when no bus is given
  std::string keys;                // keys typed on COM1 (`hearth qemu --keys`), comma separated; empty: none
};

// The options both `hearth qemu` and `hearth qemu setup` take; a command line may give them before or after
// "setup", so both bind the same options.
void addQemuOptions(CLI::App &app, QemuOptions &options);

// fw_cfg files that ask the DXE phase for something (firmware/Include/Platform/HearthSettings.h lists the rest):
// "1" in hold makes it halt after its report instead of powering off; "1" in setup runs the setup browser.
constexpr const char *kHoldSetting = HEARTH_SETTING_HOLD;
constexpr const char *kSetupSetting = HEARTH_SETTING_SETUP;
constexpr const char *kVariableWritesSetting = HEARTH_SETTING_VARIABLE_WRITES;
constexpr const char *kLogTimeSetting = HEARTH_SETTING_LOG_TIME;
constexpr const char *kDxeFaultSetting = HEARTH_SETTING_DXE_FAULT;

// A QEMU run of the options made ready: Hearth.fd and the settings in a temporary directory, swtpm, and the state
// held locked until QEMU is done with its VARS.fd. Dropped in reverse order: swtpm ends before its directory goes.
struct QemuMachine {
  QemuOptions options;
  MachineConfig machine;
  std::vector<std::string> modules;
  flash::FlashImage image;
  BootRequest request;
  std::unique_ptr<StateDirectory> state;
  std::unique_ptr<TemporaryDirectory> dir;
  std::map<std::string, std::filesystem::path> settings;   // fw_cfg name -> file
  std::vector<std::pair<std::string, std::string>> flags;  // fw_cfg name -> string
  std::unique_ptr<SoftwareTpm> tpm;
  QemuLaunch launch;
};

// Throws std::invalid_argument for bad options and std::runtime_error for a missing build or a bad store image.
// With --reboot, the resets a run lets the machine make before it ends the run as a reset loop (a fault at every
// boot), rather than at the timeout.
constexpr unsigned kRebootBound = 16;

std::unique_ptr<QemuMachine> prepareQemu(const QemuOptions &options,
                                         std::vector<std::pair<std::string, std::string>> flags = {});

// Whether the firmware, asked to hold, has come to where it holds: its screen is final and QEMU may be ended.
// The DXE core says "DxeCore: hold" on the foundation's log before it halts.
bool firmwareHolds(const QemuRun &run);

// The run as a JSON document (what `--json` prints and the summary is formatted from): the result, the stages
// from the foundation's log, the PEI state from the report channel, the variable store the PEI core saw.
Json qemuReport(const QemuMachine &qemu, const QemuOutcome &outcome);

// The whole run as `hearth qemu --json` prints it.
Json runQemuBoot(const QemuOptions &options);

std::string formatQemuSummary(const Json &report);

// The bytes COM1 carries for each key of a `hearth qemu --keys` script: f1-f12, esc, enter, up, down, left, right,
// and any single letter, digit or sign as itself; `wait:TEXT`, the text a program of its own shows before the keys
// after it, as a NUL and the text. Throws std::invalid_argument for a word that names no key.
std::vector<std::string> parseSerialKeys(const std::string &script);

int runQemuCommand(const QemuOptions &options, bool json);

// `hearth qemu setup`: the terminal on COM1 until QEMU ends, or the keys of the script (`hearth setup --keys`
// syntax) fed to it one at a time.
int runQemuSetupCommand(const QemuOptions &options, const std::string &keys, bool json);

// The build tree's firmware output (images, SecCore), from $HEARTH_FIRMWARE_BUILD or the tree it was built in.
std::filesystem::path firmwareBuildDir();

std::string withoutCarriageReturns(const std::string &text);

}  // namespace hearth::cli
