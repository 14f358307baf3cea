// `hearth setup`: boots to the setup browser and runs its form in the terminal, or from a script of keys.
#pragma once

#include <string>
#include <vector>

#include <Foundation/SetupScreen.h>

#include "hearth/boot/BootCommand.h"

namespace hearth::cli {

// "up,down,left,right,enter,esc,f10,q,y,n" (also "k", "j", "h", "l"); throws std::invalid_argument on an unknown
// name. The screen takes no left or right; they are there for scripts that try them.
std::vector<SETUP_KEY> parseKeys(const std::string &script);
// A key's name in a script.
std::string keyName(SETUP_KEY key);

struct ScreenRow {
  std::string text;  // UTF-8, as wide as asked
  bool highlight = false;
};

// The browser core's setup screen over the host's browser: the terminal and the key script share it.
class SetupScreen {
 public:
  explicit SetupScreen(SetupBrowser &browser);

  // Anything but SetupStayed once the form has been left.
  SETUP_EXIT press(SETUP_KEY key);
  // Leaves at once, dropping what is pending.
  SETUP_EXIT abandon();
  // The screen, width columns and height rows (0: as tall as its content).
  std::vector<ScreenRow> rows(size_t width, size_t height);
  // Once the form has been left: the form set reopened, as it is now stored; empty when it does not open.
  std::vector<ScreenRow> storedRows(size_t width);
  // Where the screen stands, in words, with what is pending.
  std::string where();
  // How the session ended, in words, and the command's exit status for it.
  std::string outcome() const;
  int exitStatus() const;
  const SETUP_SCREEN &state() const { return screen_; }

 private:
  SetupBrowser &browser_;
  SETUP_SCREEN screen_{};
};

int runSetupCommand(const BootOptions &options, const std::string &keys);

}  // namespace hearth::cli
