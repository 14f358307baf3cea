// What the hearth command says when a command line or a file is wrong: the reason, the fix and the --help to read;
// and the options every command on a state shares.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "state/StateDirectory.h"

namespace hearth::cli {

// "hearth", "hearth boot", "hearth qemu setup": the command a command line selected, as far as it was parsed.
std::string commandPath(const CLI::App &app);
// " (see hearth boot --help)", for the command a command line selected.
std::string helpPointer(const CLI::App &app);
// One line for a command line CLI11 refused: an unknown command or a repeated option named, and the --help to read.
std::string parseErrorText(const CLI::App &app, const CLI::ParseError &error);

// For an option whose empty value is never meant (--state "" would otherwise mean the default store).
CLI::Validator notEmpty(const std::string &what);

// --state DIR and --no-wait, for every command that keeps or reads a state.
CLI::Option *addStateOptions(CLI::App &app, std::string &stateDir, bool &noWait, const std::string &help);
// A run that finds the state locked says whose lock it waits for, on stderr; with --no-wait it fails at once.
LockPolicy lockPolicy(bool noWait);

// Why a file an option names cannot be read ("FILE is missing", "FILE is a directory, not a file"), or nothing.
std::optional<std::string> unreadableFile(const std::filesystem::path &path);
// The same as an option's check: "--vars: FILE is missing".
CLI::Validator readableFile();
// Throws std::invalid_argument "OPTION: <why>" when the file cannot be read.
void requireReadableFile(const std::string &option, const std::string &path);

// `hearth setup` draws its screen on the terminal; without one, and without --keys, it could only wait, so it
// throws std::invalid_argument saying so.
void requireTerminalOrKeys(bool keysGiven);

}  // namespace hearth::cli
