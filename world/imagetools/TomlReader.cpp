// A TOML reader written for descriptions: one pass over text already known to be valid UTF-8 without control
// characters, recursion only into arrays and inline tables (bounded), a place on every node and every error.
#include "TomlReader.h"

#include <limits>

#include "common/Text.h"

namespace hearth::pcd {

namespace {

constexpr int kMaxDepth = 64;        // arrays and inline tables inside one another
constexpr size_t kMaxKeyParts = 64;  // a.b.c...: headers build one table per part

bool isBareKeyCharacter(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexByte(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

std::string placeText(TomlPlace place) {
  return "line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
}

// TOML is UTF-8 throughout, and the only control characters it knows are tab and the line ends.
void checkCharacters(std::string_view text) {
  TomlPlace place{1, 1};
  for (size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    size_t length = byte < 0x80             ? 1
                    : (byte & 0xE0) == 0xC0 ? 2
                    : (byte & 0xF0) == 0xE0 ? 3
                    : (byte & 0xF8) == 0xF0 ? 4
                                            : 0;
    uint32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    bool valid = length != 0 && text.size() - at >= length;
    for (size_t i = 1; valid && i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid) valid = code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) throw TomlError(place, "the text is not UTF-8 here (byte 0x" + hexByte(byte) + ")");
    bool lineEnd = code == '\n' || (code == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
    if ((code < 0x20 && code != '\t' && !lineEnd) || code == 0x7F) {
      throw TomlError(place, "control character U+00" + hexByte(code) + " is not allowed");
    }
    if (code == '\n') {
      ++place.line;
      place.column = 1;
    } else if (code != '\r') {
      ++place.column;
    }
    at += length;
  }
}

}  // namespace

const char *TomlValue::kindName() const {
  switch (kind_) {
    case Kind::Table:
      return "a table";
    case Kind::Array:
      return "an array";
    case Kind::String:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Boolean:
      return "a boolean";
  }
  return "a value";
}

const TomlValue *TomlValue::get(std::string_view key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : members_[found->second].value.get();
}

class TomlParser {
 public:
  explicit TomlParser(std::string_view text) : text_(text) {}

  std::unique_ptr<TomlValue> document() {
    checkCharacters(text_);
    auto root = std::make_unique<TomlValue>(TomlValue::Kind::Table, TomlPlace{1, 1});
    root->defined_ = true;
    TomlValue *current = root.get();
    while (!atEnd()) {
      skipSpace();
      if (peek() == '[') {
        current = header(*root);
        endOfLine("the table header");
      } else if (lineEnds()) {
        endOfLine("");
      } else {
        keyValue(*current);
        endOfLine("the value");
      }
    }
    return root;
  }

 private:
  struct Key {
    std::string name;
    TomlPlace place;
  };

  bool atEnd() const { return at_ >= text_.size(); }
  int peek(size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : -1;
  }
  TomlPlace place() const { return {line_, column_}; }
  void advance() {
    auto byte = static_cast<unsigned char>(text_[at_++]);
    if (byte == '\n') {
      ++line_;
      column_ = 1;
    } else if ((byte & 0xC0) != 0x80 && byte != '\r') {
      ++column_;
    }
  }
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    advance();
    return true;
  }
  [[noreturn]] void fail(TomlPlace where, const std::string &message) const { throw TomlError(where, message); }
  [[noreturn]] void fail(const std::string &message) const { fail(place(), message); }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t') advance();
  }
  void skipComment() {
    if (peek() != '#') return;
    while (!atEnd() && peek() != '\n' && peek() != '\r') advance();
  }
  bool lineEnds() {
    skipComment();
    return atEnd() || peek() == '\n' || peek() == '\r';
  }
  // Only CR LF reaches here as a CR: a lone CR was refused with the control characters.
  void newline() {
    take('\r');
    take('\n');
  }
  void endOfLine(const std::string &after) {
    skipSpace();
    if (!lineEnds()) fail(after.empty() ? "unexpected text" : "expected the end of the line after " + after);
    newline();
  }
  // Inside arrays: blanks, comments and line ends.
  void skipBlank(TomlPlace opened, const char *what) {
    for (;;) {
      skipSpace();
      skipComment();
      if (atEnd()) fail(opened, std::string("the ") + what + " opened here is not closed");
      if (peek() != '\n' && peek() != '\r') return;
      newline();
    }
  }

