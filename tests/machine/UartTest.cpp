// COM1 as firmware drives it through its eight ports: the reset values QEMU gives, the divisor latch, the line
// status around input the host queued, FIFO and holding-register reception, loopback and the interrupt
// identification.
#include <gtest/gtest.h>

#include <string>

#include "machine/EmulatedMachine.h"
#include "machine/Uart16550.h"

namespace hearth::test {
namespace {

// Drives a 16550 through port reads and writes and compares the results with the host side, where
// input is queued and output collected. The fixture is built anew for each test, so a test that
// skips setUp115200 starts from the power-on state with FIFOs off. Data reads consume input, which
// is why the line status is polled before them when draining. The last test checks the port on
// whole boards instead.
constexpr uint16_t kBase = 0x3F8;
// A port's register depends on direction and latch: base+0 sends on write and receives on read,
// base+2 identifies interrupts on read and controls the FIFOs on write, and with DLAB set the
// first two ports hold the divisor.
constexpr uint16_t kThr = kBase + 0, kIer = kBase + 1, kIir = kBase + 2, kLcr = kBase + 3, kMcr = kBase + 4,
                   kLsr = kBase + 5, kMsr = kBase + 6, kScr = kBase + 7;

class UartTest : public ::testing::Test {
 protected:
  uint8_t in(uint16_t port) { return static_cast<uint8_t>(machine.ioRead(port, 1)); }
  void out(uint16_t port, uint8_t value) { machine.ioWrite(port, 1, value); }
  // 115200 8N1 with FIFOs on, as a firmware console sets it up.
  void setUp115200() {
    out(kIer, 0x00);
    // DLAB must be set before the two divisor writes and cleared after them, or the 0x01 would go
    // out as a transmitted byte. Divisor 1 gives 115200.
    out(kLcr, 0x80);
    out(kThr, 0x01);
    out(kIer, 0x00);
    out(kLcr, 0x03);
    out(kIir, 0x07);
    out(kMcr, 0x03);
  }
  std::string drain() {
    std::string bytes;
    while ((in(kLsr)&0x01) != 0) bytes.push_back(static_cast<char>(in(kThr)));
    return bytes;
  }

