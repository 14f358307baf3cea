// The console's key decoder and screen model byte by byte: terminal sequences to keys, UCS-2 to UTF-8, and the
// VT100 bytes that text, colours and cursor moves become.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "SerialConsole.h"

namespace {

// Keeps the three parts of a key that the decoder tests compare. The defaulted comparison lets
// whole vectors of keys be checked with a single EXPECT_EQ.
struct Pressed {
  UINT16 scan;
  CHAR16 character;
  UINT32 shift;
  bool operator==(const Pressed &) const = default;
};

// GoogleTest finds this function by its name and the argument's type and uses it in failure
// messages. The cast prints the character as a number, which stays readable for control
// characters.
void PrintTo(const Pressed &key, std::ostream *out) {
  *out << "{scan " << key.scan << ", char " << static_cast<unsigned>(key.character) << ", shift 0x" << std::hex
       << key.shift << "}";
}

// The keys the bytes make, a lone ESC at the end given up on as the console does once its wait runs out.
std::vector<Pressed> decode(const std::string &bytes) {
  TERMINAL_DECODER decoder;
  // The decoder carries state from byte to byte, so it has to be reset before its first one.
  TerminalDecoderReset(&decoder);
  std::vector<Pressed> keys;
  auto keep = [&](const EFI_KEY_DATA &key) {
    keys.push_back({key.Key.ScanCode, key.Key.UnicodeChar, key.KeyState.KeyShiftState});
  };
  for (char byte : bytes) {
    // One byte can complete two keys. In ESC followed by "y", the ESC stays undecided until "y"
    // shows that no sequence starts; then both come out together.
    EFI_KEY_DATA out[2];
    UINTN count = TerminalDecodeByte(&decoder, static_cast<UINT8>(byte), out);
    for (UINTN i = 0; i < count; ++i) keep(out[i]);
  }
  EFI_KEY_DATA last;
  // An ESC still waiting at the end becomes a key here. A sequence cut after its bracket does not,
  // so the return value decides whether there is a key to keep.
  if (TerminalDecodeTimeout(&decoder, &last)) keep(last);
  return keys;
}

Pressed scan(UINT16 code, UINT32 shift = 0) { return {code, 0, shift}; }
Pressed ch(CHAR16 c) { return {SCAN_NULL, c, 0}; }

constexpr UINT32 kShift = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;
// An unmodified key has a shift state of 0, without even the valid bit. In the sequences the
// modifier is one more than its bits, with Shift 1, Alt 2 and Ctrl 4, so 5 means Ctrl, 3 means Alt
// and 2 means Shift.
constexpr UINT32 kCtrl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 kAlt = EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED;

struct DecodeCase {
  const char *what;
  std::string bytes;
  std::vector<Pressed> keys;
};

TEST(TerminalDecoderTest, SequencesAndCharactersBecomeKeys) {
  // The decoder starts fresh for each row, so a row may end in the middle of a sequence. In
  // "\r\r\n\n" the first CR is an Enter, the LF after the second CR belongs to that CR, and the
  // last LF stands alone: three keys from four bytes. Rows with an empty key list expect the bytes
  // to be swallowed whole, and must not leak characters such as the "x" in ESC O x.
  const DecodeCase cases[] = {
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {scan(SCAN_UP), scan(SCAN_DOWN), scan(SCAN_RIGHT), scan(SCAN_LEFT)}},
      {"application arrows", "\x1bOA\x1bOD", {scan(SCAN_UP), scan(SCAN_LEFT)}},
      {"home and end, three ways",
       "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {scan(SCAN_HOME), scan(SCAN_END), scan(SCAN_HOME), scan(SCAN_END), scan(SCAN_HOME), scan(SCAN_END),
        scan(SCAN_HOME), scan(SCAN_END)}},
      {"editing keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {scan(SCAN_INSERT), scan(SCAN_DELETE), scan(SCAN_PAGE_UP), scan(SCAN_PAGE_DOWN)}},
      {"F1-F4 as SS3 and as CSI",
       "\x1bOP\x1bOS\x1b[11~\x1b[14~",
       {scan(SCAN_F1), scan(SCAN_F4), scan(SCAN_F1), scan(SCAN_F4)}},
      {"F5-F12",
       "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {scan(SCAN_F5), scan(SCAN_F6), scan(SCAN_F7), scan(SCAN_F8), scan(SCAN_F9), scan(SCAN_F10), scan(SCAN_F11),
        scan(SCAN_F12)}},
      {"modifiers",
       "\x1b[1;5A\x1b[1;2B\x1b[3;3~\x1b[1;5P",
       {scan(SCAN_UP, kCtrl), scan(SCAN_DOWN, kShift), scan(SCAN_DELETE, kAlt), scan(SCAN_F1, kCtrl)}},
      {"no key: unknown numbers, private markers, intermediates, too many numbers",
       "\x1b[9~\x1b[16~\x1b[25~\x1b[?1A\x1b[1 q\x1b[1;2;3A\x1b[2A\x1bOx",
       {}},
      {"a control byte breaks a sequence off and counts", "\x1b[1\r", {ch(CHAR_CARRIAGE_RETURN)}},
      {"a lone ESC once the wait is over", "\x1b", {scan(SCAN_ESC)}},
      {"ESC then a byte that starts no sequence", "\x1by", {scan(SCAN_ESC), ch(u'y')}},
      {"ESC ESC [ A", "\x1b\x1b[A", {scan(SCAN_ESC), scan(SCAN_UP)}},
      {"a cut sequence is dropped", "\x1b[", {}},
      {"Enter as CR, CR LF or LF",
       "\r\r\n\n",
       {ch(CHAR_CARRIAGE_RETURN), ch(CHAR_CARRIAGE_RETURN), ch(CHAR_CARRIAGE_RETURN)}},
      {"backspace as DEL or BS, tab", "\x7f\x08\t", {ch(CHAR_BACKSPACE), ch(CHAR_BACKSPACE), ch(CHAR_TAB)}},
      {"ASCII", "aZ~", {ch(u'a'), ch(u'Z'), ch(u'~')}},
      {"UTF-8 of two and three bytes",
       "\xc3\xa9\xe2\x94\x80\xe2\x82\xac",
       {ch(u'\u00e9'), ch(u'\u2500'), ch(u'\u20ac')}},
      {"overlong forms, surrogates, four-byte and stray continuation bytes are dropped",
       "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf0\x9f\x98\x80\x80x",
       {ch(u'x')}},
      {"a character cut short; the byte that cut it counts", "\xe2\x94q", {ch(u'q')}},
  };
  for (const DecodeCase &c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
}

