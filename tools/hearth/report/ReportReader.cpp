// Reads the report channel's text section by section, refusing everything the format does not allow: a report
// cut short, a line out of place, a number that is not hex or does not fit, a byte string of the wrong length.
#include "ReportReader.h"

#include <Platform/HearthReport.h>

#include "imagetools/Format.h"
#include "common/ByteOrder.h"

namespace hearth::cli {

namespace {

// Far above any real HOB list or database, low enough that a hostile length cannot make the reader allocate much.
constexpr uint64_t kMaxBytes = 16u << 20;
// Bounds the declared counts of PPIs, descriptors, tokens, modes, statements and options: 0x10000
// itself passes, 0x10001 is refused before any item is read.
constexpr uint64_t kMaxCount = 0x10000;

// A cursor over the lines of one report text. The constructor splits the text, next() and expect()
// hand out one line at a time as words, and number(), bytes() and guid() decode them. Errors leave
// as ReportError with a line number counted from 1. Lines and words are views, so the text must
// outlive the Reader and the words taken from it; decoded values are copies.
class Reader {
 public:
  // Splits everything up front, so a missing final line feed is refused before any section is
  // read. One carriage return before the line feed is dropped, which lets CRLF text through.
  explicit Reader(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) {
        throw ReportError(lines_.size() + 1, "the line has no line feed: the report was cut off");
      }
      std::string_view line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      at = end + 1;
    }
  }

  // The next line as words; a line that runs out is a report cut short.
  std::vector<std::string_view> next() {
    // No line has been taken here, so the number is one past the last line; fail() would name the
    // last line itself.
    if (next_ == lines_.size()) throw ReportError(next_ + 1, "the report ends before its end line");
    std::string_view line = lines_[next_++];
    std::vector<std::string_view> words;
    size_t at = 0;
    // The <= is what catches a trailing space: after "end " the position equals the line's length,
    // the next word is empty and the line is refused. An empty line fails in the same way on the
    // first pass.
    while (at <= line.size()) {
      size_t end = std::min(line.find(' ', at), line.size());
      if (end == at) fail("stray space or empty line");
      words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    return words;
  }

  // The next line, which must begin with keyword and have `count` words in all.
  std::vector<std::string_view> expect(std::string_view keyword, size_t count) {
    std::vector<std::string_view> words = next();
    if (words[0] != keyword)
      fail("expected a '" + std::string(keyword) + "' line, not '" + std::string(words[0]) + "'");
    if (words.size() != count) fail("a '" + std::string(keyword) + "' line has " + std::to_string(count) + " words");
    return words;
  }

  // next_ has already moved past the line being decoded, so as an index from 0 it equals that
  // line's number from 1. It is right only after next() has taken a line.
  [[noreturn]] void fail(const std::string &what) const { throw ReportError(next_, what); }

  // Reads upper-case hex without a prefix: 1F gives 31, while 1f and 0x1F are refused. Sixteen
  // digits are 64 bits, so the shift cannot lose any. The limit is inclusive. Since lower-case
  // letters are refused, words such as none and absent can never pass as numbers.
  uint64_t number(std::string_view word, uint64_t limit = UINT64_MAX) const {
    if (word.empty() || word.size() > 16) fail("'" + std::string(word) + "' is not a hex number of at most 16 digits");
    uint64_t value = 0;
    for (char c : word) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) fail("'" + std::string(word) + "' is not an upper-case hex number");
      value = value << 4 | static_cast<uint64_t>(digit);
    }
    if (value > limit) fail("'" + std::string(word) + "' is out of range");
    return value;
  }

  // The data lines of a byte string of the given length: full lines but the last.
  std::vector<uint8_t> bytes(uint64_t length) {
    std::vector<uint8_t> result;
    // Memory is reserved before any data line is seen, so callers must bound the length first, as
    // they do through the limit given to number().
    result.reserve(length);
    while (result.size() < length) {
      std::string_view hex = expect("data", 2)[1];
      // Every line but the last must be full, so each length has just one valid layout. A length
      // of one full line plus 3 bytes takes a full line and then one of exactly 6 digits. Length 0
      // takes no data line.
      size_t expected = std::min<uint64_t>(length - result.size(), HEARTH_REPORT_DATA_BYTES);
      if (hex.size() != 2 * expected) {
        fail("a data line holds " + std::to_string(hex.size()) + " digits where " + std::to_string(2 * expected) +
             " belong");
      }
      for (size_t i = 0; i < hex.size(); i += 2) result.push_back(static_cast<uint8_t>(number(hex.substr(i, 2))));
    }
    return result;
  }

  // Lower-case digits are refused here, before parsing, to hold GUIDs to the same case as numbers.
  // The parser's invalid_argument is turned into a ReportError so that the message carries the
  // line.
  GuidBytes guid(std::string_view word) const {
    for (char c : word) {
      if (c >= 'a' && c <= 'f') fail("'" + std::string(word) + "' is not an upper-case GUID");
    }
    try {
      return pcd::parseGuid(word);
    } catch (const std::invalid_argument &) {
      fail("'" + std::string(word) + "' is not a GUID");
    }
  }

  // The next line begins a report with this magic (blank lines before it are passed over).
  bool nextStarts(std::string_view magic) {
    while (next_ < lines_.size() && lines_[next_].empty()) ++next_;
    // Compares the whole first word, so a longer word that merely begins with the magic does not
    // match. The line is not consumed; readHeader takes it again. Blank lines stay passed over
    // even when the answer is false.
    return next_ < lines_.size() && lines_[next_].substr(0, lines_[next_].find(' ')) == magic;
  }

  // Blank lines may follow the end line, anything else is an error. The line at next_ has not been
  // taken, hence the + 1.
  void finish() {
    for (; next_ < lines_.size(); ++next_) {
      if (!lines_[next_].empty()) throw ReportError(next_ + 1, "text after the end line");
    }
  }

 private:
  // Views into the text given to the constructor, without their line ends.
  std::vector<std::string_view> lines_;
  // Index of the next line to take, and so also the count of lines taken.
  size_t next_ = 0;
};

