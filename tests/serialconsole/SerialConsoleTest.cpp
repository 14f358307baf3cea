// SerialConsoleDxe as an image on the DXE stand-in against the emulated COM1: it becomes the system table's
// console (the table's CRC still right), text reaches the port as UTF-8, and typed bytes come back as keys, to
// ReadKeyStroke, ReadKeyStrokeEx and a registered key notification alike.
#include <gtest/gtest.h>

#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <memory>
#include <string>
#include <vector>

#include "dxe/DxeFoundation.h"
#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

const EFI_GUID kInputGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
const EFI_GUID kInputExGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
const EFI_GUID kOutputGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;

// The notification function receives the key and no context pointer, so it has to leave its result
// in a global. TearDown empties it, or keys from one test would be counted in the next.
std::vector<EFI_KEY_DATA> gNotified;

EFI_STATUS EFIAPI notified(EFI_KEY_DATA *key) {
  gNotified.push_back(*key);
  return EFI_SUCCESS;
}

class SerialConsoleTest : public ::testing::Test {
 protected:
  // The board comes first because the foundation is built on its machine. The system table pointer
  // is fetched after the driver has started and is the foundation's, so it must not be used once
  // foundation_ is reset.
  void SetUp() override {
    board_ = std::make_unique<EmulatedMachine>(MachineConfig{});
    board_->makeCurrent();
    // These tests look at the state of the serial port and not at the list of accesses, so no
    // accesses need to be recorded.
    board_->machine().setRecording(false);
    foundation_ = std::make_unique<DxeFoundation>(board_->machine(), store_);
    ASSERT_EQ(foundation_->startImage(foundation_->loadImage("SerialConsoleDxe")), EFI_SUCCESS);
    st_ = foundation_->systemTable();
  }
  void TearDown() override {
    gNotified.clear();
    // Released before the board, the reverse of SetUp, because the foundation was built on the
    // board's machine.
    foundation_.reset();
    board_.reset();
  }
  FlashVariableStore store_;
  std::unique_ptr<EmulatedMachine> board_;
  std::unique_ptr<DxeFoundation> foundation_;
  EFI_SYSTEM_TABLE *st_ = nullptr;
};

