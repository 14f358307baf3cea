// The walk over two reports: objects by key (in the first report's order, then keys only the second has), arrays
// by index, everything else by value.
#include "ReportDiff.h"

#include <algorithm>

namespace hearth::cli {

namespace {

// Printed without quotes, so it cannot be mistaken for a JSON string holding the same word.
constexpr const char *kAbsent = "(absent)";
// The longest value printed whole, and the length past which formatDifferences adds an offset; the
// two uses must agree, or a cut value could appear without one.
constexpr size_t kShown = 72;

// A rule without a trailing slash matches one path exactly, yet drops all below it too, since walk
// stops there. "/pei/hobs/" matches "/pei/hobs/3" but not "/pei/hobs" itself, so a list missing on
// one side is still reported.
bool isIgnored(const std::string &path, const std::vector<std::string> &ignored) {
  return std::any_of(ignored.begin(), ignored.end(), [&](const std::string &rule) {
    return rule == path || (!rule.empty() && rule.back() == '/' && path.rfind(rule, 0) == 0);
  });
}

// A null pointer means that side has no such member, which is not the same as a JSON null. With
// one side absent neither branch below applies, so a missing subtree is one difference at its root
// rather than one for each leaf.
void walk(const Json *first, const Json *second, const std::string &path, const std::vector<std::string> &ignored,
          std::vector<ReportDifference> &out) {
  if (isIgnored(path, ignored)) return;
  if (first && second && first->is_object() && second->is_object()) {
    for (const auto &[key, value] : first->items()) {
      walk(&value, second->contains(key) ? &(*second)[key] : nullptr, path + "/" + key, ignored, out);
    }
    // Only keys the first report lacks; the shared ones were walked above and would otherwise be
    // reported twice.
    for (const auto &[key, value] : second->items()) {
      if (!first->contains(key)) walk(nullptr, &value, path + "/" + key, ignored, out);
    }
    return;
  }
  if (first && second && first->is_array() && second->is_array()) {
    // Elements pair by index with no realignment: [1,2] against [0,1,2] gives three differences,
    // at /0, /1 and /2.
    size_t count = std::max(first->size(), second->size());
    for (size_t i = 0; i < count; ++i) {
      walk(i < first->size() ? &(*first)[i] : nullptr, i < second->size() ? &(*second)[i] : nullptr,
           path + "/" + std::to_string(i), ignored, out);
    }
    return;
  }
  // Values of different kinds, such as an object against an array, also end up here and are
  // reported whole.
  if (first && second && *first == *second) return;
  out.push_back({path.empty() ? "/" : path, first ? dumpReport(*first) : kAbsent, second ? dumpReport(*second) : kAbsent});
}

// A value of 100 characters shows its first 72, then "... (100 chars)".
std::string shown(const std::string &value) {
  return value.size() <= kShown ? value : value.substr(0, kShown) + "... (" + std::to_string(value.size()) + " chars)";
}

}  // namespace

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
    // The ends of both strings are passed because their lengths may differ. The offset counts from
    // 0 in the uncut values, so two that first differ at 90 can be told apart though their shown
    // parts look the same.
    auto mismatch = std::mismatch(d.first.begin(), d.first.end(), d.second.begin(), d.second.end());
    if (d.first.size() > kShown || d.second.size() > kShown) {
      text += " (first difference at character " + std::to_string(mismatch.first - d.first.begin()) + ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace hearth::cli
