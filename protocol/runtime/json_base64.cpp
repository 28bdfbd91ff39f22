/*
 * Encodes bytes as padded standard base64, and decodes either the standard or the URL-safe
 * alphabet, with padding optional. Decoding tries the standard table first and starts over with
 * the other only when the refused byte is '-' or '_'. A Failure carries the kind and position of
 * an error until it is put into words. The string that decode_base64 returns is empty on success;
 * on failure it holds the message, and out is left empty.
 */
#include "protocol/runtime/json_base64.h"

#include <fmt/format.h>
#include <array>
#include <cstdint>

namespace velmora::pb::json {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Maps a byte to its 6-bit value. The two alphabets differ only in the symbols for 62 and 63, and
// '=' stays invalid because padding is handled apart from the table.
constexpr std::array<uint8_t, 256> make_table(char c62, char c63) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 62; ++i)
    t[static_cast<unsigned char>(kStandard[i])] = static_cast<uint8_t>(i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr auto kStandardTable = make_table('+', '/');
constexpr auto kUrlSafeTable = make_table('-', '_');

// offset and byte have meaning for kByte and kLastSymbol; a kLength failure leaves them zero.
struct Failure {
  enum Kind { kNone, kByte, kLength, kLastSymbol } kind = kNone;
  size_t offset = 0;
  unsigned char byte = 0;
};

// Validation order follows the decoder the other instances use: the length is judged
// first (looking only at the last byte), then the chunks before the final group of up to
// eight characters, then that group with its padding, then the unused bits.
Failure decode(std::string_view in, const std::array<uint8_t, 256>& table, std::string& out) {
  out.clear();
  const size_t len = in.size();
  const auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // One symbol beyond whole groups of four holds 6 bits, too few for a byte. A stray last byte is
  // named instead: "QUJD" followed by a line feed reports byte 10 at offset 4.
  if (len % 4 == 1) {
    const unsigned char last = at(len - 1);
    if (last != '=' && table[last] == kInvalid) return {Failure::kByte, len - 1, last};
    return {Failure::kLength};
  }
  if (len == 0) return {};
  // The final group is never empty: length 8 gives suffix 8 and body 0, length 12 gives suffix 4
  // and body 8. The body is thus a multiple of eight, and a '=' inside it fails as an invalid
  // byte.
  const size_t suffix = len % 8 == 0 ? 8 : len % 8;
  const size_t body = len - suffix;
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      const uint8_t v = table[at(i + j)];
      if (v == kInvalid) return {Failure::kByte, i + j, at(i + j)};
      acc = acc << 6 | v;
    }
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>(acc >> 8));
    out.push_back(static_cast<char>(acc));
  }
  uint64_t bits = 0;
  int morsels = 0;
  int padding = 0;
  size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t i = 0; i < suffix; ++i) {
    const unsigned char b = at(body + i);
    if (b == '=') {
      // Padding may stand only in the third or fourth place of a group of four. "A===" fails at
      // offset 1, while "QQ====" fails at its fifth character but reports offset 2, where the
      // padding began.
      if (i % 4 < 2) return {Failure::kByte, body + (padding > 0 ? first_pad : i), b};
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return {Failure::kByte, body + first_pad, '='};
    last_symbol = b;
    const uint8_t v = table[b];
    if (v == kInvalid) return {Failure::kByte, body + i, b};
    // Symbols are packed from the top down: the first takes bits 63 to 58, the second 57 to 52.
    // Eight of them fill 48 bits.
    bits |= static_cast<uint64_t>(v) << (64 - (morsels + 1) * 6);
    ++morsels;
  }
  // ready counts the bits that form whole bytes: two symbols carry 12 bits, of which 8 are used.
  int ready = 0;
  switch (morsels) {
    case 0:
      ready = 0;
      break;
    case 2:
      ready = 8;
      break;
    case 3:
      ready = 16;
      break;
    case 4:
      ready = 24;
      break;
    case 6:
      ready = 32;
      break;
    case 7:
      ready = 40;
      break;
    case 8:
      ready = 48;
      break;
    default:
      return {Failure::kLength};  // cannot happen: caught as bad padding above
  }
  // The bits past ready must be zero. "QQ" decodes to the letter A, but "QR" sets one of the spare
  // bits and fails with last symbol 82 at offset 1.
  const uint64_t mask = ready == 0 ? ~uint64_t{0} : ~uint64_t{0} >> ready;
  if ((bits & mask) != 0) return {Failure::kLastSymbol, body + morsels - 1, last_symbol};
  for (int i = 0; i < ready / 8; ++i) out.push_back(static_cast<char>(bits >> (56 - 8 * i)));
  return {};
}

std::string failure_text(const Failure& f) {
  switch (f.kind) {
    case Failure::kByte:
      return fmt::format("Invalid byte {}, offset {}.", f.byte, f.offset);
    case Failure::kLength:
      return "Encoded text cannot have a 6-bit remainder.";
    case Failure::kLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", f.byte, f.offset);
    case Failure::kNone:
      break;
  }
  return {};
}

}  // namespace

void append_base64(std::string_view bytes, std::string& out) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Each started group of three bytes takes four characters, so n = 4 adds 8. Text already in out
  // is kept.
  out.resize(start + (n + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[v >> 12 & 63];
    *p++ = kStandard[v >> 6 & 63];
    *p++ = kStandard[v & 63];
  }
  // The last symbol's unused low bits come out as zero, which decode insists on.
  if (n - i == 1) {
    const uint32_t v = b(i) << 16;
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[v >> 12 & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8;
    *p++ = kStandard[v >> 18];
    *p++ = kStandard[v >> 12 & 63];
    *p++ = kStandard[v >> 6 & 63];
    *p++ = '=';
  }
}

std::string decode_base64(std::string_view text, std::string& out) {
  Failure f = decode(text, kStandardTable, out);
  // The second pass clears out and begins again, so mixed alphabets still fail: "+-" stops at '-'
  // first, then at '+' with offset 0, and that second failure is the one reported.
  if (f.kind == Failure::kByte && (f.byte == '-' || f.byte == '_')) {
    f = decode(text, kUrlSafeTable, out);
  }
  if (f.kind == Failure::kNone) return {};
  out.clear();
  return failure_text(f);
}

}  // namespace velmora::pb::json
