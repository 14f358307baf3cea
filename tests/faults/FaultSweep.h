// Runs cases each in a process of its own, a few at a time, so that a case that crashes or hangs is recorded as
// such instead of ending the test program; and tallies what a sweep of cases gave.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hearth::test {

// A case's body returns a line of text that the parent receives; a body that throws returns "exception: what".
// A child that dies by a signal gives "crash: signal N"; one that outlives its time gives "hang".
using IsolatedCase = std::function<std::string()>;

std::vector<std::string> runIsolated(const std::vector<IsolatedCase> &cases, unsigned jobs, unsigned secondsEach);

// Outcomes of one service's sweep: how many calls were swept and how often each outcome class appeared.
struct SweepTally {
  std::string service;
  unsigned swept = 0;
  std::map<std::string, unsigned> classes;
};

// One line per service, as the sweep's log shows it.
std::string describeTallies(const std::string &title, const std::vector<SweepTally> &tallies);

// The lines of a report that a faulted run wrote and a clean one did not, each by its first two words.
std::string changedLines(const std::string &clean, const std::string &faulted);

// Whether the outcome is one of the patterns (ECMAScript regular expressions, matched whole).
bool matchesAny(const std::string &outcome, const std::vector<std::string> &patterns);

}  // namespace hearth::test
