#pragma once
// A small protobuf wire-format reader and writer: enough to walk encoded descriptor sets and
// to read and write the handful of reflection messages, with the decoder's usual error texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::reflection::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Nested messages and skipped groups each spend one level of this budget.
inline constexpr int kRecursionLimit = 100;

// Why bytes did not decode. `context` lists (message, field) pairs, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> context;

  // "failed to decode Protobuf message: " + "Msg.field: " per entry + description.
  std::string text() const;
  DecodeError& in(std::string_view message, std::string_view field) {
    context.emplace_back(message, field);
    return *this;
  }
};

template <class T>
using Result = std::expected<T, DecodeError>;

struct Key {
  uint32_t field;
  WireType type;
};

// Reads fields of one message. A nested reader shares the whole input: lengths are checked
// against what remains of the input ("buffer underflow"), and a field that runs past the end
// of its enclosing message is caught by `finish` ("delimited length exceeded").
class Reader {
 public:
  explicit Reader(std::string_view input, int budget = kRecursionLimit)
      : data_(input.data()), pos_(0), end_(input.size()), size_(input.size()), budget_(budget) {}

  // True while the message has fields left to read.
  bool more() const { return pos_ < end_; }
  Result<Key> key();
  Result<uint64_t> varint();
  // A length prefix and the bytes it covers.
  Result<std::string_view> bytes();
  // Like bytes(), and the bytes must be UTF-8.
  Result<std::string_view> string();
  // A reader over the length-prefixed message that follows, one budget level deeper; the
  // parent moves past it at once.
  Result<Reader> nested();
  // Skips the value of a field this reader does not know.
  Result<void> skip(Key key);
  // Checks that the last field did not run past the message's end.
  Result<void> finish() const;
  // Fails with the wire-type text unless `key` carries `expected`.
  static Result<void> expect(Key key, WireType expected);

 private:
  Reader(const char* data, size_t pos, size_t end, size_t size, int budget)
      : data_(data), pos_(pos), end_(end), size_(size), budget_(budget) {}
  Result<void> skip_group(uint32_t field, int budget);
  Result<void> skip_value(Key key, int budget);
  Result<Key> read_key();

  const char* data_;
  size_t pos_;
  size_t end_;   // end of this message
  size_t size_;  // end of the whole input
  int budget_;
};

bool is_utf8(std::string_view bytes);

// Writing, front to back into one string.
void put_varint(std::string& out, uint64_t value);
void put_key(std::string& out, uint32_t field, WireType type);
void put_bytes(std::string& out, uint32_t field, std::string_view value);
size_t varint_size(uint64_t value);
// Size of a length-delimited field carrying `length` bytes.
size_t bytes_field_size(uint32_t field, size_t length);

}  // namespace velmora::reflection::wire
