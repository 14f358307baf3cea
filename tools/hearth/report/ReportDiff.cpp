// The walk over two reports: objects by key (in the first report's order, then keys only the second has), arrays
// by index, everything else by value.
#include "ReportDiff.h"
#include "hearth/format/ReportEncoding.h"

#include <algorithm>

namespace hearth::cli {

namespace {

constexpr const char *kAbsent = "(absent)";
constexpr size_t kShown = 72;

bool isIgnored(const std::string &path, const std::vector<std::string> &ignored) {
  return std::any_of(ignored.begin(), ignored.end(), [&](const std::string &rule) {
    return rule == path || (!rule.empty() && rule.back() == '/' && path.rfind(rule, 0) == 0);
  });
}

void walk(const Json *first, const Json *second, const std::string &path, const std::vector<std::string> &ignored,
          std::vector<ReportDifference> &out) {
  if (isIgnored(path, ignored)) return;
  if (first && second && first->is_object() && second->is_object()) {
    for (const auto &[key, value] : first->items()) {
      walk(&value, second->contains(key) ? &(*second)[key] : nullptr, path + "/" + key, ignored, out);
    }
    for (const auto &[key, value] : second->items()) {
      if (!first->contains(key)) walk(nullptr, &value, path + "/" + key, ignored, out);
    }
    return;
  }
  if (first && second && first->is_array() && second->is_array()) {
    size_t count = std::max(first->size(), second->size());
    for (size_t i = 0; i < count; ++i) {
      walk(i < first->size() ? &(*first)[i] : nullptr, i < second->size() ? &(*second)[i] : nullptr,
           path + "/" + std::to_string(i), ignored, out);
    }
    return;
  }
  if (first && second && *first == *second) return;
  out.push_back(
      {path.empty() ? "/" : path, first ? dumpReport(*first) : kAbsent, second ? dumpReport(*second) : kAbsent});
}

std::string shown(const std::string &value) {
  return value.size() <= kShown ? value : value.substr(0, kShown) + "... (" + std::to_string(value.size()) + " chars)";
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The set-callback table holds eight 4-byte routine addresses per token. Where each world loads TokenVault is its
// own, so a filled slot shows as filled, in the same 8 hex digits, and which slots are filled is still compared.
std::string filledSlots(const std::string &hex) {
  std::string out = hex;
  for (size_t at = 0; at + 8 <= out.size(); at += 8) {
    if (out.compare(at, 8, "00000000") != 0) out.replace(at, 8, "(filled)");
  }
  return out;
}

}  // namespace

Json observablePei(const Json &pei) {
  Json out = Json::object();
  for (const char *key : {"console", "modules", "hobs", "ppis", "database", "tokens", "changedTokens", "chipset",
                          "smramMap", "tpmTokens"}) {
    if (pei.contains(key)) out[key] = pei[key];
  }
  if (out.contains("hobs")) {
    for (Json &hob : out["hobs"]) {
      if (hob.value("name", "") == "SET_CALLBACK_TABLE" && hob["data"].is_string())
        hob["data"] = filledSlots(hob["data"].get<std::string>());
    }
  }
  return out;
}

Json observableReport(const Json &report) {
  Json out = Json::object();
  Json pei = observablePei(report.value("pei", Json::object()));
  pei.erase("console");
  // Tokens by number and name, so that a difference names the token rather than its place in the list.
  for (const char *list : {"tokens", "changedTokens"}) {
    if (!pei.contains(list) || !pei[list].is_array()) continue;
    Json tokens = Json::object();
    for (const Json &token : pei[list]) {
      tokens[std::to_string(token.value("number", 0)) + " " + token.value("name", std::string())] = token;
    }
    pei[list] = tokens;
  }
  out["pei"] = pei;
  const Json dxe = report.contains("dxe") && report["dxe"].is_object() ? report["dxe"] : Json::object();
  Json later = Json::object();
  if (dxe.contains("tokens")) later["tokens"] = dxe["tokens"];
  // The host world names PlatformConfig at the top; QEMU's DXE report carries it.
  if (report.contains("platformConfig"))
    later["platformConfig"] = report["platformConfig"];
  else if (dxe.contains("platformConfig"))
    later["platformConfig"] = dxe["platformConfig"];
  if (dxe.contains("form")) later["form"] = dxe["form"];
  out["dxe"] = later;
  return out;
}

std::string consoleDifferences(const std::string &first, const std::string &second) {
  std::vector<std::string> a = lines(first), b = lines(second);
  // The longest common subsequence of lines, from the ends: consoles are a few hundred lines at most.
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j == b.size() || (i < a.size() && common[i + 1][j] >= common[i][j + 1])) {
      out += "- " + a[i++] + "\n";
    } else {
      out += "+ " + b[j++] + "\n";
    }
  }
  return out;
}

std::vector<ReportDifference> reportDifferences(const Json &first, const Json &second,
                                                const std::vector<std::string> &ignored) {
  std::vector<ReportDifference> out;
  walk(&first, &second, "", ignored, out);
  return out;
}

std::string formatDifferences(const std::vector<ReportDifference> &differences) {
  std::string text;
  for (const ReportDifference &d : differences) {
    text += d.path + ": " + shown(d.first) + " -> " + shown(d.second);
    auto mismatch = std::mismatch(d.first.begin(), d.first.end(), d.second.begin(), d.second.end());
    if (d.first.size() > kShown || d.second.size() > kShown) {
      text += " (first difference at character " + std::to_string(mismatch.first - d.first.begin()) + ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace hearth::cli
