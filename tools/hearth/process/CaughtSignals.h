// Signals that end an interactive session, caught into a flag so that the session can give the terminal back and
// end what it started before the command goes.
#pragma once

#include <csignal>
#include <initializer_list>
#include <vector>

namespace hearth::cli {

// Catches the signals for as long as it lives (one at a time); the old handlers come back when it is dropped.
class CaughtSignals {
 public:
  explicit CaughtSignals(std::initializer_list<int> signals);
  ~CaughtSignals();
  CaughtSignals(const CaughtSignals &) = delete;
  CaughtSignals &operator=(const CaughtSignals &) = delete;

  // The last signal caught, 0 while none has come.
  static int caught();

 private:
  struct Previous {
    int signal;
    struct sigaction action;
  };
  std::vector<Previous> previous_;
};

}  // namespace hearth::cli
