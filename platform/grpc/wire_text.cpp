/*
 * Converts between values in memory and the header texts of gRPC calls, and checks or strips
 * header entries. The two encoders take any bytes. On malformed input base64_decode and
 * parse_grpc_timeout return nothing, while percent_decode copies the odd part through. No function
 * keeps state between calls, so they can be used in any order.
 */
#include "platform/grpc/wire_text.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "platform/text/utf8.h"

namespace velmora::grpc {
namespace {

bool needs_percent(unsigned char c) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '%':
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Returns -1 for a character that is no hex digit, since 0 is a valid result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would make the shift below index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    if (needs_percent(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the '%' at index 1 fails 3 < 3 and is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape, so decoded output is
        // never decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string base64_encode_unpadded(std::string_view bytes) {
  std::string out;
  // Four characters for each group of three bytes, a partial group counted as whole; without
  // padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One or two bytes remain, filled up with zero bits. The single byte "M" (0x4D) makes v
  // 0x4D0000, whose top two groups are 19 and 16: "TQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Old bits fall off the top of the unsigned value harmlessly, as at most the low 12 are still
    // needed. For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that is
    // 77, "M". The 4 bits left over are ignored.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character cannot encode a byte
  return out;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  using namespace std::chrono;
  // One unit letter and one to eight characters before it; a leading '+' uses up one of the eight.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::string_view digits = value.substr(0, value.size() - 1);
  if (digits.front() == '+') digits.remove_prefix(1);
  // Reached with nothing left for a value such as "+S".
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow, since at most eight digits get here.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Eight digits of hours overflow 64-bit nanoseconds; anything beyond a century is as good
  // as no deadline, so longer values are held at a century.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600 * 1000000000;
  int64_t unit;
  switch (value.back()) {
    case 'H':
      unit = int64_t{3600} * 1000000000;
      break;
    case 'M':
      unit = int64_t{60} * 1000000000;
      break;
    case 'S':
      unit = 1000000000;
      break;
    case 'm':
      unit = 1000000;
      break;
    case 'u':
      unit = 1000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // Dividing the limit instead of multiplying n avoids the overflow itself. For hours the limit is
  // 876000, so "99999999H" is held at a century; eight digits of seconds stay below theirs.
  if (n > static_cast<uint64_t>(kCentury / unit)) return nanoseconds(kCentury);
  return nanoseconds(static_cast<int64_t>(n) * unit);
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_wday counts from Sunday and tm_mon from January, both starting at 0 like the tables, and
  // tm_year counts from 1900. The fixed tables keep the names English in any locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Status> check_request_encoding(const Metadata& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "grpc-encoding") continue;
    // The first "grpc-encoding" entry decides either way; later ones are not read.
    if (value == "identity") return std::nullopt;
    std::string shown;
    if (text::valid_utf8(value)) {
      shown = value;
    } else {
      shown.push_back('[');  // not `shown = "["`: g++ 12 -O3 warns wrongly (-Wrestrict)
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) shown += ", ";
        // Text that is not valid UTF-8 is shown as decimal byte values: the bytes 0x67 0xFF become
        // "[103, 255]".
        shown += std::to_string(static_cast<unsigned char>(value[i]));
      }
      shown += "]";
    }
    Status status(Code::kUnimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported", shown));
    // Tells the client which encoding it can use instead.
    status.metadata.emplace_back("grpc-accept-encoding", "identity");
    return status;
  }
  return std::nullopt;
}

// Compares names exactly, so it relies on the lower case that Metadata asks for. Repeated entries
// all go, and the rest keep their order.
void sanitize_reply_metadata(Metadata& metadata) {
  std::erase_if(metadata, [](const auto& entry) {
    const auto& name = entry.first;
    return name == "te" || name == "user-agent" || name == "content-type" ||
           name == "grpc-message" || name == "grpc-message-type" || name == "grpc-status";
  });
}

}  // namespace velmora::grpc
