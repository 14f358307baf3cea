// The setup screen over the setup browser, driven by a key script or by the terminal (SetupTerminal.cpp), and
// what the command says and returns once the form has been left.
#include "SetupCommand.h"

#include <Library/PrintLib.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "SetupTerminal.h"
#include "hearth/cli/CommandLine.h"
#include "hearth/format/HexText.h"

namespace hearth::cli {

namespace {

struct KeyWord {
  const char *name;
  SETUP_KEY key;
};

// The first word of each key is its name in messages.
constexpr KeyWord kKeyWords[] = {
    {"up", SetupKeyUp},       {"k", SetupKeyUp},       {"down", SetupKeyDown},     {"j", SetupKeyDown},
    {"left", SetupKeyLeft},   {"h", SetupKeyLeft},     {"right", SetupKeyRight},   {"l", SetupKeyRight},
    {"enter", SetupKeyEnter}, {"esc", SetupKeyEscape}, {"escape", SetupKeyEscape}, {"f10", SetupKeyCommit},
    {"q", SetupKeyQuit},      {"y", SetupKeyYes},      {"n", SetupKeyNo},
};

// Has the shape SetupScreenStart takes as its callback, so the screen code and statusText get
// their status names from the same place. %r is PrintLib's format for an EFI_STATUS.
void statusName(EFI_STATUS status, CHAR8 *buffer, UINTN size) { PrintAscii(buffer, size, "%r", status); }

std::string statusText(EFI_STATUS status) {
  CHAR8 text[64];
  statusName(status, text, sizeof text);
  return text;
}

// A null text is shown as an empty pair of quotes, because building a std::u16string from a null
// pointer is undefined.
std::string quoted(const CHAR16 *text) {
  return "\"" + utf8(text == nullptr ? std::u16string() : std::u16string(text)) + "\"";
}

// For a line of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0, which
// gives the empty string.
std::string trimmed(const std::string &line) { return line.substr(0, line.find_last_not_of(' ') + 1); }

}  // namespace

// Case is ignored and empty items are skipped, so "F10" and "up,,down" both work. Spaces are not
// stripped: "up, down" fails on " down". A script of commas alone gives an empty list without an
// error.
std::vector<SETUP_KEY> parseKeys(const std::string &script) {
  std::vector<SETUP_KEY> keys;
  std::stringstream stream(script);
  for (std::string name; std::getline(stream, name, ',');) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.empty()) continue;
    const KeyWord *word = std::find_if(std::begin(kKeyWords), std::end(kKeyWords),
                                       [&](const KeyWord &known) { return name == known.name; });
    if (word == std::end(kKeyWords)) {
      throw std::invalid_argument("unknown key '" + name + "' (up, down, left, right, enter, esc, f10, q, y, n)");
    }
    keys.push_back(word->key);
  }
  return keys;
}

// Returns the first table entry for the key, so a "k" in the script is reported as "up".
// Reordering the table changes the messages.
std::string keyName(SETUP_KEY key) {
  for (const KeyWord &word : kKeyWords) {
    if (word.key == key) return word.name;
  }
  return "?";
}

SetupScreen::SetupScreen(SetupBrowser &browser) : browser_(browser) {
  SetupScreenStart(&screen_, browser_.core(), statusName);
}

// follow() comes after the screen code has handled the key. abandon and storedRows keep the same
// order, so a new method that drives screen_ should do likewise.
SETUP_EXIT SetupScreen::press(SETUP_KEY key) {
  SETUP_EXIT exit = SetupScreenPress(&screen_, key);
  browser_.follow();
  return exit;
}

SETUP_EXIT SetupScreen::abandon() {
  SETUP_EXIT exit = SetupScreenAbandon(&screen_);
  browser_.follow();
  return exit;
}

std::vector<ScreenRow> SetupScreen::rows(size_t width, size_t height) {
  // The size has to be set before the rows are counted and fetched.
  SetupScreenResize(&screen_, width, height);
  std::vector<ScreenRow> rows;
  size_t count = SetupScreenRowCount(&screen_);
  for (size_t index = 0; index < count; ++index) {
    SETUP_ROW row;
    SetupScreenRow(&screen_, index, &row);
    std::string text = utf8(std::u16string(row.Text, row.Length));
    // The padding is worked out from row.Length, which counts UTF-16 units, and not from the UTF-8
    // text, whose bytes can be more: a row holding one "é" has length 1 but two bytes, and at
    // width 10 it gets 9 spaces.
    rows.push_back({text + std::string(width > row.Length ? width - row.Length : 0, ' '), row.Highlight != FALSE});
  }
  return rows;
}

std::vector<ScreenRow> SetupScreen::storedRows(size_t width) {
  // The exit is tested first, so SetupScreenShowStored is not called while the form is still open.
  // A failure to show the stored form gives no rows rather than an error.
  if (screen_.Exit == SetupStayed || EFI_ERROR(SetupScreenShowStored(&screen_))) return {};
  // The rows are copied into strings before SetupScreenEnd runs, so the result does not depend on
  // the screen afterwards.
  std::vector<ScreenRow> stored = rows(width, 0);
  SetupScreenEnd(&screen_);
  browser_.follow();
  return stored;
}

