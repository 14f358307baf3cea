// hearth: boots the four modules on an emulated machine, boots Hearth.fd on QEMU, runs the setup browser in either
// world, keeps the state, and builds and inspects configuration database images.
#include <CLI/CLI.hpp>

#include <iostream>

#include "CommandLine.h"
#include "StateCommand.h"
#include "hearth/boot/BootCommand.h"
#include "hearth/format/ReportEncoding.h"
#include "hearth/qemu/QemuCommand.h"
#include "hearth/report/ReportDiffCommand.h"
#include "hearth/setup/SetupCommand.h"
#include "pcd/PcdCommand.h"

namespace {
// A program that asked for JSON reads the error as JSON on standard output too.
bool wantsJson(int argc, char **argv) {
  // Reads the raw arguments, because a parse that threw may have stopped before it set any --json
  // variable. Index 0 is the program's name and is skipped.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

// The message goes to stderr in either mode and the JSON document comes in addition. Returning the
// exit code lets callers write `return fail(...)`.
int fail(const std::string &message, bool json) {
  std::cerr << "hearth: " << message << "\n";
  if (json) {
    hearth::cli::Json error = {
        {"formatVersion", hearth::cli::kReportFormatVersion}, {"completed", false}, {"error", message}};
    std::cout << error.dump(2) << "\n";
  }
  return hearth::cli::kExitError;
}
}  // namespace

// Declares the whole command tree first, then parses, then runs the one command selected. The
// options are bound by reference to the locals below, which therefore have to stay in scope until
// the command has run.
int main(int argc, char **argv) {
  using namespace hearth::cli;
  CLI::App app{"Hearth: boot TokenVault, SmramGate, TpmScout and SetupPanel on an emulated Q35 or i440FX machine"};
  // `hearth` alone thus ends in a RequiredError, which parseErrorText turns into the list of
  // commands.
  app.require_subcommand(1);
  // The two literals are joined at compile time, so HEARTH_VERSION must be defined as a quoted
  // string.
  app.set_version_flag("--version", "hearth " HEARTH_VERSION);

  BootOptions boot;
  bool json = false;
  CLI::App *bootCommand = app.add_subcommand("boot", "run a whole boot and show the debug console and a summary");
  addBootOptions(*bootCommand, boot);
  bootCommand->add_flag("--json", json, "write the whole report as one JSON document");
  BootViews views;
  addBootViewOptions(*bootCommand, views);

  std::string diffFirst, diffSecond;
  CLI::App *diffCommand =
      app.add_subcommand("diff", "show what differs between two reports of hearth boot --json or hearth qemu --json");
  diffCommand->add_option("first", diffFirst, "the first report")->required();
  diffCommand->add_option("second", diffSecond, "the second report")->required();

  // Separate from boot's options, so that neither command's registration touches the values of the
  // other.
  BootOptions setup;
  std::string keys;
  CLI::App *setupCommand = app.add_subcommand("setup", "boot to the setup browser in the terminal");
  addBootOptions(*setupCommand, setup);
  // The option is kept because its count, not the text in keys, later tells whether keys were
  // given.
  CLI::Option *keysOption =
      setupCommand
          ->add_option("--keys", keys, "keys to press instead of the terminal's, e.g. 'down,enter,down,enter,F10'")
          ->check(notEmpty("keys (leave the option out to use the terminal)"));

  QemuOptions qemu;
  // Shared by `qemu` and `qemu setup`: the flag counts whether it stands before or after the word
  // setup.
  bool qemuJson = false;
  std::string qemuKeys;
  CLI::App *qemuCommand = app.add_subcommand("qemu", "boot Hearth.fd on QEMU and show the console and a summary");
  addQemuOptions(*qemuCommand, qemu);
  qemuCommand->add_flag("--json", qemuJson, "write the whole run as one JSON document");
  qemuCommand
      ->add_option("--keys", qemu.keys,
                   "keys to type on COM1, each once the firmware's screen has answered the last, e.g. 'f12,2' "
                   "(f1-f12, esc, enter, up, down, left, right, a letter or digit); 'wait:TEXT' waits for a "
                   "program's own TEXT, and the keys after it go each once COM1 has been quiet a moment")
      ->check(notEmpty("keys to type"));
  // Kept for the check further down: the option belongs to the parent, so `hearth qemu
  // --screendump x.png setup` parses and has to be refused by hand.
  CLI::Option *screendump =
      qemuCommand
          ->add_option("--screendump", qemu.screendump,
                       "ask the firmware to hold after its report, then save the screen (.png or .ppm)")
          ->check(notEmpty("file to save the screen to"));
  qemuCommand->add_option("--variable-writes", qemu.variableWrites,
                          "after the drivers, the firmware writes its counter variable N times (a check of the store)");
  qemuCommand->add_flag("--log-time", qemu.logTime,
                        "after the drivers, the firmware logs the date the runtime service GetTime reads");
  qemuCommand->add_option("--dxe-fault", qemu.dxeFault,
                          "after the drivers, the DXE core raises exception 6 or 14 (a check of its exception report)");
  CLI::App *qemuSetup =
      qemuCommand->add_subcommand("setup", "boot QEMU to the firmware's setup form on COM1, joined to the terminal");
  // Binds the same QemuOptions as the parent, so options on either side of the word setup fill one
  // structure. The keys of setup go to qemuKeys instead, apart from those typed during a plain
  // boot.
  addQemuOptions(*qemuSetup, qemu);
  qemuSetup->add_flag("--json", qemuJson, "write the whole run, COM1's output with it, as one JSON document");
  qemuSetup->add_option("--keys", qemuKeys, "keys to send instead of the terminal's, e.g. 'down,enter,down,enter,f10'")
      ->check(notEmpty("keys (leave the option out to use the terminal)"));

  // One pair serves both reset and show, since exactly one of the two can be selected in a run.
  std::string stateDir;
  bool noWait = false;
  CLI::App *stateCommand = app.add_subcommand("state", "the persistent state (the non-volatile variable store)");
  stateCommand->require_subcommand(1);
  CLI::App *reset = stateCommand->add_subcommand("reset", "start a fresh, empty variable store");
  addStateOptions(*reset, stateDir, noWait, "state directory");
  CLI::App *show = stateCommand->add_subcommand(
      "show", "list the variables of the state's VARS.fd: vendor, name, attributes and contents");
  addStateOptions(*show, stateDir, noWait, "state directory");
  bool stateJson = false;
  show->add_flag("--json", stateJson, "write the variables as one JSON document");

  PcdOptions pcd;
  CLI::App *pcdCommand = app.add_subcommand("pcd", "configuration database images");
  addPcdCommands(*pcdCommand, pcd);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // The help and version requests derive from ParseError, so their handlers must come before its
    // own; otherwise `--help` would be reported as an error. exit() prints the text and returns
    // the success code.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return fail(parseErrorText(app, e), wantsJson(argc, argv));
  }

