// The trace's three forms: the filter's, the records' JSON and their lines.
#include "Trace.h"
#include "hearth/format/HexText.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace hearth::cli {

namespace {

// Base 0 lets the prefix choose the base: 0x means hexadecimal, a leading 0 octal, otherwise
// decimal. used must reach the end of the text, so "0x9Ez" is refused although stoull would read
// 0x9E from it.
uint64_t address(const std::string &text) {
  size_t used = 0;
  uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception &) {
    // stoull throws for text without digits and for a value beyond 64 bits. Setting used to 0
    // sends both to the one message below.
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument("bad address '" + text +
                                "' in --trace-range (for example 0x9E or 0xFED40000-0xFED40FFF)");
  }
  return value;
}

}  // namespace

TraceFilter parseTraceFilter(const std::string &modules, const std::string &kinds, const std::string &range,
                             uint64_t limit) {
  TraceFilter filter;
  filter.limit = limit;
  for (const std::string &module : splitList(modules)) filter.modules.insert(module);
  for (const std::string &kind : splitList(kinds)) filter.kinds.insert(traceKindFromName(kind));
  if (!range.empty()) {
    // Splits at the first dash. Without one, both ends are the same address, so "0x9E" becomes
    // {0x9E, 0x9E}. With a dash and nothing after it, address() refuses the empty text.
    size_t dash = range.find('-');
    uint64_t first = address(range.substr(0, dash));
    uint64_t last = dash == std::string::npos ? first : address(range.substr(dash + 1));
    if (last < first) throw std::invalid_argument("--trace-range " + range + " ends before it starts");
    filter.range = {first, last};
  }
  return filter;
}

// Writes the form that traceFilterFromJson reads back, so the two must change together: kinds go
// by name, and range is null or a pair of hex strings.
Json traceFilterJson(const TraceFilter &filter) {
  Json kinds = Json::array();
  for (TraceKind kind : filter.kinds) kinds.push_back(traceKindName(kind));
  Json json = {{"modules", filter.modules}, {"kinds", kinds}, {"range", nullptr}, {"limit", filter.limit}};
  if (filter.range) json["range"] = {hexString(filter.range->first), hexString(filter.range->second)};
  return json;
}

// at() throws when a key is missing, so a document without all four keys is refused. A null range
// leaves filter.range unset.
TraceFilter traceFilterFromJson(const Json &json) {
  TraceFilter filter;
  for (const Json &module : json.at("modules")) filter.modules.insert(module.get<std::string>());
  for (const Json &kind : json.at("kinds")) filter.kinds.insert(traceKindFromName(kind.get<std::string>()));
  if (!json.at("range").is_null()) filter.range = {hexValue(json["range"][0]), hexValue(json["range"][1])};
  filter.limit = json.at("limit").get<uint64_t>();
  return filter;
}

Json traceJson(const std::vector<TraceRecord> &records, const std::string &phase) {
  Json list = Json::array();
  for (const TraceRecord &r : records) {
    // The division to nanoseconds is on integers and drops the rest: 1999 picoseconds give 1.
    Json entry = {{"phase", phase},
                  {"nanoseconds", r.picoseconds / 1000},
                  {"module", r.module},
                  {"kind", traceKindName(r.kind)},
                  {"access", r.write ? "write" : "read"},
                  {"width", r.width},
                  {"address", hexString(r.address)}};
    // The key is added only for a record that has a slot, and formatTrace tests for its presence.
    // Bus 0, device 31, function 0 reads "00:1F.0".
    if (r.pci) {
      char slot[16];
      std::snprintf(slot, sizeof slot, "%02X:%02X.%X", r.pci->bus, r.pci->device, r.pci->function);
      entry["pci"] = slot;
    }
    entry["name"] = r.name;
    // An entry holds either a value or a count with data. formatTrace tells a string transfer by
    // the missing value key.
    if (r.string) {
      entry["count"] = r.count;
      entry["data"] = hex(r.data);
    } else {
      entry["value"] = hexString(r.value);
    }
    list.push_back(entry);
  }
  return list;
}

namespace {
// A string transfer as text when it is text (a console line), else as its first bytes in hex.
std::string transferText(const Json &record) {
  std::vector<uint8_t> bytes = unhex(record["data"].get<std::string>());
  std::string text = std::to_string(record["count"].get<uint64_t>()) + " items: ";
  // all_of is true for no bytes, so an empty transfer counts as text and shows as a pair of
  // quotes.
  bool printable = std::all_of(bytes.begin(), bytes.end(),
                               [](uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n'; });
  if (!printable) {
    // 32 digits are the first 16 bytes.
    std::string digits = record["data"].get<std::string>();
    return text + (digits.size() > 32 ? digits.substr(0, 32) + "..." : digits);
  }
  std::string quoted;
  // Carriage return and newline become two visible characters each, which keeps the record on one
  // row. The limit of 48 below counts them in that form.
  for (uint8_t b : bytes) quoted += b == '\r' ? "\\r" : b == '\n' ? "\\n" : std::string(1, static_cast<char>(b));
  return text + "\"" + (quoted.size() > 48 ? quoted.substr(0, 48) + "..." : quoted) + "\"";
}
}  // namespace

std::string formatTrace(const Json &trace, uint64_t dropped) {
  std::ostringstream out;
  for (const Json &r : trace) {
    std::string kind = r["kind"].get<std::string>();
    std::string where = kind;
    if (r.contains("pci")) where += " " + r["pci"].get<std::string>();
    // A "flag" record shows no address.
    if (kind != "flag") where += " " + r["address"].get<std::string>();
    std::string name = r["name"].get<std::string>();
    std::string value = r.contains("value") ? r["value"].get<std::string>() : transferText(r);
    // Setting or clearing the interrupt flag has no width.
    unsigned width = r["width"].get<unsigned>();
    std::string widthText = width == 0 ? "-" : std::to_string(width);
    char text[320];
    // Dividing by 1000.0 keeps the fraction, so 1500 ns prints as 1.500 us. The value comes last
    // because its length varies and would push later columns out of line.
    std::snprintf(text, sizeof text, "%12.3f us  %-15s  %-20s  %-31s %-5s %s  %s\n",
                  r["nanoseconds"].get<uint64_t>() / 1000.0, r["module"].get<std::string>().c_str(), where.c_str(),
                  name.c_str(), r["access"].get<std::string>().c_str(), widthText.c_str(), value.c_str());
    out << text;
  }
  // trace.size() is printed as the number of records kept, so the dropped count must belong to the
  // same trace.
  if (dropped != 0) {
    out << "... and " << dropped << " more accesses past the first " << trace.size()
        << " (--trace-module, --trace-kind or --trace-range narrow the trace; --trace-limit 0 keeps them all)\n";
  }
  return out.str();
}

}  // namespace hearth::cli