  Key key() {
    Key key{"", place()};
    if (peek() == '"' || peek() == '\'') {
      key.name = string(static_cast<char>(peek()));
    } else {
      while (isBareKeyCharacter(peek())) {
        key.name.push_back(static_cast<char>(peek()));
        advance();
      }
      if (key.name.empty()) fail("expected a key (letters, digits, - and _, or a quoted key)");
    }
    return key;
  }
  std::vector<Key> keyPath() {
    std::vector<Key> path{key()};
    for (;;) {
      skipSpace();
      if (peek() != '.') return path;
      advance();
      skipSpace();
      if (path.size() == kMaxKeyParts) fail("a key of more than " + std::to_string(kMaxKeyParts) + " parts");
      path.push_back(key());
    }
  }
  static std::string pathText(const std::vector<Key> &path, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "." : "") + path[i].name;
    return text;
  }

  static TomlValue *member(TomlValue &table, const std::string &key) { return const_cast<TomlValue *>(table.get(key)); }
  static TomlValue &add(TomlValue &table, const Key &key, std::unique_ptr<TomlValue> value) {
    table.index_.emplace(key.name, table.members_.size());
    table.members_.push_back({key.name, key.place, std::move(value)});
    return *table.members_.back().value;
  }
  static std::unique_ptr<TomlValue> newTable(TomlPlace place) {
    return std::make_unique<TomlValue>(TomlValue::Kind::Table, place);
  }

