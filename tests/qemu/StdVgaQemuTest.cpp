// The emulated adapters of the Bochs display interface against QEMU's own (the standard VGA at each video memory
// size, bochs-display, virtio-vga): one sequence of DISPI and configuration accesses runs on QEMU, as real-mode
// code in place of a BIOS that writes every value it reads to a debug console, and on the emulated machine; both
// must read the same bytes. QEMU runs under a deadline and is ended by its process id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hearth/process/ChildProcess.h"
#include "hearth/process/TemporaryDirectory.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

struct Op {
  enum Kind { DispiWrite, DispiRead, ConfigWrite, ConfigRead } kind;
  uint16_t index;  // DISPI index or configuration offset
  uint32_t value = 0;
};

// bochs-display's DISPI registers are reached through BAR2's window only: the probe puts it where real-mode code
// reaches it, in the legacy VGA window that QEMU leaves to the PCI bus while SMRAM is closed (bochs-display has no
// legacy VGA memory to claim it).
constexpr uint32_t kProbeWindow = 0x000A0000;
constexpr uint32_t kProbeDispi = kProbeWindow + 0x500;

// Modes that stand, that the device corrects, the capability view, writes while disabled, the ID and memory
// size registers, and the configuration header with BAR sizing and the command register's writable bits.
std::vector<Op> probe(bool dispiInWindow) {
  std::vector<Op> ops;
  if (dispiInWindow) ops = {{Op::ConfigWrite, 0x18, kProbeWindow}, {Op::ConfigWrite, 0x04, 0x0002}};
  ops.insert(ops.end(), {{Op::DispiRead, 0x0}, {Op::DispiRead, 0xA}, {Op::DispiRead, 0xB}});
  const uint16_t modes[][3] = {{1024, 768, 32}, {1021, 768, 32},  {0, 0, 32},     {640, 480, 12},
                               {640, 480, 15},  {1920, 1080, 32}, {20000, 100, 8}};
  for (const auto &mode : modes) {
    ops.insert(ops.end(), {{Op::DispiWrite, 4, 0},
                           {Op::DispiWrite, 1, mode[0]},
                           {Op::DispiWrite, 2, mode[1]},
                           {Op::DispiWrite, 3, mode[2]},
                           {Op::DispiWrite, 4, 0x41}});
    for (uint16_t index : {1, 2, 3, 6, 7, 8, 9}) ops.push_back({Op::DispiRead, index});
  }
  ops.insert(ops.end(), {{Op::DispiWrite, 4, 0x43},
                         {Op::DispiRead, 1},
                         {Op::DispiRead, 2},
                         {Op::DispiRead, 3},
                         {Op::DispiWrite, 4, 0},
                         {Op::DispiWrite, 1, 1021},
                         {Op::DispiWrite, 3, 12},
                         {Op::DispiRead, 1},
                         {Op::DispiRead, 3},
                         {Op::DispiWrite, 0, 0xB0C6},
                         {Op::DispiRead, 0},
                         {Op::DispiWrite, 0, 0xB0C0},
                         {Op::DispiRead, 0},
                         {Op::DispiWrite, 0xA, 1},
                         {Op::DispiRead, 0xA}});
  for (uint16_t offset : {0x00, 0x08, 0x0C, 0x2C, 0x04, 0x34, 0x3C}) ops.push_back({Op::ConfigRead, offset});
  for (uint16_t offset : {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x30}) {
    ops.insert(ops.end(), {{Op::ConfigWrite, offset, 0xFFFFFFFF}, {Op::ConfigRead, offset}});
  }
  ops.insert(ops.end(), {{Op::ConfigWrite, 0x04, 0xFFFF}, {Op::ConfigRead, 0x04}});
  return ops;
}

uint32_t configAddress(uint8_t slot, uint16_t offset) { return 0x80000000u | (slot << 11) | offset; }

