// `hearth qemu setup`: QEMU booted to the firmware's setup form on COM1, which the terminal drives (raw mode,
// restored however the run ends) or a key script does, one key at a time.
#include <Platform/HearthMemoryMap.h>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "KeyAnswers.h"
#include "QemuCommand.h"
#include "hearth/boot/BootCommand.h"
#include "hearth/format/ReportEncoding.h"
#include "hearth/process/CaughtSignals.h"
#include "hearth/setup/SetupCommand.h"

namespace hearth::cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the script's last key, when the form has been left, the time the firmware has to end the run by itself
// before the keys that leave the form are typed anyway.
constexpr milliseconds kAfterScript(5000);
constexpr char kEndSession = 0x1D;  // Ctrl-]

// What the firmware's serial front end reads for a key: VT100's cursor keys and F10, Enter as CR, Esc alone, the
// letters as themselves.
std::string keyBytes(SETUP_KEY key) {
  switch (key) {
    case SetupKeyUp:
      return "\x1b[A";
    case SetupKeyDown:
      return "\x1b[B";
    case SetupKeyRight:
      return "\x1b[C";
    case SetupKeyLeft:
      return "\x1b[D";
    case SetupKeyEnter:
      return "\r";
    case SetupKeyEscape:
      return "\x1b";
    case SetupKeyCommit:
      return "\x1b[21~";
    case SetupKeyQuit:
      return "q";
    case SetupKeyYes:
      return "y";
    case SetupKeyNo:
      return "n";
    default:
      return "";
  }
}

// The signal that ended the session, or 0.
int stopSignal() { return CaughtSignals::caught(); }

// The terminal in raw mode: every key reaches the firmware as its bytes, and what the firmware writes reaches the
// screen unchanged. Restored when dropped.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

void writeOut(const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A key's answer in the form: the next frame it waits in, or its last words once the key has left it.
const std::vector<ComScreen> kFormAnswers = {ComScreen::SetupFrame, ComScreen::SetupLeft};
// The keys that leave the form may meet the boot manager's screens too, once a key has left it.
const std::vector<ComScreen> kAnyAnswer = {ComScreen::SetupFrame, ComScreen::SetupLeft, ComScreen::BootKeys,
                                           ComScreen::BootMenu};

// The keys one at a time, each once the form has answered the one before (its frame drawn to the end): never while
// the firmware still reads an Esc as the start of a sequence. A script that stops inside the form leaves it without
// saving, as `hearth setup --keys` does. Returns how many keys went out; `failure` says which key had no answer
// within the bound and what it waited for.
size_t feedKeys(QemuRun &run, const std::vector<SETUP_KEY> &keys, bool &ranOut, std::string &failure) {
  auto stop = [] { return stopSignal() != 0; };
  // The bound runs from COM1's first byte: the boot before it takes what it takes.
  while (run.serial().empty() && run.poll(milliseconds(10)) && !stop()) {
  }
  size_t from = 0;
  auto answer = [&](size_t index, const std::string &name, const std::vector<ComScreen> &wanted) {
    bool gaveUp = false;
    std::optional<ComScreen> screen = awaitComScreen(run, from, wanted, Clock::now(), gaveUp, stop);
    if (gaveUp) failure = keyWithoutAnswer(index, name, wanted);
    return screen;
  };
  std::optional<ComScreen> screen = answer(0, "", kFormAnswers);
  size_t sent = 0;
  for (SETUP_KEY key : keys) {
    if (screen != ComScreen::SetupFrame) return sent;
    from = run.serial().size();
    run.sendSerial(keyBytes(key));
    ++sent;
    screen = answer(sent, keyName(key), kFormAnswers);
  }
  if (!failure.empty() || run.over() || stop()) return sent;
  if (screen == ComScreen::SetupLeft) {
    Clock::time_point deadline = Clock::now() + kAfterScript;
    while (Clock::now() < deadline && run.poll(milliseconds(10)) && !stop()) {
    }
  }
  ranOut = !run.over() && !stop();
  // Esc closes an open option list and leaves the form, asking first when a change is pending; y answers that
  // question and is no key anywhere else. Two rounds leave from any state; the third is to spare. A form still open
  // is done with once its last words come.
  bool leaving = ranOut;
  for (int tries = 0; tries < 3 && leaving && !run.over() && !stop() && failure.empty(); ++tries) {
    for (SETUP_KEY key : {SetupKeyEscape, SetupKeyYes}) {
      if (run.over() || !failure.empty()) break;
      from = run.serial().size();
      run.sendSerial(keyBytes(key));
      if (answer(sent + 1, keyName(key) + ", to leave the form", kAnyAnswer) == ComScreen::SetupLeft &&
          screen == ComScreen::SetupFrame) {
        leaving = false;
        break;
      }
    }
  }
  return sent;
}

// The terminal on COM1 until QEMU ends or the user ends the session (Ctrl-]).
void joinTerminal(QemuRun &run) {
  std::cerr << "hearth: the terminal is COM1 of the QEMU machine; Ctrl-] ends QEMU\n";
  RawTerminal raw;
  size_t shown = 0;
  bool input = true;
  while (run.poll(milliseconds(10), input ? STDIN_FILENO : -1) && stopSignal() == 0) {
    writeOut(run.serial().substr(shown));
    shown = run.serial().size();
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (!input || ::poll(&in, 1, 0) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input = false;  // no more keys; the firmware still runs to its end
      continue;
    }
    std::string bytes(buffer, static_cast<size_t>(n));
    size_t end = bytes.find(kEndSession);
    if (end != std::string::npos) {
      run.sendSerial(bytes.substr(0, end));
      break;
    }
    run.sendSerial(bytes);
  }
  writeOut(run.serial().substr(shown));
  // The form may leave the cursor anywhere on its line; what the command says next starts a line of its own.
  if (!run.serial().empty() && run.serial().back() != '\n') writeOut("\r\n");
}

// How the session ended, in the words the command prints, from how QEMU ended.
std::string setupEnd(const Json &report) {
  std::string result = report["result"].get<std::string>();
  int status = report["qemu"]["exitStatus"].get<int>();
  // QEMU runs with -no-reboot: the firmware's reset after a commit ends it with status 0.
  if (result == "reset") return "reset after commit";
  if (result == "completed" && status == ((memory_map::kDebugExitDxeDone << 1) | 1)) return "left without saving";
  if (result == "completed") return "the boot ended after PEI; the firmware has no setup browser";
  if (result == "held") return "ended at the terminal";
  if (result == "halted") return report["halt"].get<std::string>();
  return result;
}

}  // namespace