  // The tables a header or a dotted key passes through on its way to its last part.
  TomlValue &walk(TomlValue &root, const std::vector<Key> &path, bool dotted) {
    TomlValue *table = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      TomlValue *next = member(*table, path[i].name);
      if (next == nullptr) {
        next = &add(*table, path[i], newTable(path[i].place));
        next->defined_ = dotted;
        next->definedAt_ = path[i].place;
      } else if (next->isArray() && next->tableArray_ && !dotted) {
        next = next->items_.back().get();
      } else if (!next->isTable()) {
        fail(path[i].place, pathText(path, i + 1) + " is " + next->kindName() + " already, not a table");
      } else if (next->inline_) {
        fail(path[i].place, pathText(path, i + 1) + " was written inline and cannot be extended");
      }
      table = next;
    }
    return *table;
  }

  TomlValue *header(TomlValue &root) {
    TomlPlace start = place();
    advance();
    bool array = take('[');
    skipSpace();
    std::vector<Key> path = keyPath();
    skipSpace();
    if (!take(']') || (array && !take(']')))
      fail(array ? "expected ]] to close the header" : "expected ] to close the header");
    TomlValue &parent = walk(root, path, false);
    const Key &last = path.back();
    TomlValue *existing = member(parent, last.name);
    std::string name = pathText(path, path.size());
    if (array) {
      if (existing == nullptr) {
        existing = &add(parent, last, std::make_unique<TomlValue>(TomlValue::Kind::Array, start));
        existing->tableArray_ = true;
      } else if (!existing->isArray() || !existing->tableArray_) {
        fail(last.place, name + " is " + existing->kindName() + " already, not an array of tables");
      }
      existing->items_.push_back(newTable(start));
      TomlValue *table = existing->items_.back().get();
      table->defined_ = true;
      table->definedAt_ = start;
      return table;
    }
    if (existing == nullptr) {
      existing = &add(parent, last, newTable(start));
    } else if (!existing->isTable() || existing->inline_) {
      fail(last.place, name + " is " + existing->kindName() + " already" +
                           (existing->isArray() && existing->tableArray_ ? " (written [[" + name + "]])" : ""));
    } else if (existing->defined_) {
      fail(start, "table [" + name + "] is already defined at " + placeText(existing->definedAt_));
    }
    existing->defined_ = true;
    existing->definedAt_ = start;
    existing->place_ = start;
    return existing;
  }

  void keyValue(TomlValue &table, int depth = 0) {
    std::vector<Key> path = keyPath();
    skipSpace();
    if (!take('=')) fail("expected = after the key");
    skipSpace();
    std::unique_ptr<TomlValue> value = this->value(depth);
    TomlValue &parent = walk(table, path, true);
    const Key &last = path.back();
    if (const TomlValue *existing = parent.get(last.name)) {
      fail(last.place, pathText(path, path.size()) + " is already defined at " + placeText(existing->place()));
    }
    add(parent, last, std::move(value));
  }

  std::unique_ptr<TomlValue> value(int depth) {
    TomlPlace start = place();
    int c = peek();
    if (c == '"' || c == '\'') {
      auto text = std::make_unique<TomlValue>(TomlValue::Kind::String, start);
      text->text_ = string(static_cast<char>(c));
      return text;
    }
    if (c == '[' || c == '{') {
      if (depth >= kMaxDepth) fail("arrays and inline tables nested more than " + std::to_string(kMaxDepth) + " deep");
      return c == '[' ? array(depth + 1) : inlineTable(depth + 1);
    }
    if (c == 't' || c == 'f') {
      std::string_view word = c == 't' ? "true" : "false";
      if (text_.substr(at_, word.size()) == word) {
        for (size_t i = 0; i < word.size(); ++i) advance();
        auto flag = std::make_unique<TomlValue>(TomlValue::Kind::Boolean, start);
        flag->boolean_ = c == 't';
        return flag;
      }
    }
    bool special = text_.substr(at_, 3) == "inf" || text_.substr(at_, 3) == "nan";
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || special) return number();
    if (c < 0 || c == '\n' || c == '\r' || c == '#') fail("expected a value after =");
    fail("expected a value: a string, an integer, true or false, an array or an inline table");
  }

  std::unique_ptr<TomlValue> number() {
    TomlPlace start = place();
    std::string word;
    auto wordCharacter = [](int c) { return isBareKeyCharacter(c) || c == '+' || c == '.' || c == ':'; };
    while (wordCharacter(peek())) {
      word.push_back(static_cast<char>(peek()));
      advance();
    }
    size_t signs = word[0] == '+' || word[0] == '-' ? 1 : 0;
    std::string_view body = std::string_view(word).substr(signs);
    if (body == "inf" || body == "nan") fail(start, "floats have no place in a description: write an integer");
    if (word.find(':') != std::string::npos || (word.size() > 4 && word[4] == '-' && signs == 0)) {
      fail(start, "dates and times have no place in a description");
    }
    unsigned base = 10;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      if (signs != 0) fail(start, "a sign goes only before a decimal integer");
      body.remove_prefix(2);
    } else if (body.find_first_of(".eE") != std::string::npos) {
      fail(start, "floats have no place in a description: write an integer");
    } else if (body.size() > 1 && body[0] == '0') {
      fail(start, "a decimal integer does not start with 0 (0x starts a hexadecimal one)");
    }
    if (body.empty()) fail(start, "'" + word + "' is not a number");
    uint64_t limit = word[0] == '-' ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      int digit = hexDigit(body[i]);
      if (body[i] == '_') {
        if (i == 0 || i + 1 == body.size() || body[i + 1] == '_')
          fail(start, "an _ in a number goes between two digits");
        continue;
      }
      if (digit < 0 || static_cast<unsigned>(digit) >= base) fail(start, "'" + word + "' is not a number");
      if (value > (limit - static_cast<unsigned>(digit)) / base) {
        fail(start, word + " does not fit in 64 signed bits (larger UINT64 values are written as strings)");
      }
      value = value * base + static_cast<unsigned>(digit);
    }
    auto integer = std::make_unique<TomlValue>(TomlValue::Kind::Integer, start);
    integer->integer_ = word[0] == '-' ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return integer;
  }

  std::unique_ptr<TomlValue> array(int depth) {
    auto list = std::make_unique<TomlValue>(TomlValue::Kind::Array, place());
    list->inline_ = true;
    advance();
    for (;;) {
      skipBlank(list->place_, "array");
      if (take(']')) return list;
      list->items_.push_back(value(depth));
      skipBlank(list->place_, "array");
      if (take(']')) return list;
      if (!take(',')) fail("expected , or ] in the array");
    }
  }

  std::unique_ptr<TomlValue> inlineTable(int depth) {
    auto table = newTable(place());
    advance();
    skipSpace();
    while (!take('}')) {
      keyValue(*table, depth);
      skipSpace();
      if (take('}')) break;
      if (!take(',')) fail("expected , or } in the inline table (it stays on one line)");
      skipSpace();
    }
    freeze(*table);
    return table;
  }
  // An inline table is whole as written: neither headers nor dotted keys may add to it or its tables later.
  static void freeze(TomlValue &table) {
    table.inline_ = table.defined_ = true;
    for (TomlValue::Member &m : table.members_) {
      if (m.value->isTable() && !m.value->inline_) freeze(*m.value);
    }
  }

  // Escapes as TOML has them; \u and \U name a Unicode scalar value.
  void escape(std::string &out) {
    TomlPlace start = place();
    advance();
    int c = peek();
    if (c < 0) fail(start, "the string ends inside an escape");
    advance();
    switch (c) {
      case 'b':
        out.push_back('\b');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case 'u':
      case 'U': {
        uint32_t code = 0;
        for (int i = 0; i < (c == 'u' ? 4 : 8); ++i) {
          int digit = hexDigit(peek());
          if (digit < 0)
            fail(start, std::string("\\") + static_cast<char>(c) + " takes " + (c == 'u' ? "4" : "8") + " hex digits");
          code = code << 4 | static_cast<uint32_t>(digit);
          advance();
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail(start, "the escape names no Unicode character");
        text::appendUtf8(out, code);
        return;
      }
      default:
        fail(start, "unknown escape in a string (\\b \\t \\n \\f \\r \\\" \\\\ \\u \\U)");
    }
  }

  // One to five quotes end a multi-line string: the last three are the delimiter, the others are its text.
  bool closesMultiLine(char quote, std::string &out) {
    size_t count = 0;
    while (peek(count) == static_cast<unsigned char>(quote)) ++count;
    if (count < 3) return false;
    if (count > 5) fail("more than two " + std::string(1, quote) + " before the closing delimiter");
    for (size_t i = 0; i < count; ++i) advance();
    out.append(count - 3, quote);
    return true;
  }

  // Basic strings ("...") take escapes, literal ones ('...') none; tripled quotes make either multi-line, where a
  // line end right after the opening is dropped.
  std::string string(char quote) {
    TomlPlace start = place();
    std::string out;
    bool basic = quote == '"';
    bool multiLine = peek(1) == static_cast<unsigned char>(quote) && peek(2) == static_cast<unsigned char>(quote);
    for (int i = 0; i < (multiLine ? 3 : 1); ++i) advance();
    if (multiLine && (peek() == '\r' || peek() == '\n')) newline();
    for (;;) {
      if (atEnd() || (!multiLine && (peek() == '\n' || peek() == '\r'))) {
        fail(start,
             multiLine ? "the string opened here is not closed" : "the string opened here is not closed on its line");
      }
      if (peek() == static_cast<unsigned char>(quote)) {
        if (!multiLine) {
          advance();
          return out;
        }
        if (closesMultiLine(quote, out)) return out;
        out.push_back(quote);
        advance();
      } else if (basic && peek() == '\\') {
        // In a multi-line string a backslash at the end of a line joins the next text to it, blanks dropped.
        size_t ahead = 1;
        while (peek(ahead) == ' ' || peek(ahead) == '\t') ++ahead;
        if (multiLine && (peek(ahead) == '\n' || peek(ahead) == '\r')) {
          advance();
          while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') advance();
        } else {
          escape(out);
        }
      } else if (peek() == '\r' || peek() == '\n') {
        newline();
        out.push_back('\n');
      } else {
        out.push_back(static_cast<char>(peek()));
        advance();
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  int line_ = 1, column_ = 1;
};

std::unique_ptr<TomlValue> parseToml(std::string_view text) { return TomlParser(text).document(); }

}  // namespace hearth::pcd
