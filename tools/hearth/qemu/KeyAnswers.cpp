// The screens' known ends on COM1, as the firmware's serial console writes them, and the bounded wait for them.
#include "KeyAnswers.h"

namespace hearth::cli {

namespace {

// Recognises firmware screens in the serial text by fixed byte sequences and waits for one to be
// complete. Each screen kind has its own rule for where it ends, and the earliest end among the
// wanted kinds wins. The waiting loop repeats that search from the same offset over the growing
// text, so a half-written screen is simply found on a later round. The wording helpers turn the
// same screen kinds into the message for a key that got no answer.
const std::string kFrameEnd = "\x1b[J";
const std::string kSelection = "\x1b[7m";
const std::string kSetupLeft = "HearthSetup: ";
const std::string kBootKeys = "Press F2 for setup, F12 for the boot menu\r\n";
const std::string kMenuStart = "Choose 1-";
const std::string kMenuEnd = " (any other key boots as usual)\r\n";

// Where the screen's end lies behind `from`, or npos. The setup form's frames are whole screens: each ends in
// ESC [ J (the rest of the screen erased), and only there. A frame the form waits in shows its selection; the form
// as stored, drawn once it has been left, shows none, and its last words follow.
size_t endOf(ComScreen screen, const std::string &serial, size_t from) {
  switch (screen) {
    case ComScreen::SetupFrame:
      for (size_t start = from, end; (end = serial.find(kFrameEnd, start)) != std::string::npos;
           start = end + kFrameEnd.size()) {
        // The selection must lie within this frame, between start and end; otherwise the search
        // moves on to the next frame. For ESC [ 7 m, "A", ESC [ J from offset 0, selection is 0,
        // end is 5 and the result is 8.
        size_t selection = serial.find(kSelection, start);
        if (selection != std::string::npos && selection < end) return end + kFrameEnd.size();
      }
      return std::string::npos;
    case ComScreen::SetupLeft:
      for (size_t at = serial.find(kSetupLeft, from); at != std::string::npos; at = serial.find(kSetupLeft, at + 1)) {
        size_t end = serial.find("\r\n", at);
        // The words count only once their line end has arrived; the 2 steps over "\r\n".
        if (end != std::string::npos) return end + 2;
      }
      return std::string::npos;
    case ComScreen::BootKeys: {
      size_t at = serial.find(kBootKeys, from);
      return at == std::string::npos ? at : at + kBootKeys.size();
    }
    case ComScreen::BootMenu:
      for (size_t at = serial.find(kMenuStart, from); at != std::string::npos; at = serial.find(kMenuStart, at + 1)) {
        size_t line = serial.find("\r\n", at);
        size_t end = serial.find(kMenuEnd, at);
        // Both parts must stand on one line. In "Choose 1-3 (any other key boots as usual)\r\n" at
        // offset 0, end is 10 and line is 41, so 10 + 33 equals 41 + 2.
        if (end != std::string::npos && end + kMenuEnd.size() == line + 2) return end + kMenuEnd.size();
      }
      return std::string::npos;
  }
  return std::string::npos;
}

const char *screenWords(ComScreen screen) {
  switch (screen) {
    case ComScreen::SetupFrame:
      return "a setup form frame with its selection (ESC [ 7 m ... ESC [ J)";
    case ComScreen::SetupLeft:
      return "the form's last words (\"HearthSetup: ...\")";
    case ComScreen::BootKeys:
      return "the boot manager's \"Press F2 for setup, F12 for the boot menu\"";
    case ComScreen::BootMenu:
      return "the boot menu's \"Choose 1-N (any other key boots as usual)\"";
  }
  return "?";
}

}  // namespace

std::optional<std::pair<ComScreen, size_t>> findComScreen(const std::string &serial, size_t from,
                                                          const std::vector<ComScreen> &wanted) {
  std::optional<std::pair<ComScreen, size_t>> first;
  for (ComScreen screen : wanted) {
    size_t end = endOf(screen, serial, from);
    // On equal ends the screen named earlier in `wanted` stays.
    if (end != std::string::npos && (!first || end < first->second)) first = std::make_pair(screen, end);
  }
  return first;
}

std::string describeComScreens(const std::vector<ComScreen> &wanted) {
  std::string text;
  for (size_t i = 0; i < wanted.size(); ++i) {
    // Three screens read "A, B or C", two "A or B".
    text += i == 0 ? "" : i + 1 == wanted.size() ? " or " : ", ";
    text += screenWords(wanted[i]);
  }
  return text;
}

std::optional<ComScreen> awaitComScreen(QemuRun &run, size_t from, const std::vector<ComScreen> &wanted,
                                        std::chrono::steady_clock::time_point since, bool &gaveUp,
                                        const std::function<bool()> &stop) {
  // Cleared first, so that an empty result from the run's end or from `stop` is not taken for a
  // timeout.
  gaveUp = false;
  for (;;) {
    // The text is searched before the run's end is checked, so a screen already shown counts even
    // when the run is over.
    if (auto found = findComScreen(run.serial(), from, wanted)) return found->first;
    if (run.over() || stop()) return std::nullopt;
    if (std::chrono::steady_clock::now() - since >= kKeyAnswerBound) {
      gaveUp = true;
      return std::nullopt;
    }
    run.poll(std::chrono::milliseconds(10));
  }
}

std::string keyWithoutAnswer(size_t index, const std::string &key, const std::vector<ComScreen> &wanted) {
  // The bound is in milliseconds: 5000 / 1000 gives "within 5 s".
  std::string within = " within " + std::to_string(kKeyAnswerBound.count() / 1000) + " s";
  std::string what =
      (wanted.size() == 1 ? ": COM1 did not show " : ": COM1 showed none of ") + describeComScreens(wanted);
  if (index == 0) return "no screen took the first key" + within + " of COM1's first byte" + what;
  return "key " + std::to_string(index) + " (" + key + ") had no answer" + within + what;
}

std::vector<std::string> scriptWords(const std::string &script) {
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    size_t comma = script.find(',', start);
    // Empty words are kept: "a,,b" gives "a", "" and "b", and an empty script gives one empty
    // word. parseSerialKeys splits at the same commas, so runQemuBoot can use a key's index to
    // find its word here.
    words.push_back(script.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return words;
    start = comma + 1;
  }
}

}  // namespace hearth::cli