// Must come first in a report: the layout of all that follows depends on the version, and only an
// exact match goes on. The version is decimal, unlike the other numbers.
unsigned readHeader(Reader &in, std::string_view magic, unsigned known, std::string_view what) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != magic || words.size() != 2) in.fail("not a " + std::string(what));
  unsigned version = 0;
  for (char c : words[1]) {
    // The bound is tested before each further digit, so version stays below 10010 and cannot
    // overflow however long the word is.
    if (c < '0' || c > '9' || version > 1000) in.fail("'" + std::string(words[1]) + "' is not a version number");
    version = version * 10 + static_cast<unsigned>(c - '0');
  }
  if (version != known) {
    in.fail("report version " + std::to_string(version) + " is not the version this reader knows, " +
            std::to_string(known));
  }
  return version;
}

// An unlisted report leaves ppis unset, while a count of 0 sets an empty list.
void readPpis(Reader &in, PeiReportData &report) {
  std::string_view count = in.expect("ppis", 2)[1];
  if (count == "unlisted") return;
  std::vector<GuidBytes> ppis;
  for (uint64_t i = 0, n = in.number(count, kMaxCount); i < n; ++i) ppis.push_back(in.guid(in.expect("ppi", 2)[1]));
  report.ppis = std::move(ppis);
}

void readHostBridge(Reader &in, PeiReportData &report) {
  std::vector<std::string_view> words = in.expect("host-bridge", 3);
  report.hostBridgeDeviceId = static_cast<uint16_t>(in.number(words[1], 0xFFFF));
  // At most 256 registers, as many as there are 8-bit offsets. Repeated offsets are not refused
  // here.
  for (uint64_t i = 0, n = in.number(words[2], 0x100); i < n; ++i) {
    std::vector<std::string_view> r = in.expect("register", 4);
    ReportRegister reg;
    reg.offset = static_cast<uint8_t>(in.number(r[1], 0xFF));
    reg.width = static_cast<unsigned>(in.number(r[2], 4));
    if (reg.width != 1 && reg.width != 2 && reg.width != 4) in.fail("a register is 1, 2 or 4 bytes wide");
    // The value must fit the register's width: width 1 allows up to 0xFF, width 2 up to 0xFFFF.
    // Width 4 is a case of its own because shifting a 32-bit 1 by 32 is undefined.
    reg.value = static_cast<uint32_t>(in.number(r[3], reg.width == 4 ? 0xFFFFFFFFu : (1u << (8 * reg.width)) - 1));
    report.hostBridge.push_back(reg);
  }
}

