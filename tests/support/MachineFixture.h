// A test fixture with a current emulated machine and a debug console, and helpers to observe halts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "machine/DebugConsole.h"
#include "machine/Machine.h"

namespace hearth::test {

class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.makeCurrent();
    console = std::make_unique<DebugConsole>(machine);
  }
  void TearDown() override { console.reset(); }

  Machine machine;
  std::unique_ptr<DebugConsole> console;
};

// Runs body under the Stop policy and returns the report of the halt it must reach.
template <typename Body>
AssertionReport expectHalt(Body &&body) {
  Machine &machine = Machine::current();
  HaltPolicy previous = machine.haltPolicy();
  machine.setHaltPolicy(HaltPolicy::Stop);
  try {
    body();
  } catch (const ModuleHalted &halted) {
    machine.setHaltPolicy(previous);
    return halted.report;
  }
  machine.setHaltPolicy(previous);
  ADD_FAILURE() << "expected a halt on a failed assertion";
  return {};
}

// Runs body under the Release policy (every halt returns, as after a debugger) and returns the halts it hit.
template <typename Body>
std::vector<AssertionReport> releasedHalts(Body &&body) {
  Machine &machine = Machine::current();
  HaltPolicy previous = machine.haltPolicy();
  size_t before = machine.halts().size();
  machine.setHaltPolicy(HaltPolicy::Release);
  body();
  machine.setHaltPolicy(previous);
  return {machine.halts().begin() + static_cast<std::ptrdiff_t>(before), machine.halts().end()};
}

}  // namespace hearth::test
