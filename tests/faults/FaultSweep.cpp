// Each case in a forked child: a crash is a signal and a hang an alarm, seen by the parent as the child's end.
#include "FaultSweep.h"

#include "SanitizedBuild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace hearth::test {

namespace {

struct Child {
  pid_t pid = -1;
  int output = -1;
  size_t index = 0;
};

void writeAll(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

Child start(const IsolatedCase &body, size_t index, unsigned secondsEach) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(pipeEnds[0]);
    alarm(secondsEach);
    std::string line;
    try {
      line = body();
    } catch (const std::exception &error) {
      line = std::string("exception: ") + error.what();
    } catch (...) {
      line = "exception: unknown";
    }
    writeAll(pipeEnds[1], line);
    close(pipeEnds[1]);
    _exit(0);
  }
  close(pipeEnds[1]);
  return {pid, pipeEnds[0], index};
}

// Reads the child's line to its end, then reaps it: the line ends when the child does, however it ends.
std::string finish(const Child &child) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(child.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(child.output);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hang" : "crash: signal " + std::to_string(WTERMSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crash: exit " + std::to_string(WEXITSTATUS(status));
  return line;
}

}  // namespace

std::vector<std::string> runIsolated(const std::vector<IsolatedCase> &cases, unsigned jobs, unsigned secondsEach) {
  std::vector<std::string> lines(cases.size());
  std::vector<Child> running;
  size_t next = 0;
  // Children are reaped in the order they started; with cases of similar length that keeps every job busy.
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && running.size() < jobs) {
      running.push_back(start(cases[next], next, secondsEach));
      ++next;
    }
    lines[running.front().index] = finish(running.front());
    running.erase(running.begin());
  }
  return lines;
}

std::vector<SweepTally> sweepServices(const std::vector<SweptService> &services,
                                      const std::function<std::string(size_t service, unsigned nth)> &faulted) {
  std::vector<IsolatedCase> cases;
  std::vector<std::pair<size_t, unsigned>> plans;
  for (size_t service = 0; service < services.size(); ++service) {
    for (unsigned nth = 1; nth <= services[service].calls; ++nth) {
      plans.emplace_back(service, nth);
      cases.push_back([&faulted, service, nth] { return faulted(service, nth); });
    }
  }
  // Two at a time: CI's machine has two cores. A boot takes milliseconds; a hung one is ended after 20 s.
  std::vector<std::string> outcomes = runIsolated(cases, 2, 20);
  std::vector<SweepTally> tallies;
  for (const SweptService &service : services) tallies.push_back({service.name, 0, {}});
  for (size_t index = 0; index < outcomes.size(); ++index) {
    auto [service, nth] = plans[index];
    tallies[service].swept++;
    tallies[service].classes[outcomes[index]]++;
    const std::vector<std::string> *expected = services[service].expected;
    // A sanitized build maps the world's memory wherever the sanitizer leaves room, so what a boot leaves (the VPD
    // base, the report's addresses) differs from boot to boot; there the sweep asks only that no failure crashes or
    // hangs, which includes every finding of the sanitizers.
    const std::string &outcome = outcomes[index];
    bool acceptable = test::kSanitized ? outcome.rfind("crash", 0) != 0 && outcome != "hang"
                                       : expected != nullptr && matchesAny(outcome, *expected);
    EXPECT_TRUE(acceptable) << services[service].name << " call " << nth << " failing gave: " << outcome;
  }
  return tallies;
}

std::string describeTallies(const std::string &title, const std::vector<SweepTally> &tallies) {
  std::ostringstream text;
  text << title << '\n';
  for (const SweepTally &tally : tallies) {
    text << "  " << tally.service << ": " << tally.swept << " calls swept";
    for (const auto &[name, count] : tally.classes) text << "\n    " << count << " x " << name;
    text << '\n';
  }
  return text.str();
}

std::string changedLines(const std::string &clean, const std::string &faulted) {
  auto lines = [](const std::string &text) {
    std::multiset<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
  };
  std::multiset<std::string> before = lines(clean);
  std::string changes;
  for (const std::string &line : lines(faulted)) {
    auto found = before.find(line);
    if (found != before.end()) {
      before.erase(found);
      continue;
    }
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    changes += (changes.empty() ? "" : ", ") + first + (second.empty() ? "" : " " + second);
  }
  return changes;
}

bool matchesAny(const std::string &outcome, const std::vector<std::string> &patterns) {
  for (const std::string &pattern : patterns) {
    if (std::regex_match(outcome, std::regex(pattern))) return true;
  }
  return false;
}

}  // namespace hearth::test