void readSmramMap(Reader &in, PeiReportData &report) {
  // Takes the line with next() instead of expect(), since the number of words depends on the
  // second word.
  std::vector<std::string_view> words = in.next();
  if (words[0] != "smram-map") in.fail("expected a 'smram-map' line");
  if (words.size() == 2 && words[1] == "none") return;
  if (words.size() != 5) in.fail("a 'smram-map' line is 'none' or status, lock, open and count");
  ReportSmramMap map;
  map.status = in.number(words[1]);
  // The limit of 1 makes the states strict flags: any number but 0 and 1 is an error.
  map.lockState = in.number(words[2], 1) != 0;
  map.openState = in.number(words[3], 1) != 0;
  for (uint64_t i = 0, n = in.number(words[4], kMaxCount); i < n; ++i) {
    std::vector<std::string_view> d = in.expect("descriptor", 5);
    map.descriptors.push_back({in.number(d[1]), in.number(d[2]), in.number(d[3]), in.number(d[4])});
  }
  // Stored only once all descriptors are read. After none, smramMap stays unset and the JSON shows
  // null.
  report.smramMap = std::move(map);
}

void readTpmTokens(Reader &in, PeiReportData &report) {
  for (uint64_t i = 0, n = in.number(in.expect("tpm-tokens", 2)[1], kMaxCount); i < n; ++i) {
    std::vector<std::string_view> t = in.expect("token", 3);
    ReportToken token;
    token.number = static_cast<uint32_t>(in.number(t[1], 0xFFFFFFFFu));
    // An absent token has no data lines and keeps value unset; a length of 0 has none either but
    // sets an empty value.
    if (t[2] != "absent") token.value = in.bytes(in.number(t[2], kMaxBytes));
    report.tpmTokens.push_back(std::move(token));
  }
}

void readPlatformConfig(Reader &in, DxeReportData &report) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != "platform-config") in.fail("expected a 'platform-config' line");
  if (words.size() == 2 && words[1] == "absent") return;
  // The variable exists but its bytes were not obtained: status and size are kept, and no data
  // lines follow.
  if (words.size() == 4 && words[1] == "unread") {
    report.platformConfigUnreadStatus = in.number(words[2]);
    report.platformConfigUnreadSize = in.number(words[3]);
    return;
  }
  if (words.size() != 3) in.fail("a 'platform-config' line is 'absent', 'unread' or attributes and size");
  report.platformConfigAttributes = static_cast<uint32_t>(in.number(words[1], 0xFFFFFFFFu));
  // Sets platformConfig even for length 0, so an empty variable stays distinct from an absent one.
  report.platformConfig = in.bytes(in.number(words[2], HEARTH_DXE_REPORT_VARIABLE_BYTES));
}

void readDxeTokens(Reader &in, DxeReportData &report) {
  for (uint64_t i = 0, n = in.number(in.expect("tokens", 2)[1], kMaxCount); i < n; ++i) {
    std::vector<std::string_view> t = in.expect("token", 3);
    std::optional<uint32_t> value;
    // The value is one 32-bit number in the line itself, unlike the byte strings of readTpmTokens.
    if (t[2] != "absent") value = static_cast<uint32_t>(in.number(t[2], 0xFFFFFFFFu));
    report.tokens.emplace_back(static_cast<uint32_t>(in.number(t[1], 0xFFFFFFFFu)), value);
  }
}

