// Splits the stream of PM timer reads into the waits that DelayMicroseconds made: each wait reads the timer
// once for its target, then once per test with a PAUSE between tests, so two reads with no PAUSE between them
// (other than a wait's first two) mark the start of the next wait.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/Machine.h"

namespace hearth::test {

class TimerWaits {
 public:
  struct Wait {
    uint32_t start = 0;  // the count the target was taken from
    uint32_t end = 0;    // the count of the test that ended the wait
    uint64_t tests = 0;
    uint32_t elapsed() const { return (end - start) & 0xFFFFFF; }
  };

  explicit TimerWaits(uint16_t timerPort) : port_(timerPort) {}

  void observe(const Access &access) {
    if (access.kind == AccessKind::Pause) {
      paused_ = true;
      return;
    }
    if (access.kind != AccessKind::PortRead || access.address != port_) return;
    uint32_t value = static_cast<uint32_t>(access.value) & 0xFFFFFF;
    if (state_ == State::Testing && !paused_) {
      state_ = State::Idle;  // the previous wait has ended; this read is the next one's target
    }
    if (state_ == State::Idle) {
      waits_.push_back({value, value, 0});
      state_ = State::Target;
    } else {
      waits_.back().end = value;
      ++waits_.back().tests;
      state_ = State::Testing;
    }
    paused_ = false;
  }

  const std::vector<Wait> &waits() const { return waits_; }

 private:
  enum class State { Idle, Target, Testing };
  uint16_t port_;
  State state_ = State::Idle;
  bool paused_ = false;
  std::vector<Wait> waits_;
};

}  // namespace hearth::test
