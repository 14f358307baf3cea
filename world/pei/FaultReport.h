// What a process that runs modules says when one of them faults (a wild write, a read past the world's memory):
// a signal handler writes one line of JSON naming the signal, the address, the image whose code faulted and the
// module being dispatched, and ends the process with kFaultExitStatus. A module's fault cannot be unwound, since
// its state and the foundation's are whatever it left; the line is the last thing the process does.
#pragma once

#include <cstdint>
#include <string>

namespace hearth::fault {

constexpr int kFaultExitStatus = 3;

// SIGSEGV, SIGBUS, SIGILL and SIGFPE, on a stack of their own (a runaway recursion faults on the normal one).
void installReport(int fd);

// The dispatcher's record, which the handler reads. Cheap and harmless where no report is installed.
void imageLoaded(const std::string &name, uintptr_t base);
void moduleStarted(const std::string &name);
void moduleEnded(const std::string &name, uint64_t status);
// The debug console's text, which the handler writes as a second line, {"console": ...}, after the fault's own:
// it is read as it stands at the fault, which may be mid-change, so it goes last.
void watchConsole(const std::string *text);

}  // namespace hearth::fault