// 16-bit code that makes each access and writes what it reads to port 0x402, then powers off through
// isa-debug-exit; the reset vector at the image's top jumps to its start.
std::vector<uint8_t> probeImage(const std::vector<Op> &ops, uint8_t slot, bool dispiInWindow) {
  std::vector<uint8_t> code;
  auto bytes = [&code](std::initializer_list<uint8_t> list) { code.insert(code.end(), list); };
  auto imm16 = [&](uint8_t opcode, uint16_t value) { bytes({opcode, uint8_t(value), uint8_t(value >> 8)}); };
  auto movEax = [&](uint32_t value) {
    bytes({0x66, 0xB8, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
  };
  const uint8_t movDx = 0xBA, movAx = 0xB8;
  imm16(movAx, kProbeWindow >> 4), bytes({0x8E, 0xC0});  // mov es, ax
  for (const Op &op : ops) {
    auto at = static_cast<uint16_t>(kProbeDispi - kProbeWindow + 2 * op.index);
    switch (op.kind) {
      case Op::DispiWrite:
      case Op::DispiRead:
        if (dispiInWindow) {
          if (op.kind == Op::DispiWrite) {
            imm16(movAx, static_cast<uint16_t>(op.value)), bytes({0x26}), imm16(0xA3, at);  // mov [es:at], ax
          } else {
            bytes({0x26}), imm16(0xA1, at), imm16(movDx, 0x402), bytes({0xEE, 0x88, 0xE0, 0xEE});
          }
          break;
        }
        imm16(movDx, 0x1CE), imm16(movAx, op.index), bytes({0xEF}), imm16(movDx, 0x1CF);
        if (op.kind == Op::DispiWrite) {
          imm16(movAx, static_cast<uint16_t>(op.value)), bytes({0xEF});
        } else {
          bytes({0xED}), imm16(movDx, 0x402), bytes({0xEE, 0x88, 0xE0, 0xEE});  // in; out al; mov al, ah; out al
        }
        break;
      case Op::ConfigWrite:
      case Op::ConfigRead:
        movEax(configAddress(slot, op.index)), imm16(movDx, 0xCF8), bytes({0x66, 0xEF}), imm16(movDx, 0xCFC);
        if (op.kind == Op::ConfigWrite) {
          movEax(op.value), bytes({0x66, 0xEF});
        } else {
          bytes({0x66, 0xED}), imm16(movDx, 0x402);
          for (int byte = 0; byte < 4; ++byte) bytes({0xEE, 0x66, 0xC1, 0xE8, 0x08});  // out al; shr eax, 8
        }
        break;
    }
  }
  imm16(movDx, 0xF4), bytes({0xB0, 0x10, 0xEE, 0xF4, 0xEB, 0xFD});  // power off; hlt loop
  std::vector<uint8_t> image(0x10000, 0xFF);
  std::copy(code.begin(), code.end(), image.begin());
  const uint8_t resetVector[] = {0xEA, 0x00, 0x00, 0x00, 0xF0};  // ljmp 0xF000:0
  std::copy(std::begin(resetVector), std::end(resetVector), image.begin() + 0xFFF0);
  return image;
}

struct Case {
  MachineType type;
  bochs_vga::Adapter adapter;
  uint64_t memory;
  std::string device;  // QEMU's -device
};

std::vector<uint8_t> runOnModel(const std::vector<Op> &ops, const Case &c) {
  MachineConfig config;
  config.type = c.type;
  config.stdVgaMemoryBytes = c.memory;
  config.displayAdapter = c.adapter;
  EmulatedMachine board(config);
  Machine &m = board.machine();
  uint8_t slot = stdVgaSlot(c.type);
  bool inWindow = c.adapter == bochs_vga::Adapter::BochsDisplay;
  std::vector<uint8_t> out;
  for (const Op &op : ops) {
    if (inWindow && (op.kind == Op::DispiWrite || op.kind == Op::DispiRead)) {
      if (op.kind == Op::DispiWrite) {
        m.mmioWrite(kProbeDispi + 2 * op.index, 2, op.value);
        continue;
      }
      uint32_t value = m.mmioRead(kProbeDispi + 2 * op.index, 2);
      out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)});
    } else if (op.kind == Op::DispiWrite || op.kind == Op::DispiRead) {
      m.ioWrite(0x1CE, 2, op.index);
      if (op.kind == Op::DispiWrite) {
        m.ioWrite(0x1CF, 2, op.value);
        continue;
      }
      uint32_t value = m.ioRead(0x1CF, 2);
      out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)});
    } else {
      m.ioWrite(0xCF8, 4, configAddress(slot, op.index));
      if (op.kind == Op::ConfigWrite) {
        m.ioWrite(0xCFC, 4, op.value);
        continue;
      }
      uint32_t value = m.ioRead(0xCFC, 4);
      out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
  }
  return out;
}

