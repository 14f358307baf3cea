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

// A service of a sweep: how often a clean run calls it, and the outcomes its failure may give (regular
// expressions, matched whole).
struct SweptService {
  std::string name;
  unsigned calls = 0;
  const std::vector<std::string> *expected = nullptr;
};

// Fails each call n (1 to calls) of each service in turn, each run in a child of its own (faulted gives the run's
// outcome); every outcome must be one the service expects. The tallies, in the services' order.
std::vector<SweepTally> sweepServices(const std::vector<SweptService> &services,
                                      const std::function<std::string(size_t service, unsigned nth)> &faulted);

// One line per service, as the sweep's log shows it.
std::string describeTallies(const std::string &title, const std::vector<SweepTally> &tallies);

// The lines of a report that a faulted run wrote and a clean one did not, each by its first two words.
std::string changedLines(const std::string &clean, const std::string &faulted);

// Whether the outcome is one of the patterns (ECMAScript regular expressions, matched whole).
bool matchesAny(const std::string &outcome, const std::vector<std::string> &patterns);

}  // namespace hearth::test
