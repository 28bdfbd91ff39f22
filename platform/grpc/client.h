#pragma once
// Typed calls over a channel for generated message types (encode / decode / kFullName):
// one request message, one reply message or a stream of them, or streams both ways; every
// failure a Status.
// Callers name their arguments before the co_await (g++ 12, see CONTRIBUTING.md).

#include <asio.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/grpc/bidi_stream.h"
#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"

namespace velmora::grpc {

namespace detail {

template <class Reply>
std::expected<Reply, Status> decode_reply(const std::string& bytes) {
  auto decoded = Reply::decode(bytes);
  if (!decoded) return std::unexpected(Status(Code::kInternal, decoded.error().text()));
  return std::move(*decoded);
}

template <class Request>
std::string encode_request(const Request& request) {
  std::string bytes;
  bytes.reserve(request.encoded_len());
  request.encode(bytes);
  return bytes;
}

inline void add_metadata(Status& status, const Metadata& metadata) {
  status.metadata.insert(status.metadata.begin(), metadata.begin(), metadata.end());
}

// The next decoded reply of a raw stream (RawStream or RawBidiStream): a message, the status
// that ended the call, or nothing after an OK end. A reply that does not decode ends the call
// and nothing more is read. `done` is the typed stream's own flag; both outlive the wait.
template <class Reply, class Raw>
asio::awaitable<std::optional<std::expected<Reply, Status>>> next_reply(Raw& raw, bool& done) {
  if (done) co_return std::nullopt;
  auto item = co_await raw.next();
  if (!item) {
    done = true;
    co_return std::nullopt;
  }
  if (!*item) {
    done = true;
    co_return std::unexpected(std::move(item->error()));
  }
  auto decoded = decode_reply<Reply>(**item);
  if (!decoded) {
    done = true;
    raw.cancel();
  }
  co_return decoded;
}

}  // namespace detail

// A unary call of a request already encoded: the first reply message, decoded. Further
// messages are decoded and dropped; a reply without any message is INTERNAL "Missing response
// message."; a failure after the first message (a bad frame, a status in the trailers) fails
// the call. An `encoded` string with room for the 5-byte frame prefix past its size is sent
// as it is, without a copy.
template <class Reply>
asio::awaitable<std::expected<Reply, Status>> unary_call_encoded(const Channel& channel,
                                                                 std::string_view path_view,
                                                                 std::string encoded) {
  std::string path(path_view);
  RawUnaryReply raw = co_await channel.unary(std::move(path), std::move(encoded));
  if (raw.messages.empty()) {
    if (!raw.end.ok()) co_return std::unexpected(std::move(raw.end));
    co_return std::unexpected(Status(Code::kInternal, "Missing response message."));
  }
  auto first = detail::decode_reply<Reply>(raw.messages.front());
  if (!first) {
    detail::add_metadata(first.error(), raw.headers);
    co_return first;
  }
  for (size_t i = 1; i < raw.messages.size(); ++i) {
    auto further = detail::decode_reply<Reply>(raw.messages[i]);
    if (!further) co_return std::unexpected(std::move(further.error()));
  }
  if (!raw.end.ok()) co_return std::unexpected(std::move(raw.end));
  co_return first;
}

// A unary call: unary_call_encoded of the request's encoding.
template <class Reply, class Request>
asio::awaitable<std::expected<Reply, Status>> unary_call(const Channel& channel,
                                                         std::string_view path_view,
                                                         const Request& request) {
  std::string message = detail::encode_request(request);
  co_return co_await unary_call_encoded<Reply>(channel, path_view, std::move(message));
}

// The decoded messages of a server-streaming reply. Dropping it ends the call.
template <class Reply>
class ServerStream {
 public:
  explicit ServerStream(RawStream raw) : raw_(std::move(raw)) {}

  const Metadata& metadata() const { return raw_.metadata(); }

  // The next message or the status that ended the stream; nothing after the last message of
  // a stream that ended with OK. After a status, the stream is over.
  asio::awaitable<std::optional<std::expected<Reply, Status>>> next() {
    return detail::next_reply<Reply>(raw_, done_);
  }

 private:
  RawStream raw_;
  bool done_ = false;
};

// A server-streaming call: the stream once the reply has started, or the status with which
// the reply ended before that.
template <class Reply, class Request>
asio::awaitable<std::expected<ServerStream<Reply>, Status>> server_streaming_call(
    const Channel& channel, std::string_view path_view, const Request& request) {
  std::string path(path_view);
  std::string message = detail::encode_request(request);
  auto raw = co_await channel.server_streaming(std::move(path), std::move(message));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return ServerStream<Reply>(std::move(*raw));
}

// A bidirectional call with typed messages. Dropping it ends the call.
template <class Request, class Reply>
class BidiStream {
 public:
  explicit BidiStream(RawBidiStream raw) : raw_(std::move(raw)) {}

  // Sends one message; false once the call has ended or sending was closed (see
  // RawBidiStream::send). One send at a time; replies may be read meanwhile.
  asio::awaitable<bool> send(const Request& request) {
    std::string bytes = detail::encode_request(request);
    bool sent = co_await raw_.send(std::move(bytes));
    co_return sent;
  }
  void close_send() { raw_.close_send(); }
  void cancel() { raw_.cancel(); }

  // As ServerStream::next: a message, the status that ended the call, or nothing after an
  // OK end. A reply that does not decode ends the call.
  asio::awaitable<std::optional<std::expected<Reply, Status>>> next() {
    return detail::next_reply<Reply>(raw_, done_);
  }

 private:
  RawBidiStream raw_;
  bool done_ = false;
};

// Starts a bidirectional call and returns at once; its request headers leave meanwhile.
template <class Request, class Reply>
asio::awaitable<BidiStream<Request, Reply>> bidi_streaming_call(const Channel& channel,
                                                                std::string_view path_view) {
  std::string path(path_view);
  auto raw = co_await channel.bidi_streaming(std::move(path));
  co_return BidiStream<Request, Reply>(std::move(raw));
}

}  // namespace velmora::grpc
