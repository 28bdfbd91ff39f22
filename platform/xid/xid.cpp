/*
 * Generates short text ids from the time in seconds, a machine digest, a process value and a
 * running counter. The machine and process parts are computed once, on first use, and shared by
 * all threads together with the atomic counter. Each new id takes the next counter value, packs
 * the parts into bytes and spells them in base 32. The time comes first and the alphabet is in
 * ASCII order, so ids sort by second as plain text.
 */
#include "platform/xid/xid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

namespace velmora::xid {

namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string trimmed_first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first file with a non-blank first line wins, then the host name; if all fail the result is
// empty.
std::string machine_identifier() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    if (auto text = read_file(path)) {
      std::string id = trimmed_first_line(*text);
      if (!id.empty()) return id;
    }
  }
  char host[256] = {};
  // One byte is held back so the zeroed buffer stays NUL-terminated even when the name fills it.
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

struct Generator {
  std::array<uint8_t, 3> machine = machine_digest();
  uint16_t process = process_part();
  std::atomic<uint32_t> counter{std::random_device{}()};
};

Generator& generator() {
  // Initialization of a local static is thread-safe, so concurrent first calls see one counter.
  static Generator instance;
  return instance;
}

}  // namespace

uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Entry 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// If the digest cannot be computed the bytes stay zero and ids are still issued.
std::array<uint8_t, 3> machine_digest() {
  const std::string id = machine_identifier();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::array<uint8_t, 3> out{};
  if (EVP_Digest(id.data(), id.size(), digest, &length, EVP_md5(), nullptr) == 1 && length >= 3) {
    out = {digest[0], digest[1], digest[2]};
  }
  return out;
}

uint16_t process_part() {
  auto pid = static_cast<uint32_t>(getpid());
  // Equal pids under different cpuset paths usually end up with different values. When the file
  // cannot be read the pid is used alone.
  if (auto cpuset = read_file("/proc/self/cpuset")) pid ^= crc32(*cpuset);
  // Keeps the low 16 bits: an unmixed pid of 70000 becomes 4464.
  return static_cast<uint16_t>(pid);
}

// Multi-byte parts go most significant byte first, so byte order follows time. Only 24 bits of the
// counter fit: 0x01ABCDEF is stored as AB CD EF, and the values repeat after 2^24 ids.
Bytes make(uint32_t seconds, const std::array<uint8_t, 3>& machine, uint16_t process,
           uint32_t counter) {
  return Bytes{static_cast<uint8_t>(seconds >> 24),
               static_cast<uint8_t>(seconds >> 16),
               static_cast<uint8_t>(seconds >> 8),
               static_cast<uint8_t>(seconds),
               machine[0],
               machine[1],
               machine[2],
               static_cast<uint8_t>(process >> 8),
               static_cast<uint8_t>(process),
               static_cast<uint8_t>(counter >> 16),
               static_cast<uint8_t>(counter >> 8),
               static_cast<uint8_t>(counter)};
}

std::string encode(const Bytes& id) {
  // 96 bits, five at a time from the most significant; the last character carries the
  // final 1 bit followed by four zero bits.
  std::string out;
  out.reserve(20);
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t byte : id) {
    // At most 12 bits are pending here; older ones drift out at the top and the mask below ignores
    // them. A first byte FF gives 'v' and leaves three bits for the next character.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  // One bit remains after 19 characters, so the twentieth is either '0' or 'g'.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string new_id() {
  Generator& g = generator();
  // Relaxed order is enough: the increment only has to be atomic, and no other data depends on it.
  const uint32_t counter = g.counter.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return encode(make(seconds, g.machine, g.process, counter));
}

}  // namespace velmora::xid