void readGraphics(Reader &in, DxeReportData &report) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != "graphics") in.fail("expected a 'graphics' line");
  if (words.size() == 2 && words[1] == "none") return;
  // Must be tested before the counted form, which also has three words and would try to read
  // unread as a number.
  if (words.size() == 3 && words[1] == "unread") {
    report.graphicsUnreadStatus = in.number(words[2]);
    return;
  }
  if (words.size() != 3)
    in.fail("a 'graphics' line is 'none', 'unread' and a status, or the mode count and the current mode");
  report.graphics = true;
  uint64_t count = in.number(words[1], kMaxCount);
  if (words[2] != "none") report.currentMode = static_cast<uint32_t>(in.number(words[2], count - 1));
  for (uint64_t i = 0; i < count; ++i) {
    std::vector<std::string_view> m = in.next();
    // A mode line has a width and a height, or the word unread in their place; the second form
    // leaves resolution unset.
    if (m[0] != "mode" || (m.size() != 4 && !(m.size() == 3 && m[2] == "unread"))) in.fail("expected a 'mode' line");
    DxeReportMode mode;
    mode.number = static_cast<uint32_t>(in.number(m[1], count - 1));
    // The mode's number must equal its position: the third line must say 2. A gap, a repeat or a
    // swap is therefore refused.
    if (mode.number != i) in.fail("modes come in order");
    if (m.size() == 4) {
      mode.resolution = std::make_pair(static_cast<uint32_t>(in.number(m[2], 0xFFFFFFFFu)),
                                       static_cast<uint32_t>(in.number(m[3], 0xFFFFFFFFu)));
    }
    report.modes.push_back(mode);
  }
}

void readDisplay(Reader &in, DxeReportData &report) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != "display") in.fail("expected a 'display' line");
  if (words.size() == 2 && words[1] == "none") return;
  // The ninth word, the kind of display, is optional; without it kind keeps the value it was
  // constructed with.
  if (words.size() != 8 && words.size() != 9) in.fail("a 'display' line is 'none' or the device and its registers");
  DxeReportDisplay d;
  // A PCI bus has 32 device numbers, 0 to 31.
  d.device = static_cast<uint32_t>(in.number(words[1], 31));
  d.videoMemoryBytes = in.number(words[2]);
  d.framebuffer = in.number(words[3], 0xFFFFFFFFu);
  d.xres = static_cast<uint32_t>(in.number(words[4], 0xFFFF));
  d.yres = static_cast<uint32_t>(in.number(words[5], 0xFFFF));
  d.bpp = static_cast<uint32_t>(in.number(words[6], 0xFFFF));
  d.enable = static_cast<uint32_t>(in.number(words[7], 0xFFFF));
  if (words.size() == 9) {
    if (words[8] != "bochs-display" && words[8] != "virtio-vga") in.fail("a display is bochs-display or virtio-vga");
    d.kind = std::string(words[8]);
  }
  report.display = d;
}

void readSmram(Reader &in, DxeReportData &report) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != "smram") in.fail("expected an 'smram' line");
  if (words.size() == 2 && words[1] == "none") return;
  if (words.size() != 3) in.fail("an 'smram' line is 'none' or the two SMRAM controls");
  report.smram =
      std::make_pair(static_cast<uint8_t>(in.number(words[1], 0xFF)), static_cast<uint8_t>(in.number(words[2], 0xFF)));
}

// A header line of `keyword` and a length, then the UCS-2 text its data lines hold.
std::u16string readText(Reader &in, std::vector<std::string_view> words, std::string_view keyword) {
  if (words[0] != keyword) in.fail("expected a '" + std::string(keyword) + "' line");
  // The length is the last word of the header, which lets the same code serve both "title 6" and
  // an option line with its value in between. It counts bytes, two to a little-endian code unit: A
  // means 10 bytes and 5 units.
  uint64_t length = in.number(words.back(), kMaxBytes);
  if (length % 2 != 0) in.fail("a text of " + std::to_string(length) + " bytes is not UCS-2");
  std::vector<uint8_t> bytes = in.bytes(length);
  std::u16string text;
  for (size_t at = 0; at < bytes.size(); at += 2) text.push_back(loadLe16(&bytes[at]));
  return text;
}

// For headers that consist of the keyword and the length only; expect() refuses any other word
// count.
std::u16string readText(Reader &in, std::string_view keyword) { return readText(in, in.expect(keyword, 2), keyword); }

