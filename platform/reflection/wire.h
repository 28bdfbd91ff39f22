#pragma once
// A small protobuf wire-format reader, enough to walk encoded descriptor sets by hand (they
// are proto2 messages we never generate code for), with the decoder's usual error texts.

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

// Reads the fields of one message held whole in `input`; a length beyond the input's end
// fails with "buffer underflow".
class Reader {
 public:
  explicit Reader(std::string_view input, int budget = kRecursionLimit)
      : data_(input.data()), pos_(0), size_(input.size()), budget_(budget) {}

  // True while the message has fields left to read.
  bool more() const { return pos_ < size_; }
  Result<Key> key();
  Result<uint64_t> varint();
  // A length prefix and the bytes it covers.
  Result<std::string_view> bytes();
  // Like bytes(), and the bytes must be UTF-8.
  Result<std::string_view> string();
  // Skips the value of a field this reader does not know.
  Result<void> skip(Key key);
  // Fails with the wire-type text unless `key` carries `expected`.
  static Result<void> expect(Key key, WireType expected);

 private:
  Result<void> skip_group(uint32_t field, int budget);
  Result<void> skip_value(Key key, int budget);
  Result<Key> read_key();

  const char* data_;
  size_t pos_;
  size_t size_;
  int budget_;
};

bool is_utf8(std::string_view bytes);

}  // namespace velmora::reflection::wire
