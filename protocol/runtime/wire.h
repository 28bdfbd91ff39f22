#pragma once

// Wire primitives that generated message code calls: the decoding cursor (Reader) and the
// encoding helpers. Everything on the hot path is inline; rare paths live in wire.cpp.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/utf8.h"
#include "protocol/runtime/decode_error.h"

namespace velmora::pb {

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The name error texts use: "Varint", "SixtyFourBit", ...
std::string_view wire_type_name(uint32_t wire_type);

// Every decode starts with this nesting budget for the top-level message.
inline constexpr int kRecursionLimit = 100;

// One cursor over the whole input. Length checks compare against the end of the whole
// input, not the end of the enclosing nested message: a field may run past its message's
// end, which the message's reader then reports as "delimited length exceeded".
// On failure a method records the description in `error` and returns false; generated
// code then adds context entries while returning false up the stack.
class Reader {
 public:
  explicit Reader(std::string_view input)
      : p(reinterpret_cast<const uint8_t*>(input.data())), end(p + input.size()) {}

  const uint8_t* p;
  const uint8_t* end;
  DecodeError error;

  size_t remaining() const { return static_cast<size_t>(end - p); }

  bool fail(std::string description);
  // Adds a context entry on the way out and keeps failing.
  bool context(std::string_view message, std::string_view field) {
    error.context.emplace_back(message, field);
    return false;
  }

  bool varint(uint64_t& v) {
    if (p < end && *p < 0x80) [[likely]] {
      v = *p++;
      return true;
    }
    return varint_slow(v);
  }

  // Reads a field key: "invalid key value", "invalid wire type value", "invalid tag value".
  bool key(uint32_t& field, uint32_t& wire_type) {
    if (p < end && *p < 0x80) [[likely]] {
      uint32_t k = *p;
      wire_type = k & 7;
      field = k >> 3;
      if (wire_type <= kThirtyTwoBit && field != 0) [[likely]] {
        ++p;
        return true;
      }
    }
    return key_slow(field, wire_type);
  }

  // Checks the wire type of a defined field; "invalid wire type: A (expected B)".
  bool expect(uint32_t actual, uint32_t expected) {
    if (actual == expected) [[likely]]
      return true;
    return wire_type_mismatch(actual, expected);
  }

  // Reads a length prefix and returns where the delimited value ends; "buffer underflow"
  // when it would end beyond the whole input.
  bool length(const uint8_t*& limit) {
    uint64_t len;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    limit = p + len;
    return true;
  }

