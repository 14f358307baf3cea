// `hearth qemu`: options into a flash image and a QEMU command line, the run (until the firmware holds, for a
// screendump), and the report of what it showed.
#include "QemuCommand.h"

#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "KeyAnswers.h"
#include "QemuMonitor.h"
#include "hearth/boot/BootCommand.h"
#include "hearth/boot/BootSettings.h"
#include "hearth/cli/CommandLine.h"
#include "hearth/format/ReportEncoding.h"

#ifndef HEARTH_FIRMWARE_BUILD_DEFAULT
#define HEARTH_FIRMWARE_BUILD_DEFAULT "build/firmware"
#endif
#ifndef HEARTH_SOURCE_DIR
#define HEARTH_SOURCE_DIR "."
#endif

namespace hearth::cli {

namespace {

std::vector<std::string> moduleList(const QemuOptions &o, MachineType type) {
  return peiModulesOption(o.modules).value_or(defaultPeiModules(type));
}

struct Disk {
  std::string file;
  bool sata = false;
};

// FILE[,bus=virtio|sata]: the bus is the last comma's part, so a file name may hold commas of its own.
Disk parseDisk(const std::string &option) {
  Disk disk{option};
  size_t comma = option.rfind(',');
  if (comma != std::string::npos && option.compare(comma + 1, 4, "bus=") == 0) {
    std::string bus = option.substr(comma + 5);
    if (bus != "virtio" && bus != "sata") throw std::runtime_error("--disk " + option + ": bus is virtio or sata");
    disk = {option.substr(0, comma), bus == "sata"};
  }
  return disk;
}

// QEMU's -drive takes a doubled comma as one of the file name's own.
std::string driveFile(const std::string &file) {
  std::string escaped;
  for (char c : std::filesystem::absolute(file).string()) escaped += c == ',' ? std::string(",,") : std::string(1, c);
  return escaped;
}

// Each disk a raw drive: a virtio-blk-pci function of its own, or the next port of q35's built-in AHCI (ide.N).
void addDisks(const QemuOptions &o, std::vector<std::string> &argv) {
  size_t sataPort = 0;
  for (size_t index = 0; index < o.disks.size(); ++index) {
    Disk disk = parseDisk(o.disks[index]);
    std::string id = "disk" + std::to_string(index);
    argv.insert(argv.end(), {"-drive", "file=" + driveFile(disk.file) + ",if=none,id=" + id + ",format=raw"});
    argv.insert(argv.end(), {"-device", disk.sata ? "ide-hd,drive=" + id + ",bus=ide." + std::to_string(sataPort++)
                                                  : "virtio-blk-pci,drive=" + id});
  }
}

// Adapters that only QEMU has, which the firmware leaves alone and names on the debug console.
const std::pair<const char *, const char *> kUndrivenAdapters[] = {
    {"cirrus", "cirrus-vga,romfile="}, {"qxl", "qxl-vga,romfile="}, {"vmware", "vmware-svga,romfile="}};

// QEMU's -device for a `--gop` value; none for "none".
std::optional<std::string> qemuDisplayDevice(const std::string &gopText) {
  for (const auto &[name, device] : kUndrivenAdapters) {
    if (gopText == name) return device;
  }
  // A framebuffer in RAM behind fw_cfg's etc/ramfb.
  if (gopText == "ramfb") return "ramfb";
  GopOption gop = parseGopOption(gopText);
  if (gop.arrival == GopOption::Arrival::None) return std::nullopt;
  if (gop.arrival != GopOption::Arrival::Driver) {
    throw std::invalid_argument("--gop " + gopText + ": QEMU has adapters, not a model's modes");
  }
  std::string megabytes = std::to_string(gop.videoMemoryBytes >> 20);
  switch (gop.adapter) {
    case bochs_vga::Adapter::BochsDisplay:
      return "bochs-display,romfile=,vgamem=" + megabytes + "M";
    case bochs_vga::Adapter::VirtioVga:
      return "virtio-vga,romfile=";
    default:
      return "VGA,romfile=,vgamem_mb=" + megabytes;
  }
}

std::vector<std::string> qemuCommandLine(const QemuMachine &q, const std::filesystem::path &flash) {
  const QemuOptions &o = q.options;
  // A debugging session runs the 32-bit emulator: the same machines, and gdb then sees the 32-bit processor the
  // firmware runs on rather than the 64-bit one's registers.
  const char *chosen = std::getenv("HEARTH_QEMU");
  std::string emulator = chosen != nullptr && *chosen != '\0' ? chosen
                         : o.gdb                              ? "qemu-system-i386"
                                                              : "qemu-system-x86_64";
  std::vector<std::string> argv = {emulator,
                                   "-machine",
                                   machineTypeName(q.machine.type),
                                   "-m",
                                   std::to_string(q.machine.memoryBytes >> 20) + "M",
                                   "-smp",
                                   std::to_string(o.smp)};
  // Nothing runs but our flash: no default devices, display or network, and not the APIC's option ROM either.
  argv.insert(argv.end(), {"-nodefaults", "-no-user-config", "-display", "none", "-nic", "none", "-global",
                           "apic-common.vapic=off"});
  // A fault with no handler resets the machine; QEMU then ends instead, unless the run lets the guest reboot.
  if (!o.reboot) argv.push_back("-no-reboot");
  argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,unit=0,file=" + flash.string() + ",readonly=on"});
  if (o.tsegMbytes) argv.insert(argv.end(), {"-global", "mch.extended-tseg-mbytes=" + std::to_string(*o.tsegMbytes)});
  // The variable store: QEMU maps unit 1 right below unit 0, where the PEI core looks for it.
  if (!o.variables.empty()) argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,unit=1,file=" + o.variables});
  argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  // The display adapter, with the video memory the host world's `--gop` gives, and no option ROM (nothing runs but
  // our flash).
  if (std::optional<std::string> device = qemuDisplayDevice(o.gop)) argv.insert(argv.end(), {"-device", *device});
  if (q.tpm != nullptr) {
    argv.insert(argv.end(), {"-chardev", "socket,id=tpmsocket,path=" + q.tpm->socket().string(), "-tpmdev",
                             "emulator,id=tpm0,chardev=tpmsocket", "-device",
                             std::string(o.tpm == "tis" ? "tpm-tis" : "tpm-crb") + ",tpmdev=tpm0"});
  }
  for (const auto &[name, file] : q.settings)
    argv.insert(argv.end(), {"-fw_cfg", "name=" + name + ",file=" + file.string()});
  for (const auto &[name, value] : q.flags) argv.insert(argv.end(), {"-fw_cfg", "name=" + name + ",string=" + value});
  // The boot manager offers the kernel first, through fw_cfg's kernel items. QEMU may run elsewhere than here.
  if (!o.kernel.empty()) argv.insert(argv.end(), {"-kernel", std::filesystem::absolute(o.kernel).string()});
  if (!o.initrd.empty()) argv.insert(argv.end(), {"-initrd", std::filesystem::absolute(o.initrd).string()});
  if (!o.append.empty()) argv.insert(argv.end(), {"-append", o.append});
  addDisks(o, argv);
  if (o.gdb) argv.insert(argv.end(), {"-gdb", "tcp::" + std::to_string(o.gdbPort), "-S"});
  return argv;
}

}  // namespace

std::filesystem::path firmwareBuildDir() {
  if (const char *dir = std::getenv("HEARTH_FIRMWARE_BUILD"); dir != nullptr && *dir != '\0') return dir;
  return HEARTH_FIRMWARE_BUILD_DEFAULT;
}

void addQemuOptions(CLI::App &app, QemuOptions &o) {
  app.add_option("--machine", o.machine, "machine type: q35 or pc (i440FX)")->check(CLI::IsMember({"q35", "pc"}));
  app.add_option("--memory", o.memory, "memory size up to 1T, as QEMU's -m takes it: e.g. 4g, 3.5G or 2048M");
  app.add_option("--tpm", o.tpm, "TPM: none, tis or crb (swtpm behind QEMU's TPM device)")
      ->check(CLI::IsMember({"none", "tis", "crb"}));
  app.add_option("--gop", o.gop,
                 std::string("graphics: ") + kGopAdapterHelp +
                     "; 'cirrus', 'qxl' or 'vmware' (adapters "
                     "the firmware names as not driven); or 'none'")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            try {
              (void)qemuDisplayDevice(text);
              return "";
            } catch (const std::invalid_argument &error) {
              return error.what();
            }
          },
          "ADAPTER"));
  app.add_option("--sku", o.sku, "SKU the platform module selects");
  app.add_option("--default-store", o.defaultStore, "default store the platform module writes")
      ->check(CLI::Range(0, 0xFFFF));
  addTsegOption(app, o.tsegMbytes);
  app.add_flag("--no-debugcon", o.noDebugConsole, "machine without the debug console at port 0x402");
  app.add_option("--modules", o.modules,
                 "PEI modules between the platform and report modules, comma separated, or none")
      ->check(notEmpty("modules (--modules none dispatches none)"));
  app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for the boot to end (default 30)")
      ->check(CLI::PositiveNumber)
      ->each([&o](const std::string &) { o.timeoutGiven = true; });
  CLI::Option *vars =
      app.add_option("--vars", o.variables, "a variable store image (VARS.fd) for flash unit 1")->check(readableFile());
  addStateOptions(app, o.stateDir, o.noWait, "state directory whose VARS.fd (its variable store) is flash unit 1")
      ->excludes(vars);
  CLI::Option *kernel =
      app.add_option("--kernel", o.kernel, "a kernel for QEMU's -kernel, offered as the first boot option")
          ->check(readableFile());
  app.add_option("--initrd", o.initrd, "an initrd for QEMU's -initrd (with --kernel)")
      ->check(readableFile())
      ->needs(kernel);
  app.add_option("--append", o.append, "the kernel's command line, QEMU's -append (with --kernel)")->needs(kernel);
  app.add_option("--smp", o.smp, "processors, as QEMU's -smp takes them (default 1)")->check(CLI::Range(1, 255));
  app.add_flag("--reboot", o.reboot,
               "let the guest reboot: each reset boots the firmware again, until a power-off or the timeout "
               "(at most " +
                   std::to_string(kRebootBound) + " resets)");
  app.add_option("--disk", o.disks,
                 "a raw disk image, FILE[,bus=virtio|sata] (virtio-blk-pci, or q35's AHCI), repeatable")
      ->allow_extra_args(false)
      ->check([](const std::string &value) {
        try {
          Disk disk = parseDisk(value);
          return std::filesystem::is_regular_file(disk.file) ? std::string() : disk.file + ": no such file";
        } catch (const std::runtime_error &error) {
          return std::string(error.what());
        }
      });
  app.add_flag("--gdb", o.gdb, "start QEMU halted at the reset vector with its gdb stub, and write a gdb script");
  app.add_option("--gdb-port", o.gdbPort, "TCP port of the gdb stub (default 1234)");
}

