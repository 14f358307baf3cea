// The setup screen drawn with ncurses: the screen's rows, the selected ones in reverse video, keys read with a short
// time-out so that a signal that ends the session is seen between keys.
#include "SetupTerminal.h"

#include <ncurses.h>

#include <algorithm>
#include <cstdlib>

#include "hearth/process/CaughtSignals.h"

namespace hearth::cli {

namespace {

// How long a key is waited for before the signal flag is looked at again.
constexpr int kKeyWaitMilliseconds = 100;

SETUP_KEY keyOf(int c) {
  switch (c) {
    case KEY_UP:
      return SetupKeyUp;
    case KEY_DOWN:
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
    default:
      return c > 0 && c < 0x80 ? SetupScreenLetterKey(static_cast<CHAR16>(c)) : SetupKeyNone;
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
  // Ctrl-C and the signals that end a terminal session are caught rather than left to kill the command in the
  // middle of the screen: caught before ncurses starts, which then leaves them alone.
  CaughtSignals signals({SIGINT, SIGTERM, SIGHUP});
  TerminalEnd end;
  setenv("ESCDELAY", "25", 0);
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  timeout(kKeyWaitMilliseconds);
  bool redraw = true;
  while (CaughtSignals::caught() == 0) {
    if (redraw) draw(screen, end);
    int c = getch();
    redraw = c != ERR;
    if (c == ERR || c == KEY_RESIZE) continue;
    SETUP_KEY key = keyOf(c);
    if (key != SetupKeyNone && screen.press(key) != SetupStayed) break;
  }
  end.signal = CaughtSignals::caught();
  if (end.signal != 0) screen.abandon();
  endwin();
  return end;
}

}  // namespace hearth::cli
