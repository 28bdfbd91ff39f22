#pragma once
// What the tunnel load's agents write in their JSON answers.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// `text` as the inside of a JSON string (control characters become spaces).
inline std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The value at quantile `q` of `sorted` (0 when empty).
inline double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[at];
}

}  // namespace velmora::bench
