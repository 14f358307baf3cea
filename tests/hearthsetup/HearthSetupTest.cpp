// HearthSetup, the setup browser on the console, as an image on the DXE stand-in after SetupPanel, the display
// driver and the serial console, as the firmware starts them: key bytes queued on COM1, the screen read back from what
// it sent, the commit seen as the stored PlatformConfig and the reset, a discard as nothing stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PanelRig.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HostReset.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

// The key bytes a VT100 terminal sends.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kEnter = "\r";
const std::string kF10 = "\x1b[21~";
const std::string kEsc = "\x1b";

// The script ran out while the image still waited for a key: no test means it to.
struct InputExhausted {};

// Polls of an empty line after which the image is taken to wait for input that will not come. A lone ESC waits
// some fifty polls; a key loop that found nothing left to read makes this many in well under a second.
constexpr unsigned kStarvedPolls = 200000;

struct SetupRun {
  std::optional<EFI_STATUS> status;  // the entry's result, when it returned
  std::optional<SystemReset> reset;  // the reset it asked for, when it did
  std::string serial;                // everything it sent on COM1
};

class HearthSetupTest : public ::testing::Test {
 protected:
  // A Q35 machine with the standard VGA (16 MiB: 640x480 to 1920x1080) and the setting as fw_cfg carries it.
  void boot(std::optional<std::string> setting = std::string("1")) {
    MachineConfig config;
    config.stdVgaMemoryBytes = 16ULL << 20;
    if (setting)
      config.fwCfgFiles.push_back({"opt/hearth/setup", std::vector<uint8_t>(setting->begin(), setting->end())});
    foundation_.reset();  // the last boot's foundation gives the store's unit back to its machine first
    board_ = std::make_unique<EmulatedMachine>(config);
    board_->makeCurrent();
    board_->machine().setRecording(false);
    foundation_ = std::make_unique<DxeFoundation>(board_->machine(), store_);
    ASSERT_EQ(foundation_->startImage(foundation_->loadImage("SetupPanel")), EFI_SUCCESS);
    ASSERT_EQ(foundation_->startImage(foundation_->loadImage("BochsDisplayDxe")), EFI_SUCCESS);
    startConsole();
  }

  void startConsole() { ASSERT_EQ(foundation_->startImage(foundation_->loadImage("SerialConsoleDxe")), EFI_SUCCESS); }

  // Types the keys once the first frame is on the screen, as a person or a harness waits for the form before
  // answering it: a byte already in the receiver when the browser sets the UART up is cleared with its FIFO.
  SetupRun run(const std::string &keys) {
    Uart16550 &serial = board_->serial();
    bool typed = false;
    unsigned starved = 0;
    board_->machine().setObserver([&](const Access &access) {
      if (access.kind != AccessKind::PortRead || access.address != Uart16550::kBasePort + Uart16550::kLsr) return;
      if (!typed && serial.output().find("\x1b[J") != std::string::npos) {
        serial.queueInput(keys);
        typed = true;
      }
      if (serial.pendingInput() != 0) {
        starved = 0;
      } else if (++starved > kStarvedPolls) {
        throw InputExhausted{};
      }
    });
    SetupRun result;
    try {
      result.status = foundation_->startImage(foundation_->loadImage("HearthSetup"));
    } catch (const SystemReset &reset) {
      result.reset = reset;
    }
    board_->machine().setObserver(nullptr);
    result.serial = serial.output();
    return result;
  }

  const Variable *stored() { return store_.find(u"PlatformConfig", guidBytes(&kPanelFormSetGuid)); }

  void TearDown() override {
    if (foundation_) {
      EXPECT_TRUE(foundation_->livePoolOf("HearthSetup").empty()) << "the browser gives back all it took";
      EXPECT_TRUE(foundation_->badFrees().empty());
      EXPECT_TRUE(foundation_->overruns().empty());
    }
    foundation_.reset();
    board_.reset();
  }

  FlashVariableStore store_;
  std::unique_ptr<EmulatedMachine> board_;
  std::unique_ptr<DxeFoundation> foundation_;
};

