// `hearth setup`: boots to the setup browser and runs its form in the terminal, or from a script of keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BootCommand.h"

namespace hearth::cli {

enum class Key { Up, Down, Left, Right, Enter, Escape, Commit, Quit };

// "up,down,left,right,enter,esc,f10,q" (also "k", "j", "h", "l"); throws std::invalid_argument on an unknown name.
// The host's screen has no use for left and right; the firmware's serial form may.
std::vector<Key> parseKeys(const std::string &script);

// What a setup screen shows and how it answers keys; the terminal and the key script share it.
class SetupScreen {
 public:
  explicit SetupScreen(DxePhase &dxe);

  // False once the form has been left (committed or discarded).
  bool press(Key key);
  // The screen as lines of text, width columns wide.
  std::vector<std::string> render(size_t width, size_t height) const;
  const std::string &message() const { return message_; }

 private:
  void reload();
  bool selectable(const FormLine &line) const;
  void move(int step);

  DxePhase &dxe_;
  std::string formSetTitle_;
  std::vector<FormLine> lines_;
  size_t selected_ = 0;
  std::optional<size_t> popup_;  // the highlighted option of the open one-of
  std::string message_;
};

int runSetupCommand(const BootOptions &options, const std::string &keys);

}  // namespace hearth::cli
