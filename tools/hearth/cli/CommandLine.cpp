// Words for refused command lines and unreadable files, and the state options with their lock policy.
#include "CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>

namespace hearth::cli {

namespace {

// The deepest subcommand the parse reached.
const CLI::App &selected(const CLI::App &app) {
  // Without a filter, CLI11's get_subcommands() holds just the subcommands the parse has met, so
  // an empty list ends the walk. When none was met, the result is app itself, and parseErrorText
  // relies on that identity.
  const CLI::App *at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return *at;
}

std::string commandList(const CLI::App &app) {
  // The filter that accepts everything yields the declared subcommands, parsed or not, which is
  // what an error has to offer.
  std::vector<const CLI::App *> commands = app.get_subcommands([](const CLI::App *) { return true; });
  std::string list;
  for (size_t i = 0; i < commands.size(); ++i) {
    // The first name is tested before the last, so a lone name gets no separator: one gives "a",
    // two "a or b", three "a, b or c".
    list += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
  }
  return list;
}

}  // namespace

std::string commandPath(const CLI::App &app) {
  std::string path = "hearth";  // CLI11 names the top level after argv[0], which may be any path
  for (const CLI::App *at = &app; !at->get_subcommands().empty();) {
    at = at->get_subcommands().front();
    path += " " + at->get_name();
  }
  return path;
}

// The leading space is part of the text, so callers append it directly to a finished message.
std::string helpPointer(const CLI::App &app) { return " (see " + commandPath(app) + " --help)"; }

// Tries the specific reasons first and returns at the first that fits; whatever fits none keeps
// CLI11's own wording.
std::string parseErrorText(const CLI::App &app, const CLI::ParseError &error) {
  const CLI::App &at = selected(app);
  std::string command = commandPath(app);
  std::string help = helpPointer(app);
  // Compares addresses: at the top level " for hearth" would add nothing, so the phrase stays
  // empty.
  std::string of = &at == &app ? "" : " for " + command;
  bool hasCommands = !at.get_subcommands([](const CLI::App *) { return true; }).empty();
  if (hasCommands) {
    for (const std::string &word : at.remaining()) {
      if (word.empty() || word[0] == '-') continue;
      return "unknown command '" + word + "'" + of + " (" + commandList(at) + ")" + help;
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
      // `hearth state --fast` gives "unknown option --fast for hearth state; hearth state needs a
      // command: reset or show", so both mistakes are told at once.
      std::string unknown = at.remaining().empty() ? "" : "unknown option " + at.remaining().front() + of + "; ";
      return unknown + command + " needs a command: " + commandList(at) + help;
    }
  }
  if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
    // An extra word before the subcommand is the parent's.
    bool own = !at.remaining().empty();
    // Words the selected command did not leave itself are searched for in the whole tree, and an
    // option found that way goes without " for ...", which would name the wrong command.
    std::vector<std::string> words = own ? at.remaining() : app.remaining(true);
    if (!words.empty()) {
      const std::string &word = words.front();
      // A lone "-" is by custom an argument, not an option, hence the length test.
      if (word.size() > 1 && word[0] == '-') return "unknown option " + word + (own ? of : "") + help;
      return command + " takes no argument '" + word + "'" + help;
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
    for (const CLI::Option *option : at.get_options()) {
      // `--state a --state b` leaves a count of 2 under CLI11's default policy, Throw; options
      // with another policy settle repeats themselves and are passed over.
      if (option->count() > 1 && option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw) {
        return option->get_name() + " is given " + std::to_string(option->count()) + " times; give it once" + help;
      }
    }
    // "--keys: 1 required TEXT missing": the option came last, without its value.
    std::smatch missing;
    // The smatch points into the string it matched, so the text needs a named variable that
    // outlives the match.
    std::string what = error.what();
    if (std::regex_match(what, missing, std::regex("(\\S+): 1 required \\S+ missing"))) {
      return missing[1].str() + " needs a value" + help;
    }
  }
  if (dynamic_cast<const CLI::ConversionError *>(&error) != nullptr) {
    // "Could not convert: --sku = x"
    std::smatch value;
    std::string what = error.what();
    if (std::regex_match(what, value, std::regex("Could not convert: (\\S+) = (.*)"))) {
      return value[1].str() + " '" + value[2].str() + "' is not a number" + help;
    }
  }
  // Refusals by a validator, such as that of readableFile, end here with their reason already in
  // the text.
  return error.what() + help;
}

CLI::Validator notEmpty(const std::string &what) {
  // A CLI11 validator answers with a string: empty accepts the value, anything else is the reason
  // for refusing it.
  return CLI::Validator(
      [what](std::string &value) { return value.empty() ? "an empty value names no " + what : std::string(); }, "");
}

// CLI11 keeps references to stateDir and noWait and writes them during the parse, so both must
// live at least that long.
CLI::Option *addStateOptions(CLI::App &app, std::string &stateDir, bool &noWait, const std::string &help) {
  CLI::Option *state = app.add_option("--state", stateDir, help)
                           ->type_name("DIR")
                           ->check(notEmpty("state directory (leave the option out for the default state)"));
  app.add_flag("--no-wait", noWait, "fail at once when another run holds the state's lock, instead of waiting");
  return state;
}

LockPolicy lockPolicy(bool noWait) {
  LockPolicy policy;
  policy.wait = !noWait;
  // The notice goes to stderr so that a JSON document on standard output stays parseable.
  policy.onWait = [](const std::string &notice) { std::cerr << "hearth: " << notice << "\n" << std::flush; };
  return policy;
}

std::optional<std::string> unreadableFile(const std::filesystem::path &path) {
  // Tested first, because the status of an empty path would come back as not found and give a
  // message with no name in it.
  if (path.empty()) return std::string("an empty value names no file");
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return path.string() + " is missing";
  // Other failures of status(), such as a parent directory that may not be searched, match neither
  // type and get their reason from open() below.
  if (status.type() == std::filesystem::file_type::directory) return path.string() + " is a directory, not a file";
  // Opened without waiting: a FIFO with no writer would hold a plain open (the reader refuses it later).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path.string() + ": " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

CLI::Validator readableFile() {
  return CLI::Validator([](std::string &path) { return unreadableFile(path).value_or(""); }, "FILE");
}

// For a path checked outside the parser; main catches the invalid_argument and adds the --help
// pointer.
void requireReadableFile(const std::string &option, const std::string &path) {
  if (std::optional<std::string> why = unreadableFile(path)) throw std::invalid_argument(option + ": " + *why);
}

void requireTerminalOrKeys(bool keysGiven) {
  // Both ends must be terminals: `hearth setup | cat` is refused although its input is one.
  if (keysGiven || (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))) return;
  throw std::invalid_argument(
      "no terminal to draw the setup screen on (standard input and output must be one); give the keys with "
      "--keys, e.g. --keys down,enter,F10");
}

}  // namespace hearth::cli