  Machine machine;
  // Built from machine, so it must stay declared after it.
  Uart16550 uart{machine};
};

TEST_F(UartTest, PowerOnValuesAreQemus) {
  struct Register {
    uint16_t port;
    uint8_t value;
  };
  // 9600 baud divisor, OUT2, both transmitter bits, carrier, DSR and CTS, no interrupt, FIFOs off.
  for (Register r : {Register{kIer, 0x00}, Register{kIir, 0x01}, Register{kLcr, 0x00}, Register{kMcr, 0x08},
                     Register{kLsr, 0x60}, Register{kMsr, 0xB0}, Register{kScr, 0x00}}) {
    EXPECT_EQ(in(r.port), r.value) << "port 0x" << std::hex << r.port;
  }
  // The divisor shows only with DLAB set; 0x0C is 12, and 115200 / 12 = 9600.
  out(kLcr, 0x80);
  EXPECT_EQ(in(kThr), 0x0C);
  EXPECT_EQ(in(kIer), 0x00);
}

TEST_F(UartTest, TheDivisorLatchTakesTheDataAndInterruptEnablePortsWhileDlabIsSet) {
  setUp115200();
  EXPECT_EQ(uart.divisor(), 1u);
  EXPECT_EQ(uart.lineControl(), 0x03);
  EXPECT_EQ(in(kIer), 0x00) << "the divisor's high byte went to DLM, not IER";
  EXPECT_TRUE(uart.output().empty()) << "the divisor's low byte went to DLL, not out on the line";
  out(kScr, 0x5A);
  EXPECT_EQ(in(kScr), 0x5A);
  out(kIer, 0xFF);
  EXPECT_EQ(in(kIer), 0x0F) << "only the four interrupt enables exist";
}

TEST_F(UartTest, TransmittedBytesReachTheHostAndTheTransmitterIsAlwaysReady) {
  setUp115200();
  for (char c : std::string("Hearth\r\n")) {
    EXPECT_EQ(in(kLsr)&0x60, 0x60);
    out(kThr, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(uart.output(), "Hearth\r\n");
  EXPECT_EQ(in(kLsr), 0x60);
}

TEST_F(UartTest, QueuedInputSetsDataReadyUntilTheLastByteIsRead) {
  setUp115200();
  uart.queueInput(std::string("\x1b[B\r", 4));
  EXPECT_EQ(in(kLsr), 0x61);
  EXPECT_EQ(uart.pendingInput(), 4u);
  EXPECT_EQ(drain(), std::string("\x1b[B\r", 4));
  EXPECT_EQ(in(kLsr), 0x60);
  EXPECT_EQ(uart.pendingInput(), 0u);
  EXPECT_EQ(in(kThr), 0x00) << "an empty FIFO reads zero";
}

TEST_F(UartTest, MoreInputThanTheFifoHoldsArrivesAsItIsRead) {
  setUp115200();
  std::string typed;
  // Forty bytes exceed the 16 that a 16550 FIFO holds, so drain gets them all only if the rest
  // move in as it reads and data ready stays set.
  for (int i = 0; i < 40; ++i) typed.push_back(static_cast<char>('A' + i % 26));
  uart.queueInput(typed);
  EXPECT_EQ(drain(), typed);
}

TEST_F(UartTest, AByteInTheReceiverIsLostWhenTheFifosAreSwitchedOnAndTheLineFollows) {
  uart.queueInput("ab");
  EXPECT_EQ(in(kLsr)&0x01, 0x01) << "'a' reached the holding register; 'b' waits on the line";
  // 0x01 carries no FIFO reset bit, so 'a' is lost through the change of mode itself.
  out(kIir, 0x01);
  EXPECT_EQ(in(kLsr)&0x01, 0x01);
  EXPECT_EQ(drain(), "b");
}

TEST_F(UartTest, WithoutFifosTheHoldingRegisterKeepsItsLastByte) {
  uart.queueInput("xy");
  EXPECT_EQ(in(kLsr)&0x01, 0x01);
  EXPECT_EQ(in(kThr), 'x');
  EXPECT_EQ(in(kThr), 'y');
  EXPECT_EQ(in(kLsr)&0x01, 0x00);
  EXPECT_EQ(in(kThr), 'y') << "reading again gives the stale byte";
}

TEST_F(UartTest, InterruptIdentificationFollowsTheEnabledCauses) {
  setUp115200();
  // Bits 7:6 report the FIFOs on, and bit 0 set means nothing is pending; a cause changes the low
  // bits to 2 for an empty transmitter or 4 for received data.
  EXPECT_EQ(in(kIir), 0xC1) << "FIFOs on, nothing pending";
  out(kIer, 0x02);
  EXPECT_EQ(in(kIir), 0xC2) << "enabling the transmitter interrupt raises it while THR is empty";
  EXPECT_EQ(in(kIir), 0xC1) << "reading the identification acknowledged it";
  out(kIer, 0x01);
  uart.queueInput("abcd");
  EXPECT_EQ(in(kIir), 0xC4) << "received data at the one-byte trigger level";
  drain();
  EXPECT_EQ(in(kIir), 0xC1);
  out(kIir, 0xC7);  // trigger at 14 bytes
  uart.queueInput("abcd");
  EXPECT_EQ(in(kIir), 0xC1) << "four bytes stay below the trigger";
  out(kIir, 0x00);
  EXPECT_EQ(in(kIir)&0xC0, 0x00) << "FIFOs off";
}

TEST_F(UartTest, LoopbackTurnsTransmittedBytesIntoInputAndHoldsTheLineBack) {
  setUp115200();
  uart.queueInput("z");
  // RTS feeds CTS and DTR feeds DSR, so 0x13 gives 0x10 + 0x20 = 0x30; adding OUT2 (0x08) raises
  // carrier (0x80) for 0xB0.
  out(kMcr, 0x13);  // loop, RTS, DTR
  EXPECT_EQ(in(kMsr), 0x30) << "CTS, DSR and carrier follow RTS, DTR and OUT2";
  out(kMcr, 0x1B);
  EXPECT_EQ(in(kMsr), 0xB0);
  out(kThr, 'q');
  EXPECT_TRUE(uart.output().empty());
  EXPECT_EQ(drain(), "q");
  out(kMcr, 0x0B);
  EXPECT_EQ(drain(), "z") << "the host's byte waited for the loop to open";
}

TEST(UartMachineTest, BothChipsetsHaveCom1) {
  for (MachineType type : {MachineType::Q35, MachineType::Pc}) {
    MachineConfig config;
    config.type = type;
    // The board must supply the UART itself here. 'k' is waiting, so the status is 0x60 + 0x01.
    EmulatedMachine board(config);
    board.serial().queueInput("k");
    EXPECT_EQ(board.machine().ioRead(kLsr, 1), 0x61u);
    EXPECT_EQ(board.machine().ioRead(kThr, 1), static_cast<uint32_t>('k'));
  }
}

}  // namespace
}  // namespace hearth::test
