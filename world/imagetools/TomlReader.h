// The part of TOML that platform descriptions are written in, read into a tree whose every node knows its line
// and column. Any text at all gives either the tree or a TomlError with a place and a reason: nothing is assumed
// about the input, nesting is bounded, and nothing is read past the text's end.
//
// Taken: comments; [table] and [[array of tables]] headers with bare, quoted and dotted keys; key = value with
// the same keys; basic and literal strings, single- and multi-line; integers (decimal, 0x, 0o, 0b, with
// underscores between digits) within 64 signed bits; true and false; arrays, across lines and with a trailing
// comma; inline tables. Refused with a reason: floats, dates and times, invalid UTF-8, control characters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hearth::pcd {

struct TomlPlace {
  int line = 0;    // 1-based
  int column = 0;  // 1-based, in characters
};

class TomlError : public std::runtime_error {
 public:
  TomlError(TomlPlace where, const std::string &message) : std::runtime_error(message), place(where) {}
  const TomlPlace place;
};

class TomlValue {
 public:
  enum class Kind { Table, Array, String, Integer, Boolean };

  struct Member {
    std::string key;
    TomlPlace keyPlace;
    std::unique_ptr<TomlValue> value;
  };

  TomlValue(Kind kind, TomlPlace place) : kind_(kind), place_(place) {}

  Kind kind() const { return kind_; }
  TomlPlace place() const { return place_; }
  bool isTable() const { return kind_ == Kind::Table; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isString() const { return kind_ == Kind::String; }
  bool isInteger() const { return kind_ == Kind::Integer; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  // What the kind is called in a message: "a table", "an integer", ...
  const char *kindName() const;

  const std::string &text() const { return text_; }
  int64_t integer() const { return integer_; }
  bool boolean() const { return boolean_; }

  // Arrays: the elements in order.
  const std::vector<std::unique_ptr<TomlValue>> &items() const { return items_; }
  // Tables: the members in the order written, and the one named `key`, or nullptr.
  const std::vector<Member> &members() const { return members_; }
  const TomlValue *get(std::string_view key) const;

 private:
  friend class TomlParser;
  Kind kind_;
  TomlPlace place_;
  std::string text_;
  int64_t integer_ = 0;
  bool boolean_ = false;
  std::vector<std::unique_ptr<TomlValue>> items_;
  std::vector<Member> members_;
  std::map<std::string, size_t, std::less<>> index_;
  // How the parser came by a table or an array, for the rules on defining things twice.
  bool defined_ = false;     // a table named by its own header or by a dotted key
  bool inline_ = false;      // an inline table or a static array: closed once written
  bool tableArray_ = false;  // an array made by [[headers]]
  TomlPlace definedAt_;
};

// The root table of the document; throws TomlError.
std::unique_ptr<TomlValue> parseToml(std::string_view text);

}  // namespace hearth::pcd