TEST(TerminalDecoderTest, OnlyAStartedSequenceOrCharacterIsPending) {
  TERMINAL_DECODER decoder;
  TerminalDecoderReset(&decoder);
  EFI_KEY_DATA keys[2];
  struct Step {
    UINT8 byte;
    bool pending;
  };
  // One decoder runs through all the steps. ESC, the bracket and the 1 leave it waiting until the
  // tilde ends the sequence, and e2 94 leaves it waiting for the third byte, 80. The keys
  // themselves are not looked at here.
  for (Step step : {Step{'a', false}, Step{0x1b, true}, Step{'[', true}, Step{'1', true}, Step{'~', false},
                    Step{0xe2, true}, Step{0x94, true}, Step{0x80, false}}) {
    TerminalDecodeByte(&decoder, step.byte, keys);
    EXPECT_EQ(TerminalDecoderPending(&decoder) != FALSE, step.pending) << static_cast<unsigned>(step.byte);
  }
}

TEST(TerminalOutputTest, Ucs2BecomesUtf8AndOnlyCharactersAreShown) {
  // The rows sit on the borders between encoded lengths: U+07FF is the last character of two
  // bytes, df bf, and U+0800 the first of three, e0 a0 80. A null string marks a character that is
  // not shown and whose encoding is not checked.
  struct Case {
    CHAR16 character;
    const char *utf8;
    bool shown;
  } cases[] = {
      {u'A', "A", true},
      {u'\u00e9', "\xc3\xa9", true},
      {u'\u07ff', "\xdf\xbf", true},
      {u'\u0800', "\xe0\xa0\x80", true},
      {BOXDRAW_HORIZONTAL, "\xe2\x94\x80", true},
      {BOXDRAW_DOUBLE_VERTICAL_HORIZONTAL, "\xe2\x95\xac", true},
      {BLOCKELEMENT_FULL_BLOCK, "\xe2\x96\x88", true},
      {GEOMETRICSHAPE_UP_TRIANGLE, "\xe2\x96\xb2", true},
      {ARROW_DOWN, "\xe2\x86\x93", true},
      {u'\ufffd', "\xef\xbf\xbd", true},
      {0x0007, nullptr, false},
      {0x001b, nullptr, false},
      {0x007f, nullptr, false},
      {0x0085, nullptr, false},
      {0xd800, nullptr, false},
      {0xffff, nullptr, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TerminalCanShow(c.character) != FALSE, c.shown) << std::hex << static_cast<unsigned>(c.character);
    if (c.utf8 == nullptr) continue;
    // Three bytes are enough for any single 16-bit unit. The string is built from the returned
    // count and does not rely on a terminator.
    CHAR8 bytes[3];
    UINTN count = TerminalUtf8(c.character, bytes);
    EXPECT_EQ(std::string(bytes, count), c.utf8) << std::hex << static_cast<unsigned>(c.character);
  }
}

// A screen whose bytes are collected; each step is one protocol call and the bytes it sent.
class ScreenRig {
 public:
  // The screen is given this object's address for its output, so a rig must stay where it was
  // made; a copy would still send its bytes to the first one.
  ScreenRig() { TerminalScreenInitialize(&screen, sink, this); }
  static VOID sink(VOID *context, const CHAR8 *bytes, UINTN count) {
    static_cast<ScreenRig *>(context)->sent.append(bytes, count);
  }
  // Returns what was sent and empties the buffer in one go, so that a step is compared with its
  // own bytes and not with those of the steps before it.
  std::string take() { return std::exchange(sent, std::string()); }
  TERMINAL_SCREEN screen;
  std::string sent;
};

