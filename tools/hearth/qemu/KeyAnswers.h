// What COM1 shows once the firmware has answered a key and waits for the next: the screens that take keys each end
// with known text, which the key scripts of `hearth qemu --keys` and `hearth qemu setup --keys` wait for before
// the next key, within a bound that names what was awaited when it runs out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QemuRun.h"

namespace hearth::cli {

enum class ComScreen {
  SetupFrame,  // a frame of the setup form, its selection in reverse video (ESC [ 7 m), ending in ESC [ J
  SetupLeft,   // the form's last words, "HearthSetup: ...\r\n": it has been left and takes no more keys
  BootKeys,    // the boot manager's "Press F2 for setup, F12 for the boot menu\r\n"
  BootMenu,    // the boot menu's "Choose 1-N (any other key boots as usual)\r\n"
};

// How long a key's answer is waited for, from the key (the first key: from COM1's first byte).
constexpr std::chrono::milliseconds kKeyAnswerBound(5000);

// The first of `wanted` complete in `serial` from offset `from`, and the offset behind it.
std::optional<std::pair<ComScreen, size_t>> findComScreen(const std::string &serial, size_t from,
                                                          const std::vector<ComScreen> &wanted);

// The screens in words, for the line that says what a key waited for.
std::string describeComScreens(const std::vector<ComScreen> &wanted);

// Polls the run until COM1 shows one of `wanted` from `from`: the screen, or none once the run is over, `stop`
// says so or `bound` has passed since `since` (gaveUp is then set).
std::optional<ComScreen> awaitComScreen(QemuRun &run, size_t from, const std::vector<ComScreen> &wanted,
                                        std::chrono::steady_clock::time_point since, bool &gaveUp,
                                        const std::function<bool()> &stop);

// The error line's words for key `index` (from 1; 0: the screen before the first key) that had no answer: "key 3
// (down) had no answer within 5 s: COM1 showed none of ...".
std::string keyWithoutAnswer(size_t index, const std::string &key, const std::vector<ComScreen> &wanted);

// The words of a comma-separated key script, as it names its keys.
std::vector<std::string> scriptWords(const std::string &script);

}  // namespace hearth::cli
