/*
 * Scores how alike two strings are and picks the best-scoring candidate for an input.
 * closest_match() calls jaro_winkler() per candidate, which raises the jaro() score for a shared
 * start. Bytes are compared, so case matters.
 */
#include "platform/cli/suggest.h"

#include <algorithm>
#include <vector>

namespace velmora::cli {

namespace {

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal bytes pair up only this far apart: two 4-byte strings give 4 / 2 - 1 = 1. The floor at
  // zero keeps the unsigned value from wrapping.
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Both sides have equally many matched bytes, so j needs no bounds check.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  // "hlep" against "help": 4 matches, 2 out of order, (1 + 1 + 3/4) / 3 = 0.917.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

}  // namespace

double jaro_winkler(std::string_view a, std::string_view b) {
  double sim = jaro(a, b);
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    ++prefix;
  }
  return sim + 0.1 * static_cast<double>(prefix) * (1.0 - sim);
}

std::optional<std::string> closest_match(std::string_view input,
                                         std::span<const std::string_view> candidates) {
  std::optional<std::string> best;
  // The comparison is strict, so the first of equal scores wins.
  double best_score = 0.8;
  for (std::string_view candidate : candidates) {
    double score = jaro_winkler(input, candidate);
    if (score > best_score) {
      best_score = score;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace velmora::cli
