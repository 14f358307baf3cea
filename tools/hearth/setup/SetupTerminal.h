// The setup screen in the terminal, with ncurses.
#pragma once

#include <csignal>
#include <cstddef>

#include "SetupCommand.h"

namespace hearth::cli {

struct TerminalEnd {
  int signal = 0;     // the signal that ended the session (SIGINT for Ctrl-C), or 0
  size_t width = 78;  // the terminal's columns when it ended
};

// Runs the screen until the form is left or a signal (Ctrl-C, SIGTERM, SIGHUP) ends the session; either way the
// terminal is given back as it was, and a session ended by a signal leaves the form without storing what is pending.
TerminalEnd runInTerminal(SetupScreen &screen);

}  // namespace hearth::cli
