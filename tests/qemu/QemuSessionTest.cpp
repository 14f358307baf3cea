// QEMU's monitor and serial port as `hearth qemu` uses them. The QMP client against QEMU started paused; then
// `hearth qemu --screendump` and `hearth qemu setup --keys` against small real-mode probes put where SEC goes (the
// top 64 KiB of Hearth.fd): one sets a display mode and says it holds, one echoes COM1 and resets or powers off on
// the keys that say so. Every QEMU here is ended by its process id within a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HearthRun.h"
#include "hearth/format/Json.h"
#include "hearth/qemu/QemuMonitor.h"
#include "hearth/qemu/QemuRun.h"

namespace hearth::cli {
namespace {

TEST(ScreenImage, APpmHeaderIsReadWithItsCommentsAndABadOneIsRefused) {
  std::string pixels(2 * 3 * 3, '\x7F');
  ScreenImage image = parsePpm([&] {
    std::string text = "P6\n# from QEMU\n2 3\n255\n" + pixels;
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.rgb.size(), pixels.size());
  for (std::string bad : {"P5\n2 3\n255\n" + pixels, "P6\n2 3\n65535\n" + pixels, "P6\n2 3\n255\n" + pixels.substr(1),
                          "P6\n2 x\n255\n" + pixels, std::string("P6\n2 3\n255")}) {
    SCOPED_TRACE(bad.substr(0, 12));
    EXPECT_THROW(parsePpm(std::vector<uint8_t>(bad.begin(), bad.end())), std::runtime_error);
  }
}

bool qemuInstalled() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

// The client on a paused machine: the screen in both formats, QEMU's refusal in its words, and quit ends QEMU.
TEST(QemuMonitorTest, ScreendumpAndQuitOnAPausedMachine) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  TemporaryDirectory dir("hearth-qmp-test-");
  std::filesystem::path socket = dir.path() / "qmp.sock";
  ChildProcess qemu({"qemu-system-x86_64", "-machine", "q35", "-nodefaults", "-display", "none", "-device",
                     "VGA,romfile=", "-S", "-qmp", "unix:" + socket.string() + ",server=on,wait=off"},
                    dir.path() / "qemu.out");
  {
    QemuMonitor monitor(socket, std::chrono::seconds(10));
    EXPECT_EQ(monitor.version().rfind("7.", 0), 0u) << monitor.version();
    monitor.screendump(dir.path() / "screen.ppm");
    ScreenImage ppm = readScreenImage(dir.path() / "screen.ppm");
    EXPECT_EQ(ppm.width, 640u);
    EXPECT_EQ(ppm.height, 480u);
    EXPECT_EQ(ppm.rgb.size(), 640u * 480u * 3u);
    monitor.screendump(dir.path() / "screen.png");
    ScreenImage png = readScreenImage(dir.path() / "screen.png");
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    try {
      monitor.screendump(dir.path() / "absent" / "screen.ppm");
      ADD_FAILURE() << "a screendump into no directory succeeded";
    } catch (const QemuMonitorError &error) {
      EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
    }
    monitor.quit();
  }
  int status = qemu.awaitEnd(std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status)) << "QEMU did not end on quit; it was killed";
}

// 16-bit code for the reset vector: at reset CS's base is 0xFFFF0000, so the probe runs from the top 64 KiB with
// near jumps. Port writes of constants, short jumps patched once their target is known.
class Probe {
 public:
  void out8(uint16_t port, uint8_t value) { emit({0xBA, lo(port), hi(port), 0xB0, value, 0xEE}); }
  void out16(uint16_t port, uint16_t value) { emit({0xBA, lo(port), hi(port), 0xB8, lo(value), hi(value), 0xEF}); }
  void text(uint16_t port, const std::string &text) {
    emit({0xBA, lo(port), hi(port)});
    for (char c : text) emit({0xB0, static_cast<uint8_t>(c), 0xEE});
  }
  void emit(std::initializer_list<uint8_t> bytes) { code_.insert(code_.end(), bytes); }
  size_t here() const { return code_.size(); }
  size_t jumpForward(uint8_t opcode) {
    emit({opcode, 0});
    return code_.size() - 1;
  }
  void land(size_t at) { code_[at] = static_cast<uint8_t>(code_.size() - (at + 1)); }
  void jumpBack(uint8_t opcode, size_t target) { emit({opcode, static_cast<uint8_t>(target - (code_.size() + 2))}); }
  void halt() { emit({0xFA, 0xF4, 0xEB, 0xFD}); }  // cli; hlt; jmp to the hlt