  bool read_bool(bool& v) {
    uint64_t x;
    if (!varint(x)) return false;
    v = x != 0;
    return true;
  }
  bool read_int32(int32_t& v) {
    uint64_t x;
    if (!varint(x)) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(x));
    return true;
  }
  bool read_uint32(uint32_t& v) {
    uint64_t x;
    if (!varint(x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool read_int64(int64_t& v) {
    uint64_t x;
    if (!varint(x)) return false;
    v = static_cast<int64_t>(x);
    return true;
  }
  bool read_uint64(uint64_t& v) { return varint(v); }
  bool read_sint32(int32_t& v) {
    uint64_t x;
    if (!varint(x)) return false;
    uint32_t u = static_cast<uint32_t>(x);
    v = static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }
  bool read_sint64(int64_t& v) {
    uint64_t x;
    if (!varint(x)) return false;
    v = static_cast<int64_t>((x >> 1) ^ (~(x & 1) + 1));
    return true;
  }
  bool read_fixed32(uint32_t& v) {
    if (remaining() < 4) return fail("buffer underflow");
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    p += 4;
    return true;
  }
  bool read_fixed64(uint64_t& v) {
    if (remaining() < 8) return fail("buffer underflow");
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    p += 8;
    return true;
  }
  bool read_sfixed32(int32_t& v) {
    uint32_t u = 0;
    if (!read_fixed32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool read_sfixed64(int64_t& v) {
    uint64_t u = 0;
    if (!read_fixed64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool read_double(double& v) {
    uint64_t u = 0;
    if (!read_fixed64(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
  }
  bool read_float(float& v) {
    uint32_t u = 0;
    if (!read_fixed32(u)) return false;
    v = std::bit_cast<float>(u);
    return true;
  }
  bool read_bytes(std::string& v) {
    const uint8_t* limit = nullptr;
    if (!length(limit)) return false;
    v.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(limit - p));
    p = limit;
    return true;
  }
  bool read_string(std::string& v) {
    const uint8_t* limit = nullptr;
    if (!length(limit)) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<size_t>(limit - p));
    if (!text::valid_utf8(bytes)) return not_utf8();
    v.assign(bytes);
    p = limit;
    return true;
  }

  // One occurrence of a repeated numeric field: a single value in its scalar wire type, or
  // a packed run read value by value until its length is used up.
  template <auto Read, class T>
  bool repeated(std::vector<T>& values, uint32_t wire_type, uint32_t scalar_wire_type) {
    if (wire_type == kLengthDelimited) {
      const uint8_t* limit = nullptr;
      if (!length(limit)) return false;
      while (p < limit) {
        T v{};
        if (!(this->*Read)(v)) return false;
        values.push_back(v);
      }
      if (p != limit) return fail("delimited length exceeded");
      return true;
    }
    if (!expect(wire_type, scalar_wire_type)) return false;
    T v{};
    if (!(this->*Read)(v)) return false;
    values.push_back(v);
    return true;
  }

  // A nested message: spends one level of the nesting budget, reads the length prefix,
  // merges the fields and checks that they end exactly at the declared length.
  template <class M>
  bool message(M& m, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    const uint8_t* limit = nullptr;
    if (!length(limit)) return false;
    if (!m.vpb_merge(*this, limit, budget - 1)) return false;
    if (p != limit) return fail("delimited length exceeded");
    return true;
  }

  // One map entry, whatever the key's wire type said: field 1 is the key, field 2 the
  // value, anything else is skipped; a missing key or value is its type's default.
  template <class K, class V, class KeyFn, class ValueFn>
  bool map_entry(std::unordered_map<K, V>& map, int budget, KeyFn read_key, ValueFn read_value) {
    if (budget <= 0) return fail("recursion limit reached");
    const uint8_t* limit = nullptr;
    if (!length(limit)) return false;
    K k{};
    V v{};
    while (p < limit) {
      uint32_t field, wire_type;
      if (!key(field, wire_type)) return false;
      if (field == 1) {
        if (!read_key(*this, wire_type, k)) return false;
      } else if (field == 2) {
        if (!read_value(*this, wire_type, v, budget - 1)) return false;
      } else if (!skip(wire_type, field, budget - 1)) {
        return false;
      }
    }
    if (p != limit) return fail("delimited length exceeded");
    map.insert_or_assign(std::move(k), std::move(v));
    return true;
  }

  // Skips a field the message does not define. Groups are skipped field by field, each one
  // level lower in the nesting budget.
  bool skip(uint32_t wire_type, uint32_t field, int budget);

 private:
  bool varint_slow(uint64_t& v);
  bool key_slow(uint32_t& field, uint32_t& wire_type);
  bool wire_type_mismatch(uint32_t actual, uint32_t expected);
  bool not_utf8();
};

// ---- encoding ----

inline size_t varint_len(uint64_t v) {
  // 1 byte per started group of 7 bits; v | 1 makes 0 count as one byte.
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}
inline size_t int32_len(int32_t v) {
  return varint_len(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline size_t zigzag32_len(int32_t v) {
  return varint_len((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
inline size_t zigzag64_len(int64_t v) {
  return varint_len((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
// Key, length prefix and content of a length-delimited value.
inline size_t delimited_len(size_t key_len, size_t content) {
  return key_len + varint_len(content) + content;
}

inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* write_int32(uint8_t* p, int32_t v) {
  return write_varint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline uint8_t* write_zigzag32(uint8_t* p, int32_t v) {
  return write_varint(p, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
inline uint8_t* write_zigzag64(uint8_t* p, int64_t v) {
  return write_varint(p, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
inline uint8_t* write_fixed32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline uint8_t* write_fixed64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}
inline uint8_t* write_double(uint8_t* p, double v) {
  return write_fixed64(p, std::bit_cast<uint64_t>(v));
}
inline uint8_t* write_float(uint8_t* p, float v) {
  return write_fixed32(p, std::bit_cast<uint32_t>(v));
}
// Length prefix and content.
inline uint8_t* write_bytes(uint8_t* p, std::string_view s) {
  p = write_varint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Bytes already encoded (the fields a message keeps without defining them).
inline uint8_t* write_raw(uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Lengths of nested messages and packed runs, recorded in the order the writer meets them,
// so that encoding computes each length once and writes front to back.
using SizeCache = std::vector<size_t>;
// A per-thread scratch cache for the top-level encode (encoding never re-enters itself).
SizeCache& scratch_size_cache();
// The scratch cache's capacity kept between encodes: what one large message made it grow to
// is given back, so a loop does not hold it for good.
inline constexpr size_t kKeptSizeCacheBytes = 16 * 1024;
inline void release_large_size_cache(SizeCache& cache) {
  if (cache.capacity() * sizeof(size_t) > kKeptSizeCacheBytes) SizeCache().swap(cache);
}

// The top-level length: what encode_message will append.
template <class M>
size_t encoded_size(const M& m) {
  SizeCache& cache = scratch_size_cache();
  cache.clear();
  size_t n = m.vpb_size(cache);
  release_large_size_cache(cache);
  return n;
}

// The top-level encode: lengths first, then one resize and a front-to-back write.
template <class M>
void encode_message(const M& m, std::string& out) {
  SizeCache& cache = scratch_size_cache();
  cache.clear();
  size_t n = m.vpb_size(cache);
  if (n != 0) {
    size_t old = out.size();
    // Written over without being cleared first.
    out.resize_and_overwrite(old + n, [&m, &cache, old, n](char* data, size_t) {
      uint8_t* p = reinterpret_cast<uint8_t*>(data + old);
      const size_t* c = cache.data();
      m.vpb_write(p, c);
      return old + n;
    });
  }
  release_large_size_cache(cache);
}

}  // namespace velmora::pb
