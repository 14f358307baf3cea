// hearth: boots the four modules on an emulated machine, boots the PEI modules on QEMU, runs the setup browser,
// keeps the state, and builds and inspects configuration database images.
#include <CLI/CLI.hpp>

#include <iostream>

#include "BootCommand.h"
#include "QemuCommand.h"
#include "StateCommand.h"
#include "pcd/PcdCommand.h"
#include "SetupCommand.h"

// Declares the subcommands with the variables their options fill, parses once, then runs the one
// command that was chosen. CLI11 writes into these locals during the parse, so they are declared
// in main and outlive it. Parsing and running have separate try blocks: a usage error points to
// --help, a failure while running does not, and both return kExitError.
int main(int argc, char **argv) {
  using namespace hearth::cli;
  CLI::App app{"Hearth: boot TokenVault, SmramGate, TpmScout and SetupPanel on an emulated Q35 or i440FX machine"};
  app.require_subcommand(1);

  BootOptions boot;
  bool json = false;
  CLI::App *bootCommand = app.add_subcommand("boot", "run a whole boot and show the debug console and a summary");
  addBootOptions(*bootCommand, boot);
  bootCommand->add_flag("--json", json, "write the whole report as one JSON document");

  // Kept apart from the boot command's options, since both commands register the same set through
  // addBootOptions.
  BootOptions setup;
  std::string keys;
  CLI::App *setupCommand = app.add_subcommand("setup", "boot to the setup browser in the terminal");
  addBootOptions(*setupCommand, setup);
  setupCommand->add_option("--keys", keys, "keys to press instead of the terminal's, e.g. 'down,enter,down,enter,F10'");

  QemuOptions qemu;
  bool qemuJson = false;
  CLI::App *qemuCommand =
      app.add_subcommand("qemu", "boot the PEI modules on QEMU under Hearth.fd and show the console and a summary");
  addQemuOptions(*qemuCommand, qemu);
  qemuCommand->add_flag("--json", qemuJson, "write the whole run as one JSON document");

  // Shared by reset and show. Only one of them can be given, because the state command requires
  // exactly one subcommand.
  std::string stateDir;
  CLI::App *stateCommand = app.add_subcommand("state", "the persistent state (the non-volatile variable store)");
  stateCommand->require_subcommand(1);
  CLI::App *reset = stateCommand->add_subcommand("reset", "start a fresh, empty variable store");
  reset->add_option("--state", stateDir, "state directory");
  CLI::App *show = stateCommand->add_subcommand("show", "list the variables of variables.bin and of VARS.fd");
  show->add_option("--state", stateDir, "state directory");

  PcdOptions pcd;
  CLI::App *pcdCommand = app.add_subcommand("pcd", "configuration database images");
  addPcdCommands(*pcdCommand, pcd);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // The help requests derive from CLI::ParseError, so they must be caught before it; otherwise
    // --help would be reported as an error. app.exit prints the help and gives the exit code.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << "hearth: " << e.what() << " (see hearth --help)\n";
    return kExitError;
  }

  try {
    // A CLI::App converts to true when it was named on the command line.
    if (*bootCommand) return runBootCommand(boot, json);
    if (*setupCommand) return runSetupCommand(setup, keys);
    if (*qemuCommand) return runQemuCommand(qemu, qemuJson);
    // The nested commands are tested directly; state itself needs no branch, since the parser
    // refuses it without reset or show.
    if (*reset) {
      hearth::StateDirectory state(hearth::StateDirectory::chosen(stateDir));
      state.reset();
      std::cout << "hearth: fresh variable store in " << state.directory().string() << "\n";
      return kExitOk;
    }
    if (*show) {
      hearth::StateDirectory state(hearth::StateDirectory::chosen(stateDir));
      std::cout << hearth::cli::showState(state);
      return kExitOk;
    }
    if (*pcdCommand) return runPcdCommand(*pcdCommand, pcd);
  } catch (const std::exception &error) {
    std::cerr << "hearth: " << error.what() << "\n";
    return kExitError;
  }
  return kExitError;
}
