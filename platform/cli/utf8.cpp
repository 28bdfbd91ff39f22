#include "platform/cli/utf8.h"

#include <cstdint>

namespace velmora::cli {

namespace {

struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal invalid prefix
  bool valid;
};

// Reads the sequence at the start of `s` (not empty). An invalid one covers the longest
// prefix that could have begun a character, so "\xE2\x82" is one bad sequence, not two.
Sequence read_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {1, true};
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false};
    std::uint8_t b = byte(i);
    bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {i, false};
  }
  return {len, true};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Sequence seq = read_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view text) {
  return text.empty() ? 1 : read_sequence(text).length;
}

}  // namespace velmora::cli