std::u16string blanks(size_t count) { return std::u16string(count, u' '); }

TEST(TerminalOutputTest, CallsBecomeVt100Bytes) {
  ScreenRig rig;
  TERMINAL_SCREEN *s = &rig.screen;
  struct Step {
    const char *what;
    std::function<EFI_STATUS()> call;
    std::string bytes;
    INT32 column, row;
    // Most rows expect success and leave this out. The refused calls also expect no bytes and an
    // unmoved cursor.
    EFI_STATUS status = EFI_SUCCESS;
  };
  // The text is captured by value because the returned function runs later, in the loop, when the
  // argument is long gone.
  auto text = [s](std::u16string t) { return [s, t] { return TerminalOutputString(s, t.c_str()); }; };
  // The steps share one screen and depend on their order, since each starts from the cursor and
  // colours the last one left. Terminal positions are row first and count from 1, so column 4, row
  // 2 is sent as 3;5. A character in the last column leaves the cursor at 79: "x" and 79 blanks
  // fill row 0 without moving to row 1, and after a full last row the scroll comes only with the
  // "z".
  const Step steps[] = {
      {"nothing is sent before a call", [] { return EFI_SUCCESS; }, "", 0, 0},
      {"clear: colours, home, erase", [s] { return TerminalClearScreen(s); }, "\x1b[0m\x1b[H\x1b[2J", 0, 0},
      {"text", text(u"ab\u2500"), "ab\xe2\x94\x80", 3, 0},
      {"CR LF moves at once", text(u"\r\n"), "\r\n", 0, 1},
      {"a cursor position", [s] { return TerminalSetCursorPosition(s, 4, 2); }, "\x1b[3;5H", 4, 2},
      {"home", [s] { return TerminalSetCursorPosition(s, 0, 0); }, "\x1b[H", 0, 0},
      {"blanks to the line's end are an erase", text(u"x" + blanks(79)), "x\x1b[K", 79, 0},
      {"the next line after an erase is CR LF", [s] { return TerminalSetCursorPosition(s, 0, 1); }, "\r\n", 0, 1},
      {"blanks to the screen's end are an erase below", text(blanks(24 * 80)), "\x1b[J", 79, 24},
      {"reverse video from the default colours", [s] { return TerminalSetAttribute(s, 0x70); }, "\x1b[7m", 79, 24},
      {"colours reset first once not the default", [s] { return TerminalSetAttribute(s, 0x1E); }, "\x1b[0;1;33;44m", 79,
       24},
      {"the default pair is the terminal's own", [s] { return TerminalSetAttribute(s, 0x07); }, "\x1b[0m", 79, 24},
      {"green on black", [s] { return TerminalSetAttribute(s, 0x02); }, "\x1b[32;40m", 79, 24},
      {"undefined bit 7", [s] { return TerminalSetAttribute(s, 0x80); }, "", 79, 24, EFI_UNSUPPORTED},
      {"back to the default", [s] { return TerminalSetAttribute(s, 0x07); }, "\x1b[0m", 79, 24},
      {"cursor off and on",
       [s] {
         // Two calls in one step: their bytes are collected together, and only the second status
         // is returned.
         TerminalEnableCursor(s, FALSE);
         return TerminalEnableCursor(s, TRUE);
       },
       "\x1b[?25l\x1b[?25h", 79, 24},
      {"a row that fills its line wraps only with the next character", text(u"\r" + std::u16string(80, u'=')),
       "\x1b[25;1H" + std::string(80, '='), 79, 24},
      {"writing on scrolls the screen", text(u"z"), "\n\rz", 1, 24},
      {"LF on the last row scrolls", text(u"\n"), "\n", 1, 24},
      {"backspace", text(u"\b"), "\r", 0, 24},
      {"a control character is skipped",
       text(u"\x1b"
            u"c"),
       "c", 1, 24, EFI_WARN_UNKNOWN_GLYPH},
      {"mode 1 is 80x50, cleared", [s] { return TerminalSetMode(s, 1); }, "\x1b[0m\x1b[H\x1b[2J", 0, 0},
      {"its last row", [s] { return TerminalSetCursorPosition(s, 79, 49); }, "\x1b[50;80H", 79, 49},
      {"no mode 2", [s] { return TerminalSetMode(s, 2); }, "", 79, 49, EFI_UNSUPPORTED},
      {"off the screen", [s] { return TerminalSetCursorPosition(s, 80, 0); }, "", 79, 49, EFI_UNSUPPORTED},
  };
  for (const Step &step : steps) {
    // The call has to run before take(), which then holds exactly the bytes it sent.
    EXPECT_EQ(step.call(), step.status) << step.what;
    EXPECT_EQ(rig.take(), step.bytes) << step.what;
    EXPECT_EQ(s->Mode.CursorColumn, step.column) << step.what;
    EXPECT_EQ(s->Mode.CursorRow, step.row) << step.what;
  }
}

}  // namespace
