#pragma once
// What the replies to our commands mean. Pure functions over parsed replies, so that the
// fuzzer reaches them as well.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/redis/error.h"
#include "platform/redis/resp.h"

namespace velmora::redis::detail {

std::expected<void, Error> decode_set(const redisReply& r);
std::expected<std::optional<std::string>, Error> decode_getdel(const redisReply& r);
// Like decode_getdel, but a value that is not UTF-8 fails with `invalid_value`.
std::expected<std::optional<std::string>, Error> decode_getdel_text(const redisReply& r);
std::expected<std::int64_t, Error> decode_publish(const redisReply& r);

// What arrives on a subscriber connection.
struct PushMessage {
  std::string channel;
  std::string payload;
};
struct PushSubscribed {  // confirmation of one channel of a SUBSCRIBE
  std::string channel;
};
struct PushUnsubscribed {  // confirmation of one channel of an UNSUBSCRIBE
  std::string channel;
};
struct PushPong {};  // the answer to PING, as a push (pubsub mode) or +PONG (outside it)
struct PushError {   // the error reply to a command
  Error error;
};
using Push = std::variant<PushMessage, PushSubscribed, PushUnsubscribed, PushPong, PushError>;

// A reply no subscriber connection should carry is a protocol error.
std::expected<Push, Error> read_push(const redisReply& r);

}  // namespace velmora::redis::detail