std::unique_ptr<QemuMachine> prepareQemu(const QemuOptions &o, std::vector<std::pair<std::string, std::string>> flags) {
  auto q = std::make_unique<QemuMachine>();
  q->options = o;
  q->flags = std::move(flags);
  q->machine.type = o.machine == "pc" ? MachineType::Pc : MachineType::Q35;
  // Too little RAM is SEC's to refuse, with its reason, as the firmware would on any machine.
  q->machine.memoryBytes = parseMemory(o.memory, 1ULL << 20);
  q->machine.debugConsole = !o.noDebugConsole;
  q->machine.tsegMegabytes = tsegMegabytes(o);
  q->modules = moduleList(o, q->machine.type);
  for (const std::string &disk : o.disks) {
    if (parseDisk(disk).sata && q->machine.type != MachineType::Q35) {
      throw std::runtime_error("--disk " + disk + ": only q35 has a SATA controller");
    }
  }

  std::filesystem::path firmware = firmwareBuildDir();
  std::filesystem::path images = firmware / "images";
  if (!std::filesystem::is_regular_file(images / "SecCore.bin")) {
    throw std::runtime_error("no firmware build in " + firmware.string() + " (scripts/build.sh builds it)");
  }
  q->image =
      flash::buildFlashImage(flash::flashInputs(std::filesystem::path(HEARTH_SOURCE_DIR) / "platform" / "Hearth.toml",
                                                images / "flash", images / "SecCore.bin", peiModulesOption(o.modules)));
  // The image holds every module; on a machine that does not meet a module's conditions the ones after it load
  // lower.
  q->image.images = flash::placeImages(q->image.images, q->modules);

  if (!o.stateDir.empty()) {
    q->state = std::make_unique<StateDirectory>(o.stateDir, lockPolicy(o.noWait));
    q->options.variables = q->state->flashStore().string();
  }
  const std::string &variables = q->options.variables;
  // QEMU maps the file as the unit: a regular file of the unit's size, nothing else.
  if (!variables.empty() && (!std::filesystem::is_regular_file(variables) ||
                             std::filesystem::file_size(variables) != memory_map::kVariableStoreSize)) {
    throw std::runtime_error(variables + " is not a variable store image of " +
                             std::to_string(memory_map::kVariableStoreSize) + " bytes");
  }

  q->dir = std::make_unique<TemporaryDirectory>("hearth-qemu-");
  const std::filesystem::path &dir = q->dir->path();
  std::filesystem::path flashFile = dir / "Hearth.fd";
  std::ofstream(flashFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(q->image.bytes.data()),
             static_cast<std::streamsize>(q->image.bytes.size()));
  q->request.machine = q->machine;
  q->request.sku = o.sku;
  q->request.defaultStore = o.defaultStore;
  size_t index = 0;
  for (const auto &[name, bytes] : bootSettingsFiles(q->request)) {
    std::filesystem::path file = dir / ("setting-" + std::to_string(index++));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    q->settings[name] = file;
  }
  if (o.tpm != "none") q->tpm = std::make_unique<SoftwareTpm>(dir / "tpm");

  q->launch.argv = qemuCommandLine(*q, flashFile);
  q->launch.dir = dir;
  q->launch.debugConsole = q->machine.debugConsole;
  // COM1 is the firmware's console: every run has it, and shows what it printed.
  q->launch.serial = true;
  // The monitor tells a guest's power-off from a reset, and counts the resets of a run that reboots.
  q->launch.monitor = true;
  q->launch.heldForDebugger = o.gdb;
  if (o.reboot) q->launch.resetBound = kRebootBound;
  if (!o.gdb || o.timeoutGiven) q->launch.timeoutSeconds = o.timeoutSeconds;
  if (o.gdb) {
    std::filesystem::path script = dir / "Hearth.gdb";
    std::ofstream(script) << flash::gdbScript(q->image, images / "SecCore.elf", images, HEARTH_SOURCE_DIR,
                                              "localhost:" + std::to_string(o.gdbPort));
    std::cerr << "hearth: QEMU waits at the reset vector for gdb on localhost:" << o.gdbPort
              << "; in another terminal:\n"
              << "  gdb -x " << script.string() << "\n";
  }
  return q;
}