int runQemuSetupCommand(const QemuOptions &options, const std::string &keys, bool json) {
  std::vector<SETUP_KEY> script = keys.empty() ? std::vector<SETUP_KEY>{} : parseKeys(keys);
  std::unique_ptr<QemuMachine> q = prepareQemu(options, {{kSetupSetting, "1"}});
  // A person at the terminal takes as long as they like, unless told otherwise.
  if (keys.empty() && !options.timeoutGiven) q->launch.timeoutSeconds.reset();
  // So that QEMU is ended by its id and the terminal restored before the command goes.
  CaughtSignals signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  QemuOutcome outcome;
  size_t sent = 0;
  bool ranOut = false;
  std::string failure;
  {
    QemuRun run(q->launch);
    if (keys.empty()) {
      joinTerminal(run);
    } else {
      sent = feedKeys(run, script, ranOut, failure);
      // A key without an answer ends QEMU: the script no longer knows where the firmware is.
      while (failure.empty() && run.poll(milliseconds(10)) && stopSignal() == 0) {
      }
    }
    outcome = run.outcome();
  }
  q->tpm.reset();
  Json report = qemuReport(*q, outcome);
  std::string end = stopSignal() != 0  ? "ended by signal " + std::to_string(stopSignal())
                    : !failure.empty() ? "--keys: " + failure
                                       : setupEnd(report);
  report["setup"] = {{"end", end}, {"keysSent", sent}, {"scriptRanOut", ranOut}};
  if (json) {
    std::cout << dumpReport(report, 2) << "\n";
    if (!failure.empty()) std::cerr << "hearth: " << end << "\n";
  } else {
    if (!keys.empty()) std::cout << outcome.serial << (outcome.serial.empty() ? "" : "\n");
    if (ranOut) {
      std::cout << "hearth: the key script ran out inside the form after its " << sent << (sent == 1 ? " key" : " keys")
                << "; Esc and y left it without saving\n";
    }
    (failure.empty() ? std::cout : std::cerr) << "hearth: " << end << "\n";
  }
  std::string result = report["result"].get<std::string>();
  if (result == "halted") return kExitHalted;
  return end == "reset after commit" || end == "left without saving" ? kExitOk : kExitError;
}

}  // namespace hearth::cli