bool qemuInstalled() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

// Runs the image as QEMU's firmware and returns what reached the console; QEMU's exit status goes to status.
std::vector<uint8_t> runOnQemu(const std::vector<uint8_t> &image, const Case &c, int *status) {
  cli::TemporaryDirectory scratch("hearth-stdvga-");
  const std::filesystem::path &dir = scratch.path();
  std::ofstream(dir / "probe.bin", std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
  std::vector<std::string> argv = {"qemu-system-x86_64",
                                   "-machine",
                                   c.type == MachineType::Q35 ? "q35" : "pc",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-no-reboot",
                                   "-bios",
                                   (dir / "probe.bin").string(),
                                   "-device",
                                   c.device,
                                   "-chardev",
                                   "file,id=out,path=" + (dir / "out.bin").string(),
                                   "-device",
                                   "isa-debugcon,iobase=0x402,chardev=out",
                                   "-device",
                                   "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  std::vector<uint8_t> out;
  *status = -1;
  try {
    cli::ProcessRun qemu =
        cli::runProcess(argv, cli::RunSetup{.captureErrors = false, .deadline = std::chrono::seconds(20)});
    if (qemu.timedOut) ADD_FAILURE() << "QEMU did not power off within 20 s; it is killed";
    *status = qemu.exitStatus();
    std::ifstream in(dir / "out.bin", std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::runtime_error &error) {
    ADD_FAILURE() << error.what();
  }
  return out;
}

TEST(StdVgaAgainstQemu, TheModelReadsWhatQemusAdaptersRead) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  using bochs_vga::Adapter;
  auto vga = [](MachineType type, unsigned megabytes) {
    return Case{type, Adapter::StdVga, uint64_t(megabytes) << 20,
                "VGA,romfile=,vgamem_mb=" + std::to_string(megabytes)};
  };
  const Case cases[] = {
      vga(MachineType::Q35, 16),
      vga(MachineType::Q35, 4),
      vga(MachineType::Pc, 16),
      vga(MachineType::Q35, 1),
      vga(MachineType::Q35, 32),
      vga(MachineType::Pc, 256),
      {MachineType::Q35, Adapter::BochsDisplay, 16ULL << 20, "bochs-display,romfile="},
      {MachineType::Pc, Adapter::BochsDisplay, 64ULL << 20, "bochs-display,romfile=,vgamem=64M"},
      {MachineType::Q35, Adapter::VirtioVga, 8ULL << 20, "virtio-vga,romfile="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(machineTypeName(c.type)) + ", " + c.device);
    bool inWindow = c.adapter == Adapter::BochsDisplay;
    const std::vector<Op> ops = probe(inWindow);
    int status = 0;
    std::vector<uint8_t> qemu = runOnQemu(probeImage(ops, stdVgaSlot(c.type), inWindow), c, &status);
    EXPECT_EQ(status, 33);  // the probe's power-off
    std::vector<uint8_t> model = runOnModel(ops, c);
    ASSERT_EQ(qemu.size(), model.size());
    for (size_t at = 0; at < model.size(); ++at) EXPECT_EQ(int(qemu[at]), int(model[at])) << "byte " << at;
  }
}

}  // namespace
}  // namespace hearth::test