void readForm(Reader &in, DxeReportData &report) {
  std::vector<std::string_view> words = in.next();
  if (words[0] != "form") in.fail("expected a 'form' line");
  if (words.size() == 3 && words[1] == "unread") {
    report.formUnreadStatus = in.number(words[2]);
    return;
  }
  if (words.size() != 2) in.fail("a 'form' line is 'none', 'unread' and a status, or the statement count");
  if (words[1] == "none") return;
  uint64_t count = in.number(words[1], kMaxCount);
  DxeReportForm form;
  form.title = readText(in, "title");
  // Each statement gives its option count first, then prompt, help and value in this order, then
  // the options. Every text has its own data lines, so changing the order of these calls would
  // misread the report.
  for (uint64_t i = 0; i < count; ++i) {
    std::vector<std::string_view> header = in.expect("statement", 3);
    DxeReportStatement statement;
    statement.questionId = static_cast<uint16_t>(in.number(header[1], 0xFFFF));
    uint64_t options = in.number(header[2], kMaxCount);
    statement.prompt = readText(in, "prompt");
    statement.help = readText(in, "help");
    statement.value = readText(in, "value");
    for (uint64_t o = 0; o < options; ++o) {
      std::vector<std::string_view> option = in.expect("option", 3);
      uint64_t value = in.number(option[1]);
      // The option line has been taken already for its value, so its words are passed on instead
      // of reading a new line.
      statement.options.emplace_back(value, readText(in, option, "option"));
    }
    form.statements.push_back(std::move(statement));
  }
  report.form = std::move(form);
}

// The calls follow the order of the sections in the text, and each must consume exactly its own
// lines. It stops at the end line without calling finish(), because in a channel a DXE report may
// follow.
PeiReportData readPei(Reader &in) {
  PeiReportData report;
  report.version = readHeader(in, HEARTH_REPORT_MAGIC, HEARTH_REPORT_VERSION, "Hearth report");
  report.hobList = in.bytes(in.number(in.expect("hob-list", 2)[1], kMaxBytes));
  readPpis(in, report);
  std::string_view database = in.expect("database", 2)[1];
  // The word none leaves database unset, while a length of 0 sets an empty one.
  if (database != "none") report.database = in.bytes(in.number(database, kMaxBytes));
  readHostBridge(in, report);
  readSmramMap(in, report);
  readTpmTokens(in, report);
  in.expect("end", 1);
  return report;
}

// Same contract as readPei: sections in fixed order, ending with the end line and leaving what
// follows to the caller.
DxeReportData readDxe(Reader &in) {
  DxeReportData report;
  report.version = readHeader(in, HEARTH_DXE_REPORT_MAGIC, HEARTH_DXE_REPORT_VERSION, "Hearth DXE report");
  readPlatformConfig(in, report);
  readDxeTokens(in, report);
  readGraphics(in, report);
  readDisplay(in, report);
  readSmram(in, report);
  readForm(in, report);
  in.expect("end", 1);
  return report;
}

}  // namespace

ReportError::ReportError(size_t line, const std::string &what)
    : std::runtime_error("report line " + std::to_string(line) + ": " + what), line_(line) {}

// Accepts exactly one PEI report; a DXE report behind it is refused by finish() as text after the
// end line.
PeiReportData readReport(std::string_view text) {
  Reader in(text);
  PeiReportData report = readPei(in);
  in.finish();
  return report;
}

DxeReportData readDxeReport(std::string_view text) {
  Reader in(text);
  DxeReportData report = readDxe(in);
  in.finish();
  return report;
}

// One Reader serves both reports, so line numbers in errors count through the whole channel. The
// DXE report is optional: without its magic dxe stays unset, and finish() refuses any other text
// found there.
ChannelReports readChannel(std::string_view text) {
  Reader in(text);
  ChannelReports reports;
  reports.pei = readPei(in);
  if (in.nextStarts(HEARTH_DXE_REPORT_MAGIC)) reports.dxe = readDxe(in);
  in.finish();
  return reports;
}

}  // namespace hearth::cli