  // SEC's 64 KiB: the code at its start, the reset vector's near jump to it at 0xFFF0.
  std::vector<uint8_t> sec() const {
    std::vector<uint8_t> image(0x10000, 0xFF);
    std::copy(code_.begin(), code_.end(), image.begin());
    const uint8_t jump[] = {0xE9, 0x0D, 0x00};  // 0xFFF3 + 0x000D wraps to 0
    std::copy(std::begin(jump), std::end(jump), image.begin() + 0xFFF0);
    return image;
  }

 private:
  static uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
  static uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
  std::vector<uint8_t> code_;
};

// The standard VGA in 1024x768x32 through its DISPI registers, then the hold line on the foundation's log. QEMU
// shows a blank screen of the last size until the attribute controller's palette source bit is set.
std::vector<uint8_t> holdProbe() {
  Probe p;
  for (auto [index, value] : {std::pair<uint16_t, uint16_t>{4, 0}, {1, 1024}, {2, 768}, {3, 32}, {4, 0x41}}) {
    p.out16(0x1CE, index);
    p.out16(0x1CF, value);
  }
  p.emit({0xBA, 0xDA, 0x03, 0xEC});  // in al, 0x3DA: the attribute controller's flip-flop to its index
  p.out8(0x3C0, 0x20);
  p.text(0x404, "DxeCore: hold\n");
  p.halt();
  return p.sec();
}

// COM1 8N1, "form" and then every byte echoed, each followed by `answer`; '~' (the end of F10's sequence) resets
// through 0xCF9, CR (Enter) writes DXE's power-off value.
std::vector<uint8_t> serialProbe(const std::string &answer = "") {
  Probe p;
  p.out8(0x3FB, 0x03);
  p.text(0x3F8, "form\r\n" + answer);
  size_t loop = p.here();
  p.emit({0xBA, 0xFD, 0x03});  // mov dx, LSR
  size_t wait = p.here();
  p.emit({0xEC, 0xA8, 0x01});  // in al, dx; test al, data ready
  p.jumpBack(0x74, wait);
  p.emit({0xBA, 0xF8, 0x03, 0xEC, 0xEE});  // mov dx, RBR; in al, dx; out dx, al
  p.emit({0x88, 0xC4});                    // mov ah, al
  p.text(0x3F8, answer);
  p.emit({0x88, 0xE0});  // mov al, ah
  p.emit({0x3C, 0x7E});
  size_t reset = p.jumpForward(0x74);
  p.emit({0x3C, 0x0D});
  size_t off = p.jumpForward(0x74);
  p.jumpBack(0xEB, loop);
  p.land(reset);
  p.out8(0xCF9, 0x06);
  p.halt();
  p.land(off);
  p.out8(0xF4, 0x12);
  p.halt();
  return p.sec();
}

// A firmware build whose SEC is the probe: the real build's PE32 images, so the flash still builds.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("hearth-probe-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "images");
    std::filesystem::create_directory_symlink(std::filesystem::path(HEARTH_FIRMWARE_BUILD) / "images" / "flash",
                                              dir_ / "images" / "flash");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CommandRun hearthOn(const std::vector<uint8_t> &sec, const std::vector<std::string> &arguments) {
    std::ofstream(dir_ / "images" / "SecCore.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(sec.data()), static_cast<std::streamsize>(sec.size()));
    CommandRun run = runCommand(arguments, std::chrono::seconds(40), {"HEARTH_FIRMWARE_BUILD=" + dir_.string()});
    Json report = Json::parse(run.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << run.out << run.err;
    if (!report.is_object()) return run;
    // The run's directory is the flash file's; nothing that lived there is left, the directory neither.
    std::string flash;
    for (const Json &arg : report["qemu"]["commandLine"]) {
      std::string text = arg.get<std::string>();
      if (text.find("Hearth.fd") != std::string::npos) flash = text.substr(text.find("file=") + 5);
    }
    std::string runDir = std::filesystem::path(flash.substr(0, flash.find(','))).parent_path().string();
    EXPECT_FALSE(runDir.empty());
    EXPECT_EQ(processesMentioning(runDir), std::vector<std::string>{}) << "left running from " << runDir;
    EXPECT_FALSE(std::filesystem::exists(runDir));
    return run;
  }

  static bool hasArgument(const Json &report, const std::string &argument) {
    for (const Json &arg : report["qemu"]["commandLine"]) {
      if (arg == argument) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
};

// Asked to hold, the firmware sets its mode and holds; the screen is taken then, in the format the name asks for,
// and QEMU is ended.
TEST_F(ProbeTest, TheScreenIsTakenOnceTheFirmwareHolds) {
  for (const char *name : {"screen.png", "screen.ppm"}) {
    SCOPED_TRACE(name);
    std::filesystem::path file = dir_ / name;
    CommandRun run =
        hearthOn(holdProbe(), {"qemu", "--json", "--tpm", "none", "--timeout", "20", "--screendump", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    Json report = run.json();
    EXPECT_EQ(report["result"], "held");
    EXPECT_TRUE(hasArgument(report, "name=opt/hearth/hold,string=1"));
    EXPECT_EQ(report["screen"], (Json{{"file", file.string()}, {"width", 1024}, {"height", 768}}));
    ScreenImage image = readScreenImage(file);
    EXPECT_EQ(image.width, 1024u);
    EXPECT_EQ(image.height, 768u);
  }
}

// The keys reach COM1 as VT100 bytes, each once the form has answered the one before, and the run's end says how
// the firmware left the form. The probe answers every byte as the form answers a key: a frame with its selection.
TEST_F(ProbeTest, SetupKeysReachComOneAndTheEndIsNamed) {
  const std::string frame = "\x1b[7m\x1b[J";
  const struct {
    const char *keys;
    const char *echoed;
    const char *end;
  } cases[] = {
      {"down,f10", "\x1b[B\x1b[21~", "reset after commit"},
      {"esc,up,left,enter", "\x1b\x1b[A\x1b[D\r", "left without saving"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    CommandRun run =
        hearthOn(serialProbe(frame), {"qemu", "setup", "--json", "--tpm", "none", "--timeout", "20", "--keys", c.keys});
    ASSERT_EQ(run.status, 0) << run.err;
    Json report = run.json();
    EXPECT_TRUE(hasArgument(report, "name=opt/hearth/setup,string=1"));
    std::string answered = "form\r\n" + frame;
    for (const char *b = c.echoed; *b != '\0'; ++b) answered += *b + frame;
    EXPECT_EQ(report["serial"], answered);
    EXPECT_EQ(report["setup"]["end"], c.end);
  }
}

// A screen that never answers as the form or the boot manager would: each command ends QEMU once the bound is out
// and says which key had no answer and what it waited for.
TEST_F(ProbeTest, AKeyWithoutAnswerEndsTheRunAndNamesWhatItAwaited) {
  const struct {
    std::vector<std::string> command;
    const char *awaited;
  } cases[] = {
      {{"qemu", "setup", "--keys", "down"},
       "a setup form frame with its selection (ESC [ 7 m ... ESC [ J) or the form's"},
      {{"qemu", "--keys", "enter"},
       "the boot manager's \"Press F2 for setup, F12 for the boot menu\", the boot menu's"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command[1]);
    std::vector<std::string> arguments = c.command;
    arguments.insert(arguments.end(), {"--json", "--tpm", "none", "--timeout", "20"});
    CommandRun run = hearthOn(serialProbe(), arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("hearth: --keys: no screen took the first key within 5 s of COM1's first byte: COM1 "
                           "showed none of " +
                           std::string(c.awaited)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.json()["serial"], "form\r\n");
  }
}

// The id of the process run as `program` whose command line mentions `text`, or 0.
pid_t processRunning(const std::string &program, const std::string &text) {
  for (const std::string &pid : processesMentioning(text)) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0 == program) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// In a terminal (tmux), the typed keys reach the firmware and its echo the screen; the session ends by the
// firmware's power-off, by Ctrl-] or by a signal, and each time QEMU is gone and the terminal's settings are as
// they were.
TEST_F(ProbeTest, TheTerminalIsComOneAndIsRestoredHoweverTheSessionEnds) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  std::vector<uint8_t> sec = serialProbe();
  std::ofstream(dir_ / "images" / "SecCore.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(sec.data()), static_cast<std::streamsize>(sec.size()));
  const struct {
    const char *name;
    const char *keys;  // tmux key names; none: SIGTERM to hearth
    const char *end;
  } cases[] = {
      {"power-off", "Enter", "hearth: left without saving"},
      {"ctrl-]", "C-]", "hearth: ended at the terminal"},
      {"signal", nullptr, "hearth: ended by signal 15"},
  };
  std::filesystem::path state = dir_ / "state";
  std::string session = "hearth-qemu-setup-" + std::to_string(getpid());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A server of the case's own, its socket in the test's directory: nothing of it outlives the test, and the next
    // case does not reach a server that is still on its way out after kill-server.
    std::string socket = (dir_ / ("tmux-" + std::to_string(&c - cases) + ".sock")).string();
    std::string tmux = "tmux -S " + socket;
    std::filesystem::remove(dir_ / "before");
    std::filesystem::remove(dir_ / "after");  // written whole by a rename, so its presence means it is complete
    std::string command = "stty -g >" + (dir_ / "before").string() + "; HEARTH_FIRMWARE_BUILD=" + dir_.string() + " " +
                          HEARTH_COMMAND + " qemu setup --tpm none --timeout 20 --state " + state.string() +
                          "; stty -g >" + (dir_ / "after.part").string() + "; mv " + (dir_ / "after.part").string() +
                          " " + (dir_ / "after").string() + "; sleep 30";
    ASSERT_EQ(std::system((tmux + " new-session -d -s " + session + " -x 100 -y 20 '" + command + "'").c_str()), 0);
    auto screen = [&] {
      return runProcess({"tmux", "-S", socket, "capture-pane", "-p", "-t", session}, RunSetup{.captureErrors = false})
          .out;
    };
    auto waitFor = [&](const std::string &text) {
      for (int i = 0; i < 200; ++i) {
        if (screen().find(text) != std::string::npos) return true;
        usleep(50000);
      }
      ADD_FAILURE() << "never saw '" << text << "':\n" << screen();
      return false;
    };
    if (waitFor("form")) {
      std::system((tmux + " send-keys -t " + session + " x y z").c_str());
      waitFor("xyz");
      if (c.keys != nullptr) {
        std::system((tmux + " send-keys -t " + session + " '" + c.keys + "'").c_str());
      } else if (pid_t hearth = processRunning(HEARTH_COMMAND, state.string())) {
        kill(hearth, SIGTERM);
      } else {
        ADD_FAILURE() << "hearth is not running";
      }
      waitFor(c.end);
      for (int i = 0; i < 100 && !std::filesystem::exists(dir_ / "after"); ++i) usleep(50000);
      std::ifstream before(dir_ / "before"), after(dir_ / "after");
      std::string saved((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
      std::string restored((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(saved.empty());
      EXPECT_EQ(restored, saved) << "the terminal's settings";
    }
    EXPECT_EQ(processesMentioning((state / "VARS.fd").string()), std::vector<std::string>{}) << "QEMU left running";
    std::system((tmux + " kill-server 2>/dev/null").c_str());
  }
}

}  // namespace
}  // namespace hearth::cli