std::string SetupScreen::where() {
  const BROWSER_STATEMENT *selected = SetupScreenSelected(&screen_);
  std::string at;
  switch (screen_.Mode) {
    case SetupInOptions:
      // Checks the index before Options is read. Breaking out leaves at empty, and the fallback
      // below then names the form and, if there is one, the selected statement.
      if (selected == nullptr || screen_.Option >= selected->OptionCount) break;
      at = "in the choices of " + quoted(selected->Prompt) + ", at " + quoted(selected->Options[screen_.Option].Text);
      break;
    case SetupInDiscardQuestion:
      at = "at the question whether to discard the pending change";
      break;
    default:
      break;
  }
  if (at.empty()) at = selected != nullptr ? "in the form, on " + quoted(selected->Prompt) : "in the form";
  size_t pending = SetupScreenPending(&screen_);
  if (pending == 0) return at + ", nothing pending";
  return at + ", with " + (pending == 1 ? std::string("a change") : std::to_string(pending) + " changes") + " pending";
}

// The exit is judged first: CommitStatus is looked at only when the screen was neither committed,
// reset nor still open. A discarded change is mentioned along with a reset or a failed commit, and
// stands alone otherwise.
std::string SetupScreen::outcome() const {
  std::string dropped = screen_.Discarded ? "the pending change was discarded; " : "";
  switch (screen_.Exit) {
    case SetupCommitted:
      return "committed";
    case SetupResetRequired:
      return "the form asked for a reset; " + dropped +
             (screen_.Stored ? "an earlier commit stays" : "nothing was stored");
    case SetupStayed:
      return "still in the form";
    default:
      break;
  }
  if (EFI_ERROR(screen_.CommitStatus)) {
    return "the commit failed: " + statusText(screen_.CommitStatus) + "; " + dropped + "nothing was stored";
  }
  return screen_.Discarded ? "the pending change was discarded; nothing was stored" : "nothing changed";
}

// A failed commit counts as an error only if the form was then left in the ordinary way; a
// requested reset returns kExitOk.
int SetupScreen::exitStatus() const {
  return screen_.Exit == SetupLeft && EFI_ERROR(screen_.CommitStatus) ? kExitError : kExitOk;
}

namespace {

// The keys in turn; a script that stops inside the form says where, and the form is left without storing what is
// pending.
void runScript(SetupScreen &screen, const std::vector<SETUP_KEY> &script) {
  size_t pressed = 0;
  for (SETUP_KEY key : script) {
    ++pressed;
    // The key that leaves the form ends the script, and keys after it are not pressed.
    if (screen.press(key) != SetupStayed) return;
  }
  std::string last;
  // Quotes at most the last three keys: a script of five starts at index 2 and gets "..." in
  // front. An empty script prints no brackets.
  for (size_t index = script.size() > 3 ? script.size() - 3 : 0; index < script.size(); ++index) {
    last += (last.empty() ? "" : ",") + keyName(script[index]);
  }
  std::cout << "hearth: the key script ran out after " << pressed << (pressed == 1 ? " key" : " keys")
            << (last.empty() ? "" : std::string(" (") + (script.size() > 3 ? "..." : "") + last + ")") << " "
            << screen.where() << "\n";
  // Comes after where() has been printed, as that text describes the form while it is still open
  // with its changes pending.
  screen.abandon();
}

}  // namespace

int runSetupCommand(const BootOptions &options, const std::string &keys) {
  // Parsed before the state directory is opened and the machine booted, so a misspelt key throws
  // before either happens.
  std::vector<SETUP_KEY> script = keys.empty() ? std::vector<SETUP_KEY>{} : parseKeys(keys);
  StateDirectory state(StateDirectory::chosen(options.stateDir), lockPolicy(options.noWait));
  FlashVariableStore variables(state.loadImage());
  std::unique_ptr<Boot> boot = runBoot(options, variables);
  // This return and the next come before state.save, so a boot that halts or misses the browser
  // saves no variables.
  if (std::optional<std::string> halt = boot->haltText()) {
    std::cerr << "hearth: " << *halt << "\n";
    return kExitHalted;
  }
  if (!boot->completed()) {
    std::cerr << "hearth: the boot did not reach the setup browser\n";
    return kExitError;
  }
  SetupScreen screen(boot->dxe->browser());
  // A scripted session leaves this as constructed, yet its width and signal are read below for
  // both kinds of session.
  TerminalEnd end;
  if (keys.empty()) {
    end = runInTerminal(screen);
  } else {
    runScript(screen, script);
  }
  // Runs however the session ended, a signal included, and before anything is printed about the
  // outcome.
  state.save(variables.image());
  // What the form shows now that it is stored, then how the session ended.
  for (const ScreenRow &row : screen.storedRows(std::min<size_t>(end.width, 78))) {
    // The rows come padded to the full width, so the trailing spaces are taken off for plain
    // output.
    std::cout << trimmed(row.text) << "\n";
  }
  std::string outcome = screen.outcome();
  if (end.signal != 0) {
    std::cout << "hearth: "
              << (end.signal == SIGINT ? std::string("interrupted (Ctrl-C)")
                                       : "ended by signal " + std::to_string(end.signal))
              << ": " << outcome << "\n";
    // The shell's convention for a process ended by a signal: SIGINT is 2 and gives 130. It takes
    // precedence over the screen's own exit status.
    return 128 + end.signal;
  }
  (screen.exitStatus() == kExitOk ? std::cout : std::cerr) << "hearth: " << outcome << "\n";
  return screen.exitStatus();
}

}  // namespace hearth::cli
