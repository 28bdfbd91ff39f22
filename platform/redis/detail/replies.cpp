/*
 * Turns parsed Redis replies into typed results or an Error, keeping no state between calls. Each
 * decoder accepts only the reply shapes its command may produce and hands the rest to one shared
 * fallback. The subscriber path differs: its input is a stream of pushes mixed with command
 * replies, so the shape itself decides which alternative comes back.
 */
#include "platform/redis/detail/replies.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace velmora::redis::detail {
namespace {

// Separates a refusal by Redis (`kServer`, with its text) from a reply of the wrong shape
// (`kProtocol`), so decoders need no error check of their own.
std::unexpected<Error> unexpected_reply(const redisReply& r, std::string_view command) {
  if (r.type == REDIS_REPLY_ERROR) {
    return std::unexpected(Error(ErrorKind::kServer, std::string(reply_text(r))));
  }
  return std::unexpected(Error(
      ErrorKind::kProtocol, fmt::format("unexpected {} reply to {}", reply_type_name(r), command)));
}

bool is_string(const redisReply* r) {
  return r && r->type == REDIS_REPLY_STRING;
}

}  // namespace

std::expected<void, Error> decode_set(const redisReply& r) {
  if (r.type == REDIS_REPLY_STATUS && reply_text(r) == "OK") return {};
  return unexpected_reply(r, "SET");
}

std::expected<std::optional<std::string>, Error> decode_getdel(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return std::nullopt;
  if (r.type == REDIS_REPLY_STRING) return std::string(reply_text(r));
  return unexpected_reply(r, "GETDEL");
}

std::expected<std::optional<std::string>, Error> decode_getdel_text(const redisReply& r) {
  auto value = decode_getdel(r);
  // Tests the expected, then the optional: errors and missing keys pass through unchanged.
  if (value && *value && !text::valid_utf8(**value)) {
    return std::unexpected(Error(ErrorKind::kInvalidValue, "the value is not valid UTF-8 text"));
  }
  return value;
}

std::expected<std::int64_t, Error> decode_publish(const redisReply& r) {
  if (r.type == REDIS_REPLY_INTEGER) return static_cast<std::int64_t>(r.integer);
  return unexpected_reply(r, "PUBLISH");
}

std::expected<Push, Error> read_push(const redisReply& r) {
  // Returned as a value, since an error reply answers one command; an unexpected result means the
  // stream itself made no sense.
  if (r.type == REDIS_REPLY_ERROR) {
    return PushError{Error(ErrorKind::kServer, std::string(reply_text(r)))};
  }
  if (r.type == REDIS_REPLY_STATUS && reply_text(r) == "PONG") return PushPong{};
  // The count is tested before element[0] is read, so an empty array is refused here.
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 1 || !is_string(r.element[0])) {
    return std::unexpected(
        Error(ErrorKind::kProtocol,
              fmt::format("unexpected {} on a subscriber connection", reply_type_name(r))));
  }
  std::string_view kind = reply_text(*r.element[0]);
  if (kind == "message" && r.elements == 3 && is_string(r.element[1]) && is_string(r.element[2])) {
    return PushMessage{std::string(reply_text(*r.element[1])),
                       std::string(reply_text(*r.element[2]))};
  }
  // A confirmation is, for example, ["subscribe", "news", 1]. The count is checked for type but
  // not used; a nil channel falls through to the protocol error.
  if (r.elements == 3 && is_string(r.element[1]) && r.element[2]->type == REDIS_REPLY_INTEGER) {
    if (kind == "subscribe") return PushSubscribed{std::string(reply_text(*r.element[1]))};
    if (kind == "unsubscribe") return PushUnsubscribed{std::string(reply_text(*r.element[1]))};
  }
  if (kind == "pong") return PushPong{};
  return std::unexpected(Error(ErrorKind::kProtocol, "unexpected push on a subscriber connection"));
}

}  // namespace velmora::redis::detail