// The frames drawn, each as the text lines a terminal shows: split at the cursor-home that starts a frame, VT100
// sequences taken out, rows at CR LF. A frame whose last row fills its line moves to the line below before the
// rest of the screen is erased (an erase on the last column would take that row's last character): that CR LF
// starts no row.
std::vector<std::vector<std::string>> framesOf(const std::string &serial) {
  std::vector<std::vector<std::string>> frames;
  for (size_t at = serial.find("\x1b[?25l\x1b"); at != std::string::npos;) {
    size_t next = serial.find("\x1b[?25l\x1b", at + 1);
    std::string frame = serial.substr(at, next == std::string::npos ? std::string::npos : next - at);
    frame = frame.substr(0, frame.find("\x1b[J"));  // the frame's end: the rest of the screen cleared
    std::string text;
    for (size_t i = 0; i < frame.size(); ++i) {
      if (frame[i] != '\x1b') {
        text.push_back(frame[i]);
        continue;
      }
      // ESC [ parameters final
      size_t end = i + 2;
      while (end < frame.size() && !(frame[end] >= 0x40 && frame[end] <= 0x7E)) ++end;
      i = end;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    std::vector<std::string> rows;
    for (size_t start = 0;;) {
      size_t end = text.find("\r\n", start);
      rows.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    frames.push_back(rows);
    at = next;
  }
  return frames;
}

// A statement's row: the selection mark, the prompt, and the value in angle brackets behind the longest prompt.
std::string row(bool selected, const std::string &prompt, const std::string &value = "") {
  std::string text = (selected ? "> " : "  ") + prompt;
  if (!value.empty()) text += std::string(45 - text.size(), ' ') + "<" + value + ">";
  return text;
}

const std::string kStored = "Preferred Resolution at Next Boot";
const std::string kChoice = "Change Preferred Resolution for Next Boot";

TEST_F(HearthSetupTest, TheFirstFrameShowsTheFormAsTheTerminalFrontEndDoes) {
  boot();
  SetupRun result = run(kEsc);
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_EQ(frames.size(), 2u);  // the form, then the form as stored once it was left
  const std::vector<std::string> &screen = frames[0];
  ASSERT_EQ(screen.size(), 24u);
  EXPECT_EQ(screen[0], std::string(25, ' ') + "Hearth Platform Configuration");
  EXPECT_EQ(screen[1], std::string(80, '-'));
  EXPECT_EQ(screen[2], row(false, kStored, "Unset"));
  EXPECT_EQ(screen[3], row(true, kChoice, "640x480"));
  EXPECT_EQ(screen[4], row(false, "Commit Changes and Exit"));
  EXPECT_EQ(screen[5], row(false, "Discard Changes and Exit"));
  for (size_t blank = 6; blank < 19; ++blank) EXPECT_EQ(screen[blank], "") << blank;
  EXPECT_EQ(screen[19], std::string(80, '-'));
  EXPECT_EQ(screen[20], "You can specify a new preference for the Graphics Console here. The list is");
  EXPECT_EQ(screen[21], "filtered against the video RAM size.");
  EXPECT_EQ(screen[22], "");
  EXPECT_EQ(screen[23], "Up/Down/j/k: move  Enter: open or run  F10: commit and exit  Esc/q: exit");
  // The selected statement is drawn in reverse video.
  EXPECT_NE(result.serial.find("\x1b[7m" + row(true, kChoice, "640x480") + "\x1b[0m"), std::string::npos);
}

TEST_F(HearthSetupTest, TheOptionPopupListsTheModesWithTheCurrentOneMarked) {
  boot();
  SetupRun result = run(kEnter + kDown + kEsc + kEsc);
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_EQ(frames.size(), 5u);  // the form, the popup, the popup moved on, the form again, the stored form
  // Under the values, behind the longest prompt.
  const std::string indent(45, ' ');
  std::vector<std::string> expected = {indent + "[ ] 640x480", indent + "[*] 800x600", indent + "[ ] 1024x768",
                                       indent + "[ ] 1280x720", indent + "[ ] 1920x1080"};
  EXPECT_EQ(std::vector<std::string>(frames[2].begin() + 4, frames[2].begin() + 9), expected);
  EXPECT_EQ(frames[2][23], "Up/Down/j/k: choose  Enter: select  Esc/q: cancel");
  EXPECT_EQ(frames[3][3], row(true, kChoice, "640x480")) << "Esc closed the popup only";
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(stored(), nullptr);
}

struct CommitCase {
  const char *name;
  std::string keys;
};

void PrintTo(const CommitCase &c, std::ostream *out) { *out << c.name; }

class CommitTest : public HearthSetupTest, public ::testing::WithParamInterface<CommitCase> {};

// Every road picks 1024x768 (the third mode) and commits: the choice is stored and the machine resets cold.
TEST_P(CommitTest, PickingAModeAndCommittingStoresItAndResets) {
  boot();
  SetupRun result = run(GetParam().keys);
  ASSERT_TRUE(result.reset.has_value()) << result.serial;
  EXPECT_EQ(result.reset->type, EfiResetCold);
  EXPECT_FALSE(result.status.has_value());
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(stored()->data, record(1024, 768));
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_FALSE(frames.empty());
  // Once left, the form is drawn as stored, with no selection, help or keys, and the last words below it.
  EXPECT_EQ(frames.back(),
            (std::vector<std::string>{std::string(25, ' ') + "Hearth Platform Configuration", std::string(80, '-'),
                                      row(false, kStored, "1024x768"), row(false, kChoice, "1024x768"),
                                      row(false, "Commit Changes and Exit"), row(false, "Discard Changes and Exit"),
                                      std::string(80, '-')}));
  // The stored form ends on its full-width rule: the line below it is reached before the erase.
  EXPECT_NE(result.serial.find(std::string(80, '-') + "\r\n\x1b[J\x1b[0m\x1b[?25hHearthSetup: settings committed; "
                                                      "resetting\r\n"),
            std::string::npos);
  EXPECT_EQ(foundation_->journal().back(), "ResetSystem Cold");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CommitTest,
    ::testing::Values(CommitCase{"F10", kEnter + kDown + kDown + kEnter + kF10},
                      CommitCase{"CommitAction", kEnter + kDown + kDown + kEnter + kDown + kEnter},
                      // Application cursor mode sends arrows as ESC O x.
                      CommitCase{"ApplicationArrows", kEnter + "\x1bOB\x1bOB" + kEnter + kF10},
                      // A terminal that ends Enter with CR LF presses it once.
                      CommitCase{"CrLf", "\r\n" + kDown + kDown + "\r\n" + kF10},
                      CommitCase{"LfAlone", "\n" + kDown + kDown + "\n" + kF10},
                      // Sequences of no key here (Ctrl-Up, F5) and stray bytes change nothing.
                      CommitCase{"UnknownKeysIgnored",
                                 "\x1b[1;5A" + kEnter + "x" + kDown + "\x1b[15~" + kDown + kEnter + kF10},
                      CommitCase{"UpWraps", kUp + kUp + kUp + kEnter + kUp + kUp + kUp + kEnter + kF10},
                      CommitCase{"ViKeys", kEnter + "jj" + kEnter + "kj" + kF10},
                      // Left and Right are no keys of the list: it stays open as it was.
                      CommitCase{"LeftRightInTheList", kEnter + kDown + "\x1b[D" + kDown + "\x1b[C" + kEnter + kF10},
                      // Asked whether to discard, the user commits instead.
                      CommitCase{"F10AtTheQuestion", kEnter + kDown + kDown + kEnter + kEsc + kF10},
                      CommitCase{"KeptEditing", kEnter + kDown + kDown + kEnter + "q" + "n" + kEsc + kEsc + kF10}),
    [](const auto &info) { return std::string(info.param.name); });

struct LeaveCase {
  const char *name;
  std::string keys;
};

void PrintTo(const LeaveCase &c, std::ostream *out) { *out << c.name; }

class LeaveTest : public HearthSetupTest, public ::testing::WithParamInterface<LeaveCase> {};

// The form is left without committing: nothing is stored, the entry returns. A picked mode is dropped only once
// the question whether to discard it is answered.
TEST_P(LeaveTest, LeavingWithoutCommitStoresNothing) {
  boot();
  SetupRun result = run(GetParam().keys);
  EXPECT_FALSE(result.reset.has_value());
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(stored(), nullptr);
  EXPECT_NE(result.serial.find("HearthSetup: left without saving\r\n"), std::string::npos);
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().size(), 7u) << "the stored form";
  EXPECT_EQ(frames.back()[2], row(false, kStored, "Unset"));
  EXPECT_EQ(frames.back()[3], row(false, kChoice, "640x480"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LeaveTest,
    ::testing::Values(LeaveCase{"LoneEscWithNothingPending", kEnter + kDown + kEsc + kEsc},
                      // ESC with a byte behind it that starts no sequence is still Esc.
                      LeaveCase{"EscFollowedByAByte", kEnter + kDown + kEnter + kEsc + "y"},
                      LeaveCase{"QuitAnswered", kEnter + kDown + kEnter + "q" + "n" + "qy"},
                      LeaveCase{"PickedBackIsNoChange", kEnter + kDown + kEnter + kEnter + kUp + kEnter + "q"},
                      LeaveCase{"DiscardAction", kEnter + kDown + kEnter + kDown + kDown + kEnter}),
    [](const auto &info) { return std::string(info.param.name); });

// ESC alone is Esc only once the time-out has passed without a '[' behind it; a whole sequence waits for nothing.
TEST_F(HearthSetupTest, ALoneEscIsToldFromASequenceByTheTimeOut) {
  constexpr uint64_t kTimeOutPicoseconds = 50ULL * 1000 * 1000 * 1000;
  struct Case {
    std::string keys;
    bool waits;
  };
  for (const Case &c : {Case{kEsc, true}, Case{kF10, false}}) {
    SCOPED_TRACE(c.waits ? "Esc" : "F10");
    boot();
    uint64_t start = board_->machine().clock().nowPicoseconds();
    run(c.keys);
    uint64_t spent = board_->machine().clock().nowPicoseconds() - start;
    EXPECT_EQ(spent >= kTimeOutPicoseconds, c.waits) << spent / 1000000 << " us";
  }
}

TEST_F(HearthSetupTest, TheNextBootShowsTheCommittedChoice) {
  boot();
  ASSERT_TRUE(run(kEnter + kDown + kDown + kEnter + kF10).reset.has_value());
  boot();
  SetupRun result = run(kEsc);
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][2], row(false, kStored, "1024x768"));
  EXPECT_EQ(frames[0][3], row(true, kChoice, "1024x768"));
}

// Esc with a change pending asks first, on the message line, with the keys that answer it on the keys line.
TEST_F(HearthSetupTest, EscWithAPendingChangeAsksBeforeItDiscards) {
  boot();
  SetupRun result = run(kEnter + kDown + kEnter + kEsc + "y");
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_EQ(frames.size(), 6u);  // the form, the list, the list moved on, the changed form, the question, as stored
  EXPECT_EQ(frames[3][22], "changed (not yet committed)");
  EXPECT_EQ(frames[4][3], row(true, kChoice, "800x600"));
  EXPECT_EQ(frames[4][22], "discard the pending change and exit?");
  EXPECT_EQ(frames[4][23], "y: discard and exit  n/Esc: keep editing  F10: commit and exit");
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(stored(), nullptr);
}

// A commit the store refuses keeps the form and the change and names the status; leaving then says it failed.
TEST_F(HearthSetupTest, AFailedCommitStaysInTheFormAndSaysWhy) {
  // A PlatformConfig kept with other attributes than the panel writes: the variable service refuses the write.
  store_.set(u"PlatformConfig", guidBytes(&kPanelFormSetGuid), 0x3, record(800, 600));
  boot();
  SetupRun result = run(kEnter + kDown + kDown + kEnter + kF10 + "qy");
  std::vector<std::vector<std::string>> frames = framesOf(result.serial);
  ASSERT_GE(frames.size(), 2u);
  const std::vector<std::string> &failed = frames[frames.size() - 3];  // before the question and the stored form
  EXPECT_EQ(failed[22], "commit failed: Invalid Parameter");
  EXPECT_EQ(failed[3], row(true, kChoice, "1280x720")) << "the change is still pending";
  EXPECT_FALSE(result.reset.has_value());
  EXPECT_EQ(stored()->data, record(800, 600));
  EXPECT_NE(
      result.serial.find("HearthSetup: left without saving\r\nHearthSetup: the commit failed: Invalid Parameter\r\n"),
      std::string::npos);
}

struct SettingCase {
  const char *name;
  std::optional<std::string> setting;
  bool runs;
};

void PrintTo(const SettingCase &c, std::ostream *out) { *out << c.name; }

class SettingTest : public HearthSetupTest, public ::testing::WithParamInterface<SettingCase> {};

// Only "1" (with a line end or NUL at most) starts the browser; otherwise nothing is drawn on the console.
TEST_P(SettingTest, OnlyOneStartsTheBrowser) {
  boot(GetParam().setting);
  SetupRun result = run(kEsc);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(!result.serial.empty(), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingTest,
    ::testing::Values(SettingCase{"Absent", std::nullopt, false}, SettingCase{"Empty", std::string(), false},
                      SettingCase{"Zero", std::string("0"), false}, SettingCase{"Eleven", std::string("11"), false},
                      SettingCase{"OneAndMore", std::string("1\n\n"), false},
                      SettingCase{"One", std::string("1"), true}, SettingCase{"OneLine", std::string("1\n"), true},
                      SettingCase{"OneNul", std::string("1", 2), true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HearthSetupTest, WithoutAPlatformFormItSaysSoAndReturns) {
  MachineConfig config;
  config.fwCfgFiles.push_back({"opt/hearth/setup", {'1'}});
  board_ = std::make_unique<EmulatedMachine>(config);
  board_->makeCurrent();
  board_->machine().setRecording(false);
  foundation_ = std::make_unique<DxeFoundation>(board_->machine(), store_);
  startConsole();
  SetupRun result = run("");
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_NE(result.serial.find("HearthSetup: no platform setup form to show\r\n"), std::string::npos);
}

}  // namespace
}  // namespace hearth::test
