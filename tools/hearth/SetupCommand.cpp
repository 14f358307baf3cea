// The setup screen over the setup browser, drawn with ncurses or driven by a key script.
#include "SetupCommand.h"

#include <ncurses.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "CommandLine.h"

namespace hearth::cli {

namespace {
constexpr uint8_t kOneOf = 0x05;
constexpr uint8_t kAction = 0x0C;

std::string fit(std::string text, size_t width) {
  if (text.size() > width) text.resize(width);
  return text + std::string(width - text.size(), ' ');
}

// Word-wraps text into at most maxLines lines of width columns.
std::vector<std::string> wrap(const std::string &text, size_t width, size_t maxLines) {
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string line;
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  if (lines.size() > maxLines) lines.resize(maxLines);
  return lines;
}

constexpr size_t kHelpLines = 3;
}  // namespace

std::vector<Key> parseKeys(const std::string &script) {
  std::vector<Key> keys;
  std::stringstream stream(script);
  for (std::string name; std::getline(stream, name, ',');) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "up" || name == "k") keys.push_back(Key::Up);
    else if (name == "down" || name == "j") keys.push_back(Key::Down);
    else if (name == "left" || name == "h") keys.push_back(Key::Left);
    else if (name == "right" || name == "l") keys.push_back(Key::Right);
    else if (name == "enter") keys.push_back(Key::Enter);
    else if (name == "esc" || name == "escape") keys.push_back(Key::Escape);
    else if (name == "f10") keys.push_back(Key::Commit);
    else if (name == "q") keys.push_back(Key::Quit);
    else if (!name.empty()) throw std::invalid_argument("unknown key '" + name + "' (up, down, left, right, enter, esc, f10, q)");
  }
  return keys;
}

SetupScreen::SetupScreen(DxePhase &dxe) : dxe_(dxe) {
  formSetTitle_ = dxe_.formSetTitle();
  reload();
  move(0);
}

void SetupScreen::reload() { lines_ = dxe_.formLines(); }

bool SetupScreen::selectable(const FormLine &line) const {
  return line.questionId != 0 && (line.opcode == kOneOf || line.opcode == kAction);
}

void SetupScreen::move(int step) {
  if (lines_.empty()) return;
  size_t at = selected_;
  for (size_t tries = 0; tries < lines_.size(); ++tries) {
    if (step == 0 && selectable(lines_[at])) break;
    at = (at + lines_.size() + (step < 0 ? -1 : 1)) % lines_.size();
    if (selectable(lines_[at])) break;
  }
  if (selectable(lines_[at])) selected_ = at;
}

bool SetupScreen::press(Key key) {
  message_.clear();
  if (popup_) {
    const FormLine &line = lines_[selected_];
    switch (key) {
      case Key::Up: popup_ = (*popup_ + line.options.size() - 1) % line.options.size(); break;
      case Key::Down: popup_ = (*popup_ + 1) % line.options.size(); break;
      case Key::Enter: {
        EFI_STATUS status = dxe_.browser().selectOption(line.questionId, line.options[*popup_].second);
        message_ = EFI_ERROR(status) ? "the choice was refused" : "changed (not yet committed)";
        popup_.reset();
        // A driver's answer to the change may have ended the form.
        if (!dxe_.browser().isOpen()) return false;
        reload();
        break;
      }
      case Key::Left:
      case Key::Right: break;
      default: popup_.reset(); break;
    }
    return true;
  }
  switch (key) {
    case Key::Up: move(-1); return true;
    case Key::Down: move(1); return true;
    case Key::Left:
    case Key::Right: return true;
    case Key::Enter: {
      if (lines_.empty() || !selectable(lines_[selected_])) return true;
      const FormLine &line = lines_[selected_];
      if (line.opcode == kOneOf) {
        if (line.options.empty()) {
          message_ = "no choices (no graphics modes are known)";
          return true;
        }
        size_t current = 0;
        for (size_t i = 0; i < line.options.size(); ++i) {
          if (line.options[i].first == line.value) current = i;
        }
        popup_ = current;
        return true;
      }
      ActionOutcome outcome = dxe_.browser().pressAction(line.questionId);
      if (outcome.submitStatus) message_ = EFI_ERROR(*outcome.submitStatus) ? "commit failed" : "committed";
      if (outcome.exited) return false;
      reload();
      return true;
    }
    case Key::Commit: {
      EFI_STATUS status = dxe_.browser().submit();
      message_ = EFI_ERROR(status) ? "commit failed" : "committed";
      dxe_.browser().close();
      return false;
    }
    case Key::Escape:
    case Key::Quit:
      dxe_.browser().discard();
      dxe_.browser().close();
      message_ = "discarded";
      return false;
  }
  return true;
}