  try {
    // An App converts to true once the parse has met its command.
    if (*bootCommand) return runBootCommand(boot, json, views);
    if (*diffCommand) return runDiffCommand(diffFirst, diffSecond);
    if (*setupCommand) {
      // Comes before anything is booted, so a missing terminal is reported at once and not after a
      // whole PEI and DXE run.
      requireTerminalOrKeys(keysOption->count() > 0);
      checkBootOptions(setup);
      return runSetupCommand(setup, keys);
    }
    // Must be tested before qemuCommand: `hearth qemu setup` marks the parent as parsed too, and
    // the other order would start a plain boot.
    if (*qemuSetup) {
      if (*screendump) throw std::invalid_argument("--screendump is for a boot; setup ends in a reset or power-off");
      return runQemuSetupCommand(qemu, qemuKeys, qemuJson);
    }
    if (*qemuCommand) return runQemuCommand(qemu, qemuJson);
    if (*reset) {
      // Without --state the string stays empty and chosen() picks the directory; an explicit empty
      // value never gets this far, as notEmpty refuses it in the parse.
      hearth::StateDirectory state(hearth::StateDirectory::chosen(stateDir), lockPolicy(noWait));
      state.reset();
      std::cout << "hearth: fresh variable store in " << state.directory().string() << "\n";
      return kExitOk;
    }
    if (*show) {
      hearth::StateDirectory state(hearth::StateDirectory::chosen(stateDir), lockPolicy(noWait));
      if (stateJson)
        std::cout << hearth::cli::stateJson(state).dump(2) << "\n";
      else
        std::cout << hearth::cli::showState(state);
      return kExitOk;
    }
    if (*pcdCommand) return runPcdCommand(*pcdCommand, pcd);
  } catch (const std::invalid_argument &error) {
    // A bad option: its reason, and where the command's options are described.
    return fail(error.what() + helpPointer(app), (*bootCommand && json) || (*qemuCommand && qemuJson));
  } catch (const std::exception &error) {
    // Must follow the invalid_argument handler, which it would otherwise swallow, as that type
    // derives from std::exception. Failures of the run itself get no --help pointer, since the
    // command line was not at fault. Testing qemuCommand covers its setup as well.
    return fail(error.what(), (*bootCommand && json) || (*qemuCommand && qemuJson));
  }
  // The parser insists on a command and each one has a branch above, so this answers only a
  // command that is declared without a branch.
  return kExitError;
}