bool firmwareHolds(const QemuRun &run) {
  const std::string &log = run.log();
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) return false;  // a line still being written
    size_t length = end - start;
    if (length > 0 && log[end - 1] == '\r') --length;
    if (log.compare(start, length, "DxeCore: hold") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A program of its own (a boot loader) on COM1: how long its text is waited for, and the quiet after its answer to a
// key before the next.
constexpr std::chrono::milliseconds kForeignScreenBound(30000);
constexpr std::chrono::milliseconds kForeignQuiet(250);

std::vector<std::string> parseSerialKeys(const std::string &script) {
  // VT100's function keys (F1-F4 as SS3, the rest as ESC [ n ~), the cursor keys, Enter as CR and Esc alone.
  static const std::map<std::string, std::string> named = {
      {"f1", "\x1bOP"},    {"f2", "\x1bOQ"},    {"f3", "\x1bOR"},   {"f4", "\x1bOS"},   {"f5", "\x1b[15~"},
      {"f6", "\x1b[17~"},  {"f7", "\x1b[18~"},  {"f8", "\x1b[19~"}, {"f9", "\x1b[20~"}, {"f10", "\x1b[21~"},
      {"f11", "\x1b[23~"}, {"f12", "\x1b[24~"}, {"esc", "\x1b"},    {"enter", "\r"},    {"up", "\x1b[A"},
      {"down", "\x1b[B"},  {"right", "\x1b[C"}, {"left", "\x1b[D"}};
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    size_t comma = script.find(',', start);
    std::string word = script.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.rfind("wait:", 0) == 0 && word.size() > 5) {
      // Not a key: the text a program of its own (a boot loader) shows before the keys after it are for it.
      keys.push_back(std::string(1, '\0') + word.substr(5));
    } else if (auto it = named.find(lower); it != named.end()) {
      keys.push_back(it->second);
    } else if (word.size() == 1 && std::isgraph(static_cast<unsigned char>(word[0]))) {
      keys.push_back(word);
    } else {
      throw std::invalid_argument("--keys: '" + word + "' is no key (f1-f12, esc, enter, up, down, left, right, " +
                                  "one letter, digit or sign, or wait:TEXT)");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keys;
}

Json runQemuBoot(const QemuOptions &o) {
  std::vector<std::string> keys = o.keys.empty() ? std::vector<std::string>{} : parseSerialKeys(o.keys);
  std::vector<std::pair<std::string, std::string>> flags;
  if (!o.screendump.empty()) flags.emplace_back(kHoldSetting, "1");
  if (o.variableWrites != 0) flags.emplace_back(kVariableWritesSetting, std::to_string(o.variableWrites));
  if (o.logTime) flags.emplace_back(kLogTimeSetting, "1");
  if (o.dxeFault != 0) flags.emplace_back(kDxeFaultSetting, std::to_string(o.dxeFault));
  std::unique_ptr<QemuMachine> q = prepareQemu(o, flags);
  Json screen = nullptr;
  QemuOutcome outcome;
  std::string keyFailure;
  {
    QemuRun run(q->launch);
    // Each key once COM1 shows, behind the key before, a screen that waits for one: the firmware then reads it,
    // and an Esc never runs into the next key's sequence. The wait is bounded from the key (the first: from COM1's
    // first byte).
    const std::vector<ComScreen> waits = {ComScreen::BootKeys, ComScreen::BootMenu, ComScreen::SetupFrame};
    // After a wait:TEXT item the screens are a program's own, whose ends the firmware does not know: each key
    // then goes once COM1 has shown something since the last and been quiet for a moment.
    size_t sent = 0, from = 0, seen = 0;
    bool foreign = false;
    auto since = std::chrono::steady_clock::now(), grew = since;
    while (run.poll(std::chrono::milliseconds(10))) {
      if (sent < keys.size()) {
        auto now = std::chrono::steady_clock::now();
        if (run.serial().size() != seen) {
          seen = run.serial().size();
          grew = now;
        }
        if (keys[sent][0] == '\0') {
          std::string text = keys[sent].substr(1);
          if (size_t at = run.serial().find(text, from); at != std::string::npos) {
            from = at + text.size();
            foreign = true;
            ++sent;
            since = now;
          } else if (now - since >= kForeignScreenBound) {
            keyFailure = "'" + text + "' did not show on COM1 within " +
                         std::to_string(kForeignScreenBound.count() / 1000) + " s";
            run.end();
            break;
          }
        } else if (foreign) {
          if (run.serial().size() > from && now - grew >= kForeignQuiet) {
            from = run.serial().size();
            run.sendSerial(keys[sent++]);
            since = now;
          } else if (now - since >= kKeyAnswerBound) {
            keyFailure = "key " + std::to_string(sent) + " (" + scriptWords(o.keys)[sent - 1] +
                         ") had no answer on COM1 within " + std::to_string(kKeyAnswerBound.count() / 1000) + " s";
            run.end();
            break;
          }
        } else if (run.serial().empty()) {
          since = now;
        } else if (findComScreen(run.serial(), from, waits)) {
          from = run.serial().size();
          run.sendSerial(keys[sent++]);
          since = now;
        } else if (now - since >= kKeyAnswerBound) {
          keyFailure = keyWithoutAnswer(sent, sent == 0 ? "" : scriptWords(o.keys)[sent - 1], waits);
          run.end();
          break;
        }
      }
      if (o.screendump.empty() || !firmwareHolds(run)) continue;
      std::filesystem::path file = std::filesystem::absolute(o.screendump);
      screen = {{"file", file.string()}};
      try {
        run.monitor().screendump(file);
        ScreenImage image = readScreenImage(file);
        screen["width"] = image.width;
        screen["height"] = image.height;
      } catch (const std::exception &error) {
        screen["error"] = error.what();
      }
      run.end();
      break;
    }
    outcome = run.outcome();
  }
  if (!o.screendump.empty() && screen.is_null()) {
    screen = {{"file", std::filesystem::absolute(o.screendump).string()},
              {"error", "QEMU's run was over before the firmware held"}};
  }
  q->tpm.reset();
  Json report = qemuReport(*q, outcome);
  report["screen"] = screen;
  if (!keyFailure.empty()) report["keyFailure"] = keyFailure;
  return report;
}

int runQemuCommand(const QemuOptions &options, bool json) {
  Json report = runQemuBoot(options);
  if (json) {
    std::cout << dumpReport(report, 2) << "\n";
  } else {
    std::string console = withoutCarriageReturns(report["console"].get<std::string>());
    std::string serial = withoutCarriageReturns(report["serial"].get<std::string>());
    std::cout << console << (console.empty() || console.back() == '\n' ? "" : "\n") << "\n";
    if (!serial.empty()) std::cout << "COM1:\n" << serial << (serial.back() == '\n' ? "" : "\n") << "\n";
    std::cout << formatQemuSummary(report);
  }
  std::string result = report["result"].get<std::string>();
  if (result == "halted") {
    std::cerr << "hearth: " << report["halt"].get<std::string>() << "\n";
    return kExitHalted;
  }
  if (report.contains("keyFailure")) {
    std::cerr << "hearth: --keys: " << report["keyFailure"].get<std::string>() << "\n";
    return kExitError;
  }
  if (const Json &screen = report["screen"]; !screen.is_null() && screen.contains("error")) {
    std::cerr << "hearth: no screendump: " << screen["error"].get<std::string>() << "\n";
    return kExitError;
  }
  if (result == "completed" || result == "held" || result == "powered off") return kExitOk;
  std::string log = report["foundationLog"].get<std::string>();
  size_t last = log.size() > 1 ? log.find_last_of('\n', log.size() - 2) : std::string::npos;
  std::string lastLine = log.substr(last == std::string::npos ? 0 : last + 1);
  if (!lastLine.empty() && lastLine.back() == '\n') lastLine.pop_back();
  std::string reason =
      result == "timed out" ? "timed out after " + std::to_string(static_cast<int>(options.timeoutSeconds)) + " s"
      : result == "foundation failed" ? "stopped in the foundation: " + lastLine
      : result == "reset"             ? "ended in a reset of the machine (a fault with no handler)"
      : result == "reset loop"
          ? "ended in a reset loop: " + std::to_string(kRebootBound) + " resets, and the machine reset again"
          : "failed: " + report["qemu"]["output"].get<std::string>();
  std::cerr << "hearth: the QEMU boot " << reason << "\n";
  return kExitError;
}

}  // namespace hearth::cli