std::vector<std::string> SetupScreen::render(size_t width, size_t height) const {
  std::vector<std::string> screen;
  auto center = [&](const std::string &text) {
    size_t pad = text.size() < width ? (width - text.size()) / 2 : 0;
    return fit(std::string(pad, ' ') + text, width);
  };
  screen.push_back(center(formSetTitle_));
  screen.push_back(std::string(width, '-'));
  size_t promptWidth = 0;
  for (const FormLine &line : lines_) promptWidth = std::max(promptWidth, line.prompt.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    const FormLine &line = lines_[i];
    std::string text = line.prompt;
    if (!line.value.empty() || line.opcode == kOneOf) {
      text += std::string(promptWidth + 2 - line.prompt.size(), ' ') + "<" + line.value + ">";
    }
    screen.push_back(fit((i == selected_ && selectable(line) ? "> " : "  ") + text, width));
    if (popup_ && i == selected_) {
      for (size_t o = 0; o < line.options.size(); ++o) {
        screen.push_back(fit(std::string(promptWidth + 4, ' ') + (o == *popup_ ? "[*] " : "[ ] ") + line.options[o].first, width));
      }
    }
  }
  std::vector<std::string> help = wrap(lines_.empty() ? "" : lines_[selected_].help, width, kHelpLines);
  while (screen.size() + 3 + help.size() < height) screen.push_back(std::string(width, ' '));
  screen.push_back(std::string(width, '-'));
  for (const std::string &text : help) screen.push_back(fit(text, width));
  screen.push_back(fit(message_, width));
  screen.push_back(fit(popup_ ? "Up/Down: choose  Enter: select  Esc: cancel"
                              : "Up/Down: move  Enter: open or run  F10: commit and exit  Esc: discard and exit",
                       width));
  return screen;
}

namespace {

int runInTerminal(SetupScreen &screen) {
  setenv("ESCDELAY", "25", 0);
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  bool running = true;
  while (running) {
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    std::vector<std::string> lines = screen.render(static_cast<size_t>(std::max(cols, 20)), static_cast<size_t>(std::max(rows, 10)));
    erase();
    for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows; ++i) {
      bool highlight = lines[i].rfind("> ", 0) == 0 || lines[i].find("[*]") != std::string::npos;
      if (highlight) attron(A_REVERSE);
      mvaddnstr(static_cast<int>(i), 0, lines[i].c_str(), cols);
      if (highlight) attroff(A_REVERSE);
    }
    refresh();
    int c = getch();
    std::optional<Key> key;
    switch (c) {
      case KEY_UP: case 'k': key = Key::Up; break;
      case KEY_DOWN: case 'j': key = Key::Down; break;
      case KEY_ENTER: case '\n': case '\r': key = Key::Enter; break;
      case 27: key = Key::Escape; break;
      case KEY_F(10): key = Key::Commit; break;
      case 'q': key = Key::Quit; break;
      default: break;
    }
    if (key) running = screen.press(*key);
  }
  endwin();
  return 0;
}

}  // namespace

int runSetupCommand(const BootOptions &options, const std::string &keys) {
  std::vector<Key> script = keys.empty() ? std::vector<Key>{} : parseKeys(keys);
  StateDirectory state(StateDirectory::chosen(options.stateDir), lockPolicy(options.noWait));
  VariableStore variables = state.load();
  std::unique_ptr<Boot> boot = runBoot(options, variables, state.loadImage());
  if (std::optional<std::string> halt = boot->haltText()) {
    std::cerr << "hearth: " << *halt << "\n";
    return kExitHalted;
  }
  if (!boot->completed()) {
    std::cerr << "hearth: the boot did not reach the setup browser\n";
    return kExitError;
  }
  SetupScreen screen(*boot->dxe);
  if (keys.empty()) {
    runInTerminal(screen);
  } else {
    bool running = true;
    for (Key key : script) {
      if (!(running = screen.press(key))) break;
    }
    if (running) {
      screen.press(Key::Escape);  // a script that stops inside the form leaves it without changes
    }
    for (const std::string &line : screen.render(78, 0)) {
      std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
      std::cout << trimmed << "\n";
    }
  }
  state.save(variables);
  std::cout << "hearth: " << (screen.message().empty() ? "left setup" : screen.message()) << "\n";
  return kExitOk;
}

}  // namespace hearth::cli