TEST_F(SerialConsoleTest, ItBecomesTheSystemConsoleAndTheTableStaysChecked) {
  ASSERT_NE(st_->ConOut, nullptr);
  EXPECT_EQ(st_->StdErr, st_->ConOut);
  EXPECT_EQ(st_->ConsoleOutHandle, st_->ConsoleInHandle);
  EXPECT_EQ(st_->StandardErrorHandle, st_->ConsoleOutHandle);
  EXPECT_EQ(foundation_->handleProtocol(st_->ConsoleOutHandle, kOutputGuid), st_->ConOut);
  EXPECT_EQ(foundation_->handleProtocol(st_->ConsoleInHandle, kInputGuid), st_->ConIn);
  EXPECT_NE(foundation_->handleProtocol(st_->ConsoleInHandle, kInputExGuid), nullptr);
  EXPECT_TRUE(foundation_->isEvent(st_->ConIn->WaitForKey));
  UINT32 stored = st_->Hdr.CRC32;
  // The table's CRC is computed with its own field set to zero, so the field is cleared for the
  // calculation and put back afterwards. Leaving the stored value in place would give a different
  // sum.
  st_->Hdr.CRC32 = 0;
  EXPECT_EQ(DxeCoreCrc32(st_, st_->Hdr.HeaderSize), stored);
  st_->Hdr.CRC32 = stored;
  // Nothing reaches the line before a caller writes; the UART is set to 115200 8N1.
  EXPECT_EQ(board_->serial().output(), "");
  // On a PC UART the rate is 115200 divided by the divisor, so 1 is the full rate. The 0x03 in the
  // line control register selects eight data bits, no parity and one stop bit.
  EXPECT_EQ(board_->serial().divisor(), 1);
  EXPECT_EQ(board_->serial().lineControl(), 0x03);
  SIMPLE_TEXT_OUTPUT_MODE *mode = st_->ConOut->Mode;
  EXPECT_EQ(mode->MaxMode, 2);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(st_->ConOut->QueryMode(st_->ConOut, 0, &columns, &rows), EFI_SUCCESS);
  // Packs both numbers into one comparison: 80 columns and 25 rows give 80 * 100 + 25 = 8025. Mode
  // 1 has 50 rows and gives 8050.
  EXPECT_EQ(columns * 100 + rows, 8025u);
  EXPECT_EQ(st_->ConOut->QueryMode(st_->ConOut, 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns * 100 + rows, 8050u);
  EXPECT_EQ(st_->ConOut->QueryMode(st_->ConOut, 2, &columns, &rows), EFI_UNSUPPORTED);
}

TEST_F(SerialConsoleTest, TextReachesComOneAsUtf8) {
  // A writable array, because the protocol's string parameter is not const. The three box
  // characters lie above U+07FF and so take three bytes each in UTF-8; U+2554 becomes e2 95 94.
  CHAR16 text[] = u"Hearth \u2554\u2550\u2557 ok\r\n";
  EXPECT_EQ(st_->ConOut->OutputString(st_->ConOut, text), EFI_SUCCESS);
  EXPECT_EQ(board_->serial().output(), "Hearth \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 ok\r\n");
  CHAR16 bell[] = u"\a";
  // A bell is not a character the console can show. The CR and LF in the longer text do not make
  // TestString refuse it.
  EXPECT_EQ(st_->ConOut->TestString(st_->ConOut, bell), EFI_UNSUPPORTED);
  EXPECT_EQ(st_->ConOut->TestString(st_->ConOut, text), EFI_SUCCESS);
}

TEST_F(SerialConsoleTest, TypedBytesComeBackAsKeys) {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex =
      static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(foundation_->handleProtocol(st_->ConsoleInHandle, kInputExGuid));
  EFI_KEY_DATA f10 = {{SCAN_F10, 0}, {0, 0}};
  VOID *handle = nullptr;
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &f10, notified, &handle), EFI_SUCCESS);
  VOID *again = nullptr;
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &f10, notified, &again), EFI_SUCCESS);
  EXPECT_EQ(again, handle) << "the same key and function are registered once";
  EFI_INPUT_KEY key;
  EXPECT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_NOT_READY);
  // Four keys in one run of bytes: Ctrl+Up, "x", F10 and U+00E9 as two UTF-8 bytes. They are
  // queued at once, so the driver must find the boundaries itself.
  board_->serial().queueInput("\x1b[1;5Ax\x1b[21~\xc3\xa9");
  EFI_KEY_DATA data;
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_UP);
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  // Both protocols take from the same stream of keys: the Ex call consumed the arrow, so the plain
  // call continues with "x". The plain key has no room for a shift state, which is why the arrow
  // was read through Ex.
  ASSERT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
  ASSERT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_F10);
  ASSERT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'\u00e9');
  EXPECT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_NOT_READY);
  // One entry, although the registration was made twice and four keys were read. F10 was also
  // returned by ReadKeyStroke above, so being notified does not take the key away from the reader.
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].Key.ScanCode, SCAN_F10);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_SUCCESS);
  // The first call ended the registration, so the same handle is now an invalid one.
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_INVALID_PARAMETER);
  EFI_KEY_TOGGLE_STATE toggles = EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &toggles), EFI_UNSUPPORTED);
  // Reset drops what was typed and not read.
  board_->serial().queueInput("abc");
  EXPECT_EQ(st_->ConIn->Reset(st_->ConIn, FALSE), EFI_SUCCESS);
  EXPECT_EQ(st_->ConIn->ReadKeyStroke(st_->ConIn, &key), EFI_NOT_READY);
}

}  // namespace
}  // namespace hearth::test
