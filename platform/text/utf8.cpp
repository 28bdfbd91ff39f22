/*
 * Validates UTF-8 in one forward pass without building code points: the range of the lead byte
 * fixes the length, and the second byte alone rules out the remaining bad values. Empty input is
 * valid.
 */
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velmora::text {

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = s + bytes.size();
  while (s < end) {
    // Most text is ASCII: test eight bytes at a time.
    if (end - s >= 8) {
      uint64_t chunk;
      // memcpy because s may be unaligned; the mask treats all bytes alike, so byte order does not
      // matter.
      std::memcpy(&chunk, s, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        s += 8;
        continue;
      }
    }
    uint8_t c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    size_t left = static_cast<size_t>(end - s);
    // C0 and C1 could only start overlong forms, so they fall through to the final rejection, as
    // do stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
      if (left < 2 || (s[1] & 0xc0) != 0x80) return false;
      s += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (left < 3 || (s[1] & 0xc0) != 0x80 || (s[2] & 0xc0) != 0x80) return false;
      if (c == 0xe0 && s[1] < 0xa0) return false;   // overlong
      if (c == 0xed && s[1] >= 0xa0) return false;  // surrogates
      s += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (left < 4 || (s[1] & 0xc0) != 0x80 || (s[2] & 0xc0) != 0x80 || (s[3] & 0xc0) != 0x80)
        return false;
      if (c == 0xf0 && s[1] < 0x90) return false;   // overlong
      if (c == 0xf4 && s[1] >= 0x90) return false;  // above U+10FFFF
      s += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::text
