// The setup screen drawn with ncurses: the screen's rows, the selected ones in reverse video, keys read with a short
// time-out so that a signal that ends the session is seen between keys.
#include "SetupTerminal.h"

#include <ncurses.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace hearth::cli {

namespace {

volatile std::sig_atomic_t gSetupSignal = 0;

void noteSignal(int signal) { gSetupSignal = signal; }

// Ctrl-C and the signals that end a terminal session are caught rather than left to kill the command in the
// middle of the screen: installed before ncurses starts, which then leaves them alone; the old ones come back when
// dropped.
class SessionSignals {
 public:
  SessionSignals() {
    gSetupSignal = 0;
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~SessionSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)]{};
};

// How long a key is waited for before the signal flag is looked at again.
constexpr int kKeyWaitMilliseconds = 100;

SETUP_KEY keyOf(int c) {
  switch (c) {
    case KEY_UP:
    case 'k':
      return SetupKeyUp;
    case KEY_DOWN:
    case 'j':
      return SetupKeyDown;
    case KEY_LEFT:
      return SetupKeyLeft;
    case KEY_RIGHT:
      return SetupKeyRight;
    case KEY_ENTER:
    case '\n':
    case '\r':
      return SetupKeyEnter;
    case 27:
      return SetupKeyEscape;
    case KEY_F(10):
      return SetupKeyCommit;
    case 'q':
      return SetupKeyQuit;
    case 'y':
      return SetupKeyYes;
    case 'n':
      return SetupKeyNo;
    default:
      return SetupKeyNone;
  }
}

void draw(SetupScreen &screen, TerminalEnd &end) {
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  end.width = static_cast<size_t>(std::max(cols, 20));
  std::vector<ScreenRow> lines = screen.rows(end.width, static_cast<size_t>(std::max(rows, 1)));
  erase();
  for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows; ++i) {
    if (lines[i].highlight) attron(A_REVERSE);
    mvaddnstr(static_cast<int>(i), 0, lines[i].text.c_str(), cols);
    if (lines[i].highlight) attroff(A_REVERSE);
  }
  refresh();
}

}  // namespace

TerminalEnd runInTerminal(SetupScreen &screen) {
  SessionSignals signals;
  TerminalEnd end;
  setenv("ESCDELAY", "25", 0);
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  timeout(kKeyWaitMilliseconds);
  bool redraw = true;
  while (gSetupSignal == 0) {
    if (redraw) draw(screen, end);
    int c = getch();
    redraw = c != ERR;
    if (c == ERR || c == KEY_RESIZE) continue;
    SETUP_KEY key = keyOf(c);
    if (key != SetupKeyNone && screen.press(key) != SetupStayed) break;
  }
  end.signal = gSetupSignal;
  if (end.signal != 0) screen.abandon();
  endwin();
  return end;
}

}  // namespace hearth::cli
