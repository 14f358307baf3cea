// The flag behind CaughtSignals: written by the handler, read between the session's steps.
#include "CaughtSignals.h"

namespace hearth::cli {

namespace {

volatile std::sig_atomic_t gCaught = 0;

void noteSignal(int signal) { gCaught = signal; }

}  // namespace

CaughtSignals::CaughtSignals(std::initializer_list<int> signals) {
  gCaught = 0;
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) {
    Previous previous{signal, {}};
    sigaction(signal, &action, &previous.action);
    previous_.push_back(previous);
  }
}

CaughtSignals::~CaughtSignals() {
  for (const Previous &previous : previous_) sigaction(previous.signal, &previous.action, nullptr);
}

int CaughtSignals::caught() { return gCaught; }

}  // namespace hearth::cli
